// Writes broken and hostile containers, one file each, made by the tests'
// builder: every fault unwrap-bundle can meet in its input, each one met
// after a few sound entries where the fault allows, so that a reader's
// entries before the fault can be compared with the program's listing.
// The Python tests run unwrap-bundle and the module on each.
#include "odd_layout.h"
#include "sandbox.h"

#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sound entries ahead of the fault: a directory entered and left, a stored
// member and an LZ77 one.
std::vector<entry> before()
{
    return {dir("first", {file("inside.txt", "inside the first directory")}),
            file("packed.txt", text_bytes(900, 3), true), file("stored.bin", noise_bytes(300, 4))};
}

container with(entry broken, std::vector<entry> after = {file("after.txt", "never reached")})
{
    container c;
    c.root = before();
    c.root.push_back(std::move(broken));
    for (entry &e : after)
        c.root.push_back(std::move(e));
    return c;
}

bytes cut(const bytes &b, size_t keep) { return bytes(b.begin(), b.begin() + std::ptrdiff_t(keep)); }

std::vector<std::pair<std::string, bytes>> fixtures()
{
    std::vector<std::pair<std::string, bytes>> out;
    const auto add = [&](std::string name, const container &c) {
        out.emplace_back(std::move(name), c.build());
    };

    // The header block and the archive's head: nothing can be listed.
    out.emplace_back("cut-header", cut(container::small_tree().build(), 1000));
    {
        container c = container::small_tree();
        c.u8_tag = 0x55AA382E;
        add("no-u8-tag", c);
    }
    {
        container c = container::small_tree();
        c.root_count = 0;
        add("no-root", c);
    }
    {
        container c = container::small_tree();
        c.data_offset = 40;
        add("tables-overlap-data", c);
    }
    {
        // Cut inside the node table, which is read whole before any node is walked.
        const bytes whole = with(file("z", "z")).build();
        out.emplace_back("cut-tables", cut(whole, header_block_size + rootnode_offset + sizeof(U8_node) * 3));
    }

    // Nodes at fault, after sound entries.
    {
        entry e = file("outside.txt", "its name is not in the table");
        e.name_offset = 60000;
        add("name-outside-string-table", with(std::move(e)));
    }
    {
        // A name that starts in a tail of the table with no NUL after it.
        container c = with(file("last", "named at the end"), {});
        c.string_table_tail = to_bytes("tail");
        const bytes built = c.build();
        const u8 *head = built.data() + header_block_size;
        const u32 data_offset = be32(head + offsetof(U8_archive_header, data_offset));
        const u32 nodes = be32(head + rootnode_offset + offsetof(U8_node, size));
        const u32 strings_at = rootnode_offset + u32(sizeof(U8_node)) * nodes;
        c.at("last").name_offset = u16(data_offset - strings_at - 4);
        add("unterminated-name", c);
    }
    add("unsafe-name-slash", with(file("up/down", "a name with a slash")));
    add("unsafe-name-dotdot", with(file("..", "the parent")));
    add("unsafe-name-control", with(file("line\nfeed\\x", "a backslash and a line feed")));
    add("header-imet-at-top", with(file("header.imet", "the header block's own name")));
    {
        entry leaf = file("leaf", "too deep");
        for (int k = max_open_dirs + 1; k >= 1; k--) {
            std::string name = "d";
            name += std::to_string(k);
            leaf = dir(std::move(name), {std::move(leaf)});
        }
        add("too-many-nested-directories", with(std::move(leaf)));
    }
    {
        entry e = file("odd", "of no known type");
        e.type = 0x0200;
        add("unknown-type", with(std::move(e)));
    }
    {
        entry e = file("padded", "after too much padding");
        e.gap = max_gap + 1;
        add("too-much-padding", with(std::move(e)));
    }

    // Members' wrappers at fault.
    {
        entry e = file("tagless", "no IMD5 tag");
        e.imd5_tag = 0x494D4436;
        add("bad-imd5-tag", with(std::move(e)));
    }
    {
        entry e = file("sized", "its wrapper's size is one short");
        e.size_field = u32(std::string_view("its wrapper's size is one short").size() - 1);
        add("size-mismatch", with(std::move(e)));
    }
    {
        entry e = file("tiny", "");
        e.raw_member = to_bytes("IMD");
        add("member-shorter-than-tag", with(std::move(e)));
    }

    // Members' bytes at fault: found by reading them, not by the index.
    {
        entry e = file("spoiled.txt", text_bytes(500, 9));
        e.spoil_md5 = true;
        add("md5-mismatch", with(std::move(e)));
    }
    {
        entry e = file("spoiled-large.bin", noise_bytes(300000, 10));
        e.spoil_md5 = true;
        add("md5-mismatch-large", with(std::move(e)));
    }
    {
        entry e = file("spoiled.lz", text_bytes(2000, 11), true);
        e.spoil_md5 = true;
        add("md5-mismatch-compressed", with(std::move(e)));
    }
    {
        entry e = file("reaching.lz", "");
        e.lz77_raw = lz77_stream({{'a', 0, 0}, {0, 3, 2}});
        add("bad-lz77-reference", with(std::move(e)));
    }

    // Cut short: in a member's bytes, in a large member, in the node table.
    {
        const container c = with(file("cut.bin", noise_bytes(4000, 12)), {});
        const bytes whole = c.build();
        out.emplace_back("cut-member", cut(whole, whole.size() - 1000));
    }
    {
        const container c = with(file("cut-large.bin", noise_bytes(600000, 13)), {});
        const bytes whole = c.build();
        out.emplace_back("cut-large-member", cut(whole, whole.size() - 100000));
    }
    {
        entry e = file("beyond", "claims more than there is");
        e.size = 1 << 20;
        add("member-beyond-end", with(std::move(e), {}));
    }

    // A sound container, so that the set holds one that ends well.
    add("sound", with(file("fine.txt", "nothing wrong here")));
    // Sound too, laid out as no packer of ours would: for repacking like it.
    for (const u32 seed : {2, 4, 9})
        out.emplace_back("odd-layout-" + std::to_string(seed), make_odd_layout(seed).container);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-fixtures <dir>\n");
        return 2;
    }
    try {
        fs::create_directories(argv[1]);
        for (const auto &[name, data] : fixtures())
            write_file(fs::path(argv[1]) / (name + ".bin"), data);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make-fixtures: %s\n", e.what());
        return 1;
    }
    return 0;
}
