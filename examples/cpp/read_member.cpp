// Writes one member's bytes, expanded and checked, to standard output:
// `read_member <container> <path>`.
#include <bundle/archive.h>

#include <cstdio>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: read_member <container> <path>\n");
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
    bundle::error err = a.open(src);
    std::vector<bundle::u8> bytes;
    if (!err) {
        if (const bundle::archive_entry *e = a.find(argv[2]))
            err = a.read(*e, bytes);
        else
            err = {bundle::error_kind::usage, std::string("No entry ") + argv[2]};
    }
    std::fclose(fp);
    if (err) {
        std::fprintf(stderr, "%s\n", err.message.c_str());
        return 1;
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() ? 0 : 1;
}
