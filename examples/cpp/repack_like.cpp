// Replaces one member's bytes and repacks the container like it was, every
// other byte kept: `repack_like <container> <path> <new contents file> <output>`.
#include <bundle/archive.h>
#include <bundle/edit.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<bundle::u8>;

bool read_file(const char *name, bytes &out)
{
    std::FILE *fp = std::fopen(name, "rb");
    if (fp == nullptr)
        return false;
    for (int c = std::getc(fp); c != EOF; c = std::getc(fp))
        out.push_back(bundle::u8(c));
    std::fclose(fp);
    return true;
}

int fail(const bundle::error &err)
{
    std::fprintf(stderr, "%s\n", err.message.c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: repack_like <container> <path> <new contents file> <output>\n");
        return 2;
    }
    bytes container;
    bytes contents;
    if (!read_file(argv[1], container) || !read_file(argv[3], contents)) {
        std::perror("repack_like");
        return 1;
    }
    bundle::memory_random_source src(container.data(), container.size());
    bundle::edit e;
    // Read through first: a container unwrap-bundle could not extract is refused.
    if (bundle::error err = e.open(src))
        return fail(err);
    if (bundle::error err = e.replace(argv[2], contents))
        return fail(err);
    bundle::memory_sink out;
    if (bundle::error err = e.write(out))
        return fail(err);
    std::FILE *fp = std::fopen(argv[4], "wb");
    if (fp == nullptr || std::fwrite(out.bytes().data(), 1, out.bytes().size(), fp) != out.bytes().size() ||
        std::fclose(fp) != 0) {
        std::perror(argv[4]);
        return 1;
    }
    return 0;
}
