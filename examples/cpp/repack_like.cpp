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

// The new container, into memory.
struct to_memory final : bundle::container_sink {
    bytes out;
    bundle::error write_at(bundle::u64 offset, const bundle::u8 *p, size_t n, bool /*lasting*/) override
    {
        if (out.size() < offset + n)
            out.resize(offset + n);
        std::memcpy(out.data() + offset, p, n);
        return {};
    }
    bundle::error truncate(bundle::u64 size) override
    {
        out.resize(size);
        return {};
    }
    bundle::error sync() override { return {}; }
};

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
    to_memory out;
    if (bundle::error err = e.write(out))
        return fail(err);
    std::FILE *fp = std::fopen(argv[4], "wb");
    if (fp == nullptr || std::fwrite(out.out.data(), 1, out.out.size(), fp) != out.out.size() ||
        std::fclose(fp) != 0) {
        std::perror(argv[4]);
        return 1;
    }
    return 0;
}
