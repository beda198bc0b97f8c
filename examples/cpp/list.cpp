// Lists a container's entries: `list <container>`.
#include <bundle/archive.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: list <container>\n");
        return 2;
    }
    std::FILE *fp = std::fopen(argv[1], "rb");
    if (fp == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    // A file that cannot be read at any offset (a pipe) is refused here.
    const bundle::result<std::unique_ptr<bundle::stdio_random_source>> opened =
        bundle::stdio_random_source::open(fp, argv[1]);
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.fault().message.c_str());
        std::fclose(fp);
        return 1;
    }
    bundle::stdio_random_source &src = **opened;
    bundle::archive a;
    // The entries before a fault are kept: list them, then report it.
    const bundle::error err = a.open(src);
    for (const bundle::archive_entry &e : a.entries()) {
        if (e.is_dir)
            std::printf("%s/\n", a.path(e).c_str());
        else
            std::printf("%s %u %s\n", a.path(e).c_str(), e.size, e.compressed ? "LZ77" : "stored");
    }
    std::fclose(fp);
    if (err) {
        std::fprintf(stderr, "%s\n", err.message.c_str());
        return 1;
    }
    return 0;
}
