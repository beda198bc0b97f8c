// Replaces one member's bytes and packs the container again, canonically:
// `repack <container> <path> <new contents file> <output>`.
#include <bundle/archive.h>
#include <bundle/pack.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<bundle::u8>;

// Appends to out and returns false only when the file cannot be opened, so main can still report
// errno; an empty file gives true and adds nothing.
bool read_file(const char *name, bytes &out)
{
    std::FILE *fp = std::fopen(name, "rb");
    if (fp == nullptr)
        return false;
    // c is an int so that a 0xFF byte (255) stays distinct from EOF.
    for (int c = std::getc(fp); c != EOF; c = std::getc(fp))
        out.push_back(bundle::u8(c));
    std::fclose(fp);
    return true;
}

// The files' bytes, from memory.
struct from_memory final : bundle::pack_input {
    // Held by reference: the map must outlive this object.
    const std::map<std::string, bytes> &files;
    explicit from_memory(const std::map<std::string, bytes> &f) : files(f) {}
    bundle::error load(const bundle::pack_plan &plan, bundle::u32 index, bundle::u8 *dst, size_t n,
                       bool /*ahead*/, bool & /*later*/) override
    {
        // The index counts in the plan's order, not the old archive's, so the path is the key;
        // at() throws if main stored no bytes under it.
        const bytes &b = files.at(plan.display_path(index));
        std::copy_n(b.begin(), n, dst);
        return {};
    }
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
        std::fprintf(stderr, "usage: repack <container> <path> <new contents file> <output>\n");
        return 2;
    }
    bytes container;
    bytes contents;
    if (!read_file(argv[1], container) || !read_file(argv[3], contents)) {
        std::perror("repack");
        return 1;
    }
    bundle::memory_random_source src(container.data(), container.size());
    bundle::archive old;
    if (bundle::error err = old.open(src))
        return fail(err);

    const std::string replaced = argv[2];
    // Every member read and checked, one of them replaced; the plan puts
    // the tree in the canonical order, whatever order it is given in.
    std::map<std::string, bytes> files;
    bundle::pack_plan plan;
    for (const bundle::archive_entry &e : old.entries()) {
        const std::string path = old.path(e);
        // Starts as no error, and the replaced member leaves it so, which lets add_file run for it
        // too.
        bundle::error err;
        if (e.is_dir) {
            err = plan.add_dir(path);
        } else {
            bytes &b = files[path];
            if (path == replaced)
                b = contents;
            else
                err = old.read(e, b);
            // The size is taken once b is filled: a 10-byte member replaced by 25 bytes is planned
            // as 25.
            if (!err)
                err = plan.add_file(path, b.size());
        }
        if (err)
            return fail(err);
    }
    if (bundle::error err = plan.finish())
        return fail(err);

    from_memory in(files);
    bundle::memory_sink out;
    if (bundle::error err = bundle::pack(plan, old.header().data(), in, out, bundle::pack_options{}))
        return fail(err);
    // Opened only after packing succeeded, so an earlier failure leaves an existing output file as
    // it was.
    std::FILE *fp = std::fopen(argv[4], "wb");
    // fclose is checked too, since buffered bytes may reach the disk, and fail, only there.
    if (fp == nullptr || std::fwrite(out.bytes().data(), 1, out.bytes().size(), fp) != out.bytes().size() ||
        std::fclose(fp) != 0) {
        std::perror(argv[4]);
        return 1;
    }
    return 0;
}
