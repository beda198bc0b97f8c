// Writes the fuzzer's starting corpus, made by the same code the tests use:
// stored, compressed, nested, gaps, names at the limits, and layouts no
// packer of ours writes, which a repack must keep as they are.
#include "odd_layout.h"
#include "sandbox.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace {

container one(entry e)
{
    container c;
    c.root.push_back(std::move(e));
    return c;
}

std::vector<std::pair<std::string, container>> seeds()
{
    std::vector<std::pair<std::string, container>> out;
    out.emplace_back("empty-root", container{});
    out.emplace_back("stored", one(file("a.txt", "a stored member")));
    out.emplace_back("compressed", one(file("t.txt", text_bytes(400, 2), true)));
    out.emplace_back("small-tree", container::small_tree());
    out.emplace_back("sample", container::sample());

    // Overlapping references, and a last group cut short inside a reference.
    entry tricky = file("z.bin", bytes(40, 'z'));
    tricky.lz77_raw = bytes{0x40, 'z', 0xF0, 0x00, 'z', 'z', 'z',  'z',  'z',  'z',  0x01, 'z',
                            'z',  'z', 'z',  'z',  'z', 'z', 0x20, 0x00, 0xFF, 0x80, 0x10};
    out.emplace_back("lz77-edges", one(std::move(tricky)));

    container nested;
    entry leaf = file("leaf", "deep");
    for (int k = 15; k >= 1; k--) {
        // Appended, not "d" + ...: at -O3 g++ 12 warns of an overlapping copy
        // in the insert at the front of the temporary, which cannot happen.
        std::string name = "d";
        name += std::to_string(k);
        leaf = dir(std::move(name), {std::move(leaf)});
    }
    nested.root = {std::move(leaf), dir("e", {dir("f"), file("g", "g")}), file("h", "h")};
    out.emplace_back("nested", std::move(nested));

    container gaps;
    entry first = file("one", "1");
    first.gap = 1;
    entry second = file("two", "22", true);
    second.gap = 32;
    gaps.root = {std::move(first), dir("d", {std::move(second)}), file("three", "333")};
    out.emplace_back("gaps", std::move(gaps));

    // A name of NAME_MAX bytes, one a byte longer, and a name that ends the
    // string table with its NUL as the table's last byte.
    container names;
    names.root = {file(std::string(255, 'n'), "longest"), file("x", "short")};
    out.emplace_back("name-255", std::move(names));
    out.emplace_back("name-256", one(file(std::string(256, 'm'), "too long")));
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-seeds <dir>\n");
        return 2;
    }
    try {
        fs::create_directories(argv[1]);
        for (const auto &[name, c] : seeds())
            write_file(fs::path(argv[1]) / (name + ".bin"), c.build());
        for (u32 seed = 1; seed <= 4; seed++)
            write_file(fs::path(argv[1]) / ("odd-layout-" + std::to_string(seed) + ".bin"),
                       make_odd_layout(seed).container);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make-seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
