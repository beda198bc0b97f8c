// Repacking like the original: an unchanged container gives its own bytes
// back whatever its layout, a change moves only what it must, and the
// result extracts to the changed tree.
#include "edit_helpers.h"
#include "odd_layout.h"
#include "param_names.h"
#include "sandbox.h"

#include <bundle/archive.h>
#include <bundle/edit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Where the member unwrap-bundle writes last at a path lies in the
// container, and how long it is.
struct member_at {
    // Nodes count from the root, which is node 0, so this is one more than the member's index in
    // entries().
    size_t node = 0; // its node's index
    // Counted from the container's first byte, with the header block included, so it indexes the
    // container's bytes directly.
    size_t start = 0;
    // The length as it lies in the container: the IMD5 wrapper and the payload behind it, which is
    // the compressed one for a compressed member.
    size_t size = 0;
    bool compressed = false;
};

// Opens the container afresh on each call, so the result describes exactly the bytes passed in. A
// path that is not there is recorded as a test failure and gives an all-zero result, which callers
// then treat as an empty member at offset 0.
member_at locate(const bytes &c, const std::string &path)
{
    memory_random_source src(c.data(), c.size());
    archive a;
    EXPECT_FALSE(a.open(src));
    const archive_entry *e = a.find(path);
    EXPECT_NE(e, nullptr) << path;
    // EXPECT_NE records a failure but carries on, and a fatal ASSERT can't be used in a function
    // that returns a value. This return keeps the null pointer from being dereferenced below.
    if (e == nullptr)
        return {};
    // The entry's distance from the start of entries() is its index without the root, hence the +
    // 1. Its offset is relative to the archive, so the header block is added to reach a container
    // offset: the entry at index 2 is node 3.
    return {size_t(e - a.entries().data()) + 1, size_t(header_block_size + e->offset), e->size,
            e->compressed};
}

// Takes the wrapper along with the payload, so comparing two results also compares the digest and
// the wrapper's other fields. Where locate finds nothing, the result is empty.
bytes member_bytes(const bytes &c, const std::string &path)
{
    const member_at m = locate(c, path);
    return bytes(c.begin() + std::ptrdiff_t(m.start), c.begin() + std::ptrdiff_t(m.start + m.size));
}

// Gives the paths in node order, not sorted, so a comparison also checks where entries were
// placed. The trailing slash keeps a directory distinct from a file of the same name.
std::vector<std::string> node_paths(const bytes &c)
{
    memory_random_source src(c.data(), c.size());
    archive a;
    EXPECT_FALSE(a.open(src));
    std::vector<std::string> out;
    for (const archive_entry &e : a.entries())
        out.push_back(a.path(e) + (e.is_dir ? "/" : ""));
    return out;
}

// Gives a container offset, with node 0 as the root. The field is a byte offset within the node,
// so adding k to offsetof steps through the bytes of a field that is several bytes wide.
size_t node_field(size_t node, size_t field)
{
    return header_block_size + rootnode_offset + sizeof(U8_node) * node + field;
}

// The lower bounds on the checked counters below are set against this number. With fewer layouts
// those tests could fail for lack of suitable members.
constexpr u32 seeds = 40;

// Compares whole containers, so the header block, node order, string table, gaps and anything
// after the last member must all come back as they were.
TEST(EditIdentity, AnUnchangedOriginalGivesItsOwnBytesBack)
{
    for (u32 seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const odd_layout o = make_odd_layout(seed);
        EXPECT_EQ(repack(o.container), o.container);
    }
}

// The root alone, and not one byte of string table: nothing for the
// table's copy to read from.
bytes root_alone()
{
    // Starts from zeros, and just the fields that must be nonzero are written below. The vector
    // ends right after the root node.
    bytes c(header_block_size + rootnode_offset + sizeof(U8_node), 0);
    u8 *archive = c.data() + header_block_size;
    wbe32(archive + offsetof(U8_archive_header, tag), u8_tag);
    wbe32(archive + offsetof(U8_archive_header, rootnode_offset), rootnode_offset);
    // The size covers the node table and the string table together. Here that is one node and zero
    // bytes of names.
    wbe32(archive + offsetof(U8_archive_header, header_size), sizeof(U8_node));
    // Data would start right behind the node, with no alignment padding, which is also where the
    // container ends.
    wbe32(archive + offsetof(U8_archive_header, data_offset), u32(rootnode_offset + sizeof(U8_node)));
    wbe16(archive + rootnode_offset + offsetof(U8_node, type), type_directory);
    // For the root, the size field is the number of nodes with the root itself counted, so 1 means
    // there are no entries.
    wbe32(archive + rootnode_offset + offsetof(U8_node, size), 1);
    return c;
}

// Covers both uses of the empty string table: copied as it is when nothing changes, and grown from
// nothing when the first name is added.
TEST(EditIdentity, AnArchiveOfTheRootAloneWithNoStringTable)
{
    const bytes original = root_alone();
    // The single path is the file made from the header block, as the archive itself has no
    // entries.
    EXPECT_EQ(extract(original).size(), 1U);
    EXPECT_EQ(repack(original), original);
    const bytes added = repack(original, [](bundle::edit &e) { expect_ok(e.add_file("a", bytes{1, 2, 3})); });
    const tree_map t = extract(added);
    // This has to be fatal, because at() on the next line throws when the path is missing.
    ASSERT_TRUE(t.contains("a"));
    EXPECT_EQ(*t.at("a"), (bytes{1, 2, 3}));
}

// Checks the generator rather than the edit. Other tests take o.tree as what a layout extracts to,
// so a wrong tree there would make their expectations wrong too.
TEST(EditIdentity, TheOddLayoutsAreOnesUnwrapBundleExtracts)
{
    for (u32 seed = 1; seed <= 8; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const odd_layout o = make_odd_layout(seed);
        EXPECT_EQ(extract(o.container), o.tree);
    }
}

// The visible stored and compressed members of a layout.
std::vector<std::string> members_of(const odd_layout &o, bool compressed)
{
    // The result is in path order, which need not be the order in the container.
    std::vector<std::string> out;
    for (const std::string &path : files_of(o.tree)) {
        const member_at m = locate(o.container, path);
        // A member no longer than its wrapper has no payload, so there would be no byte for the
        // callers to alter. Such members are left out.
        if (m.compressed == compressed && m.size > imd5_wrapper_size)
            out.push_back(path);
    }
    return out;
}

// Flips the lowest bit of each payload byte, which keeps the length while making every payload
// byte differ. Nothing else in the container then has a reason to move, so the comparison can go
// byte by byte at equal offsets.
TEST(EditConfinement, AStoredMemberOfTheSameLengthChangesOnlyItsDigestAndPayload)
{
    int checked = 0;
    for (u32 seed = 1; seed <= seeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const odd_layout o = make_odd_layout(seed);
        for (const std::string &path : members_of(o, false)) {
            SCOPED_TRACE(path);
            bytes data = *o.tree.at(path);
            for (u8 &b : data)
                b ^= 0x01;
            // A stored payload that starts with the LZ77 tag would be taken for a compressed one,
            // so the edit compresses it and its length would change. This makes sure that the
            // flipped data does not fall into that case.
            ASSERT_FALSE(data.size() >= 4 && be32(data.data()) == lz77_tag);
            const bytes out = repack(o.container, [&](bundle::edit &e) { expect_ok(e.replace(path, data)); });
            // Fatal, because the loop below indexes both containers by the same i.
            ASSERT_EQ(out.size(), o.container.size());
            const member_at m = locate(o.container, path);
            for (size_t i = 0; i < out.size(); i++) {
                if (out[i] != o.container[i]) {
                    // The allowed range begins at the digest, not at the wrapper, so the wrapper's
                    // fields in front of the digest must stay as they are. It ends with the
                    // member, so any gap behind it must stay too.
                    ASSERT_TRUE(i >= m.start + offsetof(imd5_header_t, md5) && i < m.start + m.size) << i;
                }
            }
            EXPECT_EQ(extract(out).at(path), data);
            checked++;
            // One member for each layout is enough, and checked therefore counts layouts.
            break;
        }
    }
    // Layouts without a suitable member are passed over silently. This bound keeps the test from
    // succeeding with hardly anything tested: at least 11 of the 40 layouts must have had one.
    EXPECT_GT(checked, 10);
}

// Appends seven bytes to one member of each layout, once for a stored and once for a compressed
// one. The bytes in front of it are compared in place, and the members behind it at their new
// offsets.
TEST(EditConfinement, AMemberThatChangesLengthMovesOnlyTheMembersAfterIt)
{
    int checked = 0;
    for (u32 seed = 1; seed <= seeds; seed++) {
        for (const bool compressed : {false, true}) {
            const odd_layout o = make_odd_layout(seed);
            const std::vector<std::string> candidates = members_of(o, compressed);
            if (candidates.empty())
                continue;
            const std::string &path = candidates.front();
            SCOPED_TRACE("seed " + std::to_string(seed) + ", " + path);
            bytes data = *o.tree.at(path);
            data.insert(data.end(), {'m', 'o', 'r', 'e', '!', '!', '!'});
            const bytes out = repack(o.container, [&](bundle::edit &e) { expect_ok(e.replace(path, data)); });
            const member_at m = locate(o.container, path);
            const member_at now = locate(out, path);
            EXPECT_EQ(now.compressed, compressed);
            // The changed member grows at its end, so its own start, and with it its data offset,
            // must hold.
            EXPECT_EQ(now.start, m.start);
            // Every member after it, moved whole; their data offsets and the
            // changed member's length are all that changes in front of it.
            const std::vector<std::string> paths = node_paths(o.container);
            // The loop below uses one index for both archives, which is valid only while their
            // entries match one to one.
            ASSERT_EQ(node_paths(out), paths);
            // Container offsets in front of the changed member where a byte may differ. It is
            // permission, not a demand: the upper bytes of a moved offset, for instance, often
            // stay the same.
            std::set<size_t> may_differ;
            for (size_t k = 0; k < sizeof(U8_node::size); k++)
                may_differ.insert(node_field(m.node, offsetof(U8_node, size) + k));
            memory_random_source before_src(o.container.data(), o.container.size());
            memory_random_source after_src(out.data(), out.size());
            archive before;
            archive after;
            ASSERT_FALSE(before.open(before_src));
            ASSERT_FALSE(after.open(after_src));
            // m.node counts the root and entries() does not, so this starts at the entry right
            // after the changed one. If that is entry 2, its node is 3, and the loop begins with
            // entry 3.
            for (size_t j = m.node; j < before.entries().size(); j++) {
                const archive_entry &b = before.entries()[j];
                const archive_entry &a = after.entries()[j];
                // A directory's data offset field holds the index of its parent, not a place in
                // the data. It is left out of may_differ, so a change there fails the test.
                if (b.is_dir)
                    continue;
                // Entry j is node j + 1, since the root is not among the entries.
                for (size_t k = 0; k < sizeof(U8_node::data_offset); k++)
                    may_differ.insert(node_field(j + 1, offsetof(U8_node, data_offset) + k));
                // Each side is read at its own offset, and b.size covers wrapper and payload, so a
                // member that was packed anew on the way would show up here.
                EXPECT_TRUE(
                    std::equal(o.container.begin() + std::ptrdiff_t(header_block_size + b.offset),
                               o.container.begin() + std::ptrdiff_t(header_block_size + b.offset + b.size),
                               out.begin() + std::ptrdiff_t(header_block_size + a.offset)))
                    << before.path(b);
            }
            // Takes in everything up to the changed member: header block, node table, string
            // table, earlier members and the gaps between them.
            for (size_t i = 0; i < m.start; i++) {
                if (out[i] != o.container[i]) {
                    ASSERT_EQ(may_differ.count(i), 1U) << i;
                }
            }
            tree_map want = o.tree;
            want[path] = data;
            EXPECT_EQ(extract(out), want);
            checked++;
        }
    }
    // Each layout can count twice, stored and compressed, so the most possible is 80.
    EXPECT_GT(checked, 20);
}

// Packed by wrap-bundle: every member at a 32-byte boundary.
bytes canonical(const tree_map &tree)
{
    sandbox sb;
    write_tree(sb.work() / "in", tree, paths_of(tree));
    const run_result r = sb.run_wrap({"in", "out.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    return sb.read("out.bin");
}

TEST(EditLayout, MembersThatMoveKeepTheOriginalsAlignmentWithZeroGaps)
{
    // The tree mixes short and long files and a file in a directory. d.txt is the one the test
    // relies on being compressed.
    tree_map tree = {{"header.imet", container::default_header()},
                     {"a.txt", to_bytes("first\n")},
                     {"b", std::nullopt},
                     {"b/c.bin", noise_bytes(100, 3)},
                     {"d.txt", text_bytes(900, 4)}};
    const bytes original = canonical(tree);
    // A member longer, or the tables longer: everything after moves.
    struct layout_change {
        const char *label;
        change_fn change;
    };
    const layout_change changes[] = {
        {"a member longer",
         [](bundle::edit &e) { expect_ok(e.replace("a.txt", to_bytes("first, and longer\n"))); }},
        {"the tables longer",
         [](bundle::edit &e) { expect_ok(e.add_file("b/a new name", to_bytes("new\n"))); }},
    };
    for (const layout_change &tc : changes) {
        SCOPED_TRACE(tc.label);
        const bytes out = repack(original, tc.change);
        memory_random_source src(out.data(), out.size());
        archive a;
        ASSERT_FALSE(a.open(src));
        // Runs through the data as the end of what has been accounted for, relative to the
        // archive. It starts at the data offset, so a gap in front of the first member is checked
        // as well.
        u64 end = be32(out.data() + header_block_size + offsetof(U8_archive_header, data_offset));
        EXPECT_EQ(end % 32, 0U);
        for (const archive_entry &e : a.entries()) {
            if (e.is_dir)
                continue;
            SCOPED_TRACE(a.path(e));
            EXPECT_EQ(e.offset % 32, 0U);
            // Checks the padding between the previous end and this member. With an end at 70 and
            // the next member at 96, the bytes from 70 to 95 must be zero. When the two meet,
            // nothing is checked.
            for (u64 i = end; i < e.offset; i++)
                EXPECT_EQ(out[header_block_size + i], 0);
            end = e.offset + e.size;
        }
        // The stored file stays stored, the compressed one compressed.
        EXPECT_EQ(locate(out, "a.txt").compressed, locate(original, "a.txt").compressed);
        EXPECT_EQ(locate(out, "d.txt").compressed, locate(original, "d.txt").compressed);
    }
    // Without this, the comparison for d.txt above would also hold if both containers stored it,
    // and keeping a compressed member compressed would go untested.
    EXPECT_TRUE(locate(original, "d.txt").compressed);
}

// The original's entries are deliberately not sorted, so the result shows that they keep their
// places while the new ones are sorted among themselves.
TEST(EditLayout, ANewEntryGoesAfterItsDirectorysEntriesNewOnesInTheBytesOrder)
{
    container c;
    c.root.push_back(file("z.bin", to_bytes("last first\n")));
    c.root.push_back(dir("d", {file("m.bin", noise_bytes(40, 1)), file("a.bin", noise_bytes(10, 2))}));
    c.root.push_back(file("b.bin", to_bytes("b\n")));
    const bytes original = c.build();
    // c is added before B but must come out after it, as 'B' is the smaller byte. Adding d/e/f
    // also creates d/e on the way.
    const bytes out = repack(original, [](bundle::edit &e) {
        expect_ok(e.add_file("d/c", to_bytes("c\n")));
        expect_ok(e.add_file("d/B", to_bytes("B\n")));
        expect_ok(e.add_dir("d/e/f"));
        expect_ok(e.add_file("a-top", to_bytes("top\n")));
    });
    EXPECT_EQ(node_paths(out), (std::vector<std::string>{"z.bin", "d/", "d/m.bin", "d/a.bin", "d/B", "d/c",
                                                         "d/e/", "d/e/f/", "b.bin", "a-top"}));
    // The new names went after the original's string table, whose bytes stay.
    const size_t strings = header_block_size + rootnode_offset + sizeof(U8_node) * 6;
    // Eleven nodes: the original six with the root counted, and five new ones, which are B, c, e,
    // f and a-top.
    const size_t strings_now = header_block_size + rootnode_offset + sizeof(U8_node) * 11;
    // The data offset is relative to the archive, so the header block is taken off the table's
    // start before subtracting. The result runs up to the data, so it includes any padding after
    // the last name.
    const size_t old_size =
        be32(original.data() + header_block_size + offsetof(U8_archive_header, data_offset)) -
        (strings - header_block_size);
    EXPECT_TRUE(std::equal(original.begin() + std::ptrdiff_t(strings),
                           original.begin() + std::ptrdiff_t(strings + old_size),
                           out.begin() + std::ptrdiff_t(strings_now)));
}

// How a changed or new file's payload is made, and what extracts from it.
// The original: a stored member, one more that is compressed, or none.
enum class members { stored, compressed, none };

// One row of the table: a payload to put at a path, the kind of original it goes into, and whether
// its member must come out compressed.
struct payload_case {
    const char *label;
    const char *path; // replaced when it is there, else added
    bytes data;
    // Must suit the path: s.bin is there for stored and compressed, z.bin for compressed alone.
    // Elsewhere the path would be added and not replaced.
    members original;
    bool compressed;
};

// The rows spell out the rule. A replaced file keeps its member's form, even when compressing
// makes it longer. A new file is stored if the original has stored members alone; if it has a
// compressed one, or no members, the new file is compressed when that is shorter. Data starting
// with the LZ77 tag is compressed regardless, as it would otherwise be read as compressed already.
const payload_case payload_cases[] = {
    {"StoredStaysStored", "s.bin", text_bytes(2000, 1), members::stored, false},
    {"StoredTaggedIsCompressed", "s.bin", cat(to_bytes("LZ77"), noise_bytes(50, 2)), members::stored, true},
    {"CompressedStaysCompressedThoughLonger", "z.bin", noise_bytes(500, 3), members::compressed, true},
    {"CompressedEmpty", "z.bin", bytes{}, members::compressed, true},
    {"NewInAStoringOriginalIsStored", "n.txt", text_bytes(2000, 4), members::stored, false},
    {"NewIsCompressedWhenShorter", "n.txt", text_bytes(2000, 4), members::compressed, true},
    {"NewIsStoredWhenNotShorter", "n.txt", noise_bytes(300, 5), members::compressed, false},
    {"NewTaggedIsCompressed", "n.txt", cat(to_bytes("LZ77"), bytes(3, 0)), members::stored, true},
    {"NewWithNoMemberToFollowIsCompressedWhenShorter", "n.txt", text_bytes(2000, 4), members::none, true},
    {"NewWithNoMemberToFollowIsStoredWhenNotShorter", "n.txt", noise_bytes(300, 5), members::none, false},
};

// GoogleTest looks this up by argument type, so it must stay in the same namespace as
// payload_case. Without it a failing row would be printed as raw bytes.
void PrintTo(const payload_case &p, std::ostream *os) { *os << p.label; }

class EditPayload : public testing::TestWithParam<payload_case> {};

TEST_P(EditPayload, FollowsTheOriginalsMember)
{
    const payload_case &p = GetParam();
    container c;
    c.root.push_back(dir("d"));
    // A compressed original holds this stored member as well, so the rows for new files there show
    // that one compressed member among stored ones is enough to have compression tried.
    if (p.original != members::none)
        c.root.push_back(file("s.bin", noise_bytes(100, 6)));
    if (p.original == members::compressed)
        c.root.push_back(file("z.bin", text_bytes(3000, 7), true));
    const bytes original = c.build();
    const bytes out = repack(original, [&](bundle::edit &e) {
        // at() is asked on the freshly opened edit, so the original alone decides between
        // replacing and adding.
        expect_ok(e.at(p.path) == bundle::edit::kind::file ? e.replace(p.path, p.data)
                                                           : e.add_file(p.path, p.data));
    });
    EXPECT_EQ(locate(out, p.path).compressed, p.compressed);
    // The flag alone would not show that the payload is sound, so the contents are read back
    // through unwrap-bundle as well.
    EXPECT_EQ(extract(out).at(p.path), p.data);
}

INSTANTIATE_TEST_SUITE_P(Payloads, EditPayload, testing::ValuesIn(payload_cases),
                         row_label<EditPayload::ParamType>);

TEST(EditConfinement, ANewHeaderBlockChangesOnlyTheHeaderBlock)
{
    const odd_layout o = make_odd_layout(7);
    bytes header(o.container.begin(), o.container.begin() + header_block_size);
    // Altering the first and the last byte shows that the block is replaced over its whole length.
    header.front() ^= 0x80;
    header.back() ^= 0x01;
    // No length is passed, so the buffer must hold a whole header block, as header does here.
    const bytes out = repack(o.container, [&](bundle::edit &e) { e.replace_header(header.data()); });
    bytes want = o.container;
    std::copy(header.begin(), header.end(), want.begin());
    EXPECT_EQ(out, want);
}

// When a name occurs twice, the later member is the one that stands after extraction, so replace
// must act on that one. The earlier x is still in the container and must be carried over
// unchanged.
TEST(EditLayout, ARepeatedNameKeepsItsEarlierMembers)
{
    container c;
    c.root.push_back(file("x", to_bytes("written over\n")));
    c.root.push_back(file("y", to_bytes("y\n")));
    c.root.push_back(file("x", to_bytes("stands\n")));
    const bytes original = c.build();
    const bytes out =
        repack(original, [](bundle::edit &e) { expect_ok(e.replace("x", to_bytes("changed\n"))); });
    memory_random_source a_src(original.data(), original.size());
    memory_random_source b_src(out.data(), out.size());
    archive a;
    archive b;
    ASSERT_FALSE(a.open(a_src));
    ASSERT_FALSE(b.open(b_src));
    ASSERT_EQ(b.entries().size(), 3U);
    // Entries 0 and 1 are the first x and y. Entry 2 is the x that was replaced, so it is checked
    // by extraction instead.
    for (size_t k = 0; k < 2; k++) {
        const archive_entry &e = a.entries()[k];
        const archive_entry &f = b.entries()[k];
        EXPECT_TRUE(std::equal(original.begin() + std::ptrdiff_t(header_block_size + e.offset),
                               original.begin() + std::ptrdiff_t(header_block_size + e.offset + e.size),
                               out.begin() + std::ptrdiff_t(header_block_size + f.offset)));
    }
    EXPECT_EQ(extract(out).at("x"), to_bytes("changed\n"));
}

// A change made both to the edit and to the tree it must extract to.
struct tree_change {
    const char *label;
    // Must make the same change to both arguments, as want is compared with what the written
    // container extracts to. It is a plain function pointer, so the lambdas in the table can't
    // capture anything.
    void (*apply)(bundle::edit &e, tree_map &want);
};

// Removes a path and everything below it, as removing a directory from the edit does. For a file,
// the loop finds nothing and just the path goes.
void drop(tree_map &t, const std::string &path)
{
    t.erase(path);
    // Names with the prefix path + "/" are adjacent in the map, but they need not follow path
    // directly: "d.txt" sorts between "d" and "d/a", since '.' comes before '/'. The search
    // therefore starts anew at "d/", and "d.txt" stays.
    for (auto it = t.lower_bound(path + "/"); it != t.end() && it->first.rfind(path + "/", 0) == 0;)
        it = t.erase(it);
}

// Rows that call first_of rely on the tree having a directory and a file, which the test checks
// beforehand. They choose the path from want before changing it, while want and the edit still
// agree.
const tree_change tree_changes[] = {
    {"AddFiles",
     [](bundle::edit &e, tree_map &want) {
         expect_ok(e.add_file("new/deep/n.txt", to_bytes("new\n")));
         expect_ok(e.add_file("0new", text_bytes(700, 9)));
         // add_file creates the directories missing on the way, so both levels must appear in the
         // expected tree.
         want["new"] = want["new/deep"] = std::nullopt;
         want["new/deep/n.txt"] = to_bytes("new\n");
         want["0new"] = text_bytes(700, 9);
     }},
    {"AddIntoADirectory",
     [](bundle::edit &e, tree_map &want) {
         const std::string d = first_of(want, true);
         expect_ok(e.add_file(d + "/added", to_bytes("in " + d)));
         expect_ok(e.add_dir(d + "/empty"));
         want[d + "/added"] = to_bytes("in " + d);
         want[d + "/empty"] = std::nullopt;
     }},
    {"RemoveAFile",
     [](bundle::edit &e, tree_map &want) {
         const std::string f = first_of(want, false);
         expect_ok(e.remove(f));
         // Just the file goes. Its directory stays in the tree, even if that leaves it empty.
         want.erase(f);
     }},
    {"RemoveADirectory",
     [](bundle::edit &e, tree_map &want) {
         const std::string d = first_of(want, true);
         expect_ok(e.remove(d));
         drop(want, d);
     }},
    {"FileBecomesDirectory",
     [](bundle::edit &e, tree_map &want) {
         const std::string f = first_of(want, false);
         // The file has to go first: adding below a path that is still a file is refused as not a
         // directory.
         expect_ok(e.remove(f));
         expect_ok(e.add_file(f + "/inside", to_bytes("inside\n")));
         want[f] = std::nullopt;
         want[f + "/inside"] = to_bytes("inside\n");
     }},
    {"DirectoryBecomesFile",
     [](bundle::edit &e, tree_map &want) {
         const std::string d = first_of(want, true);
         expect_ok(e.remove(d));
         expect_ok(e.add_file(d, to_bytes("now a file\n")));
         // Drop comes before the assignment below, because it would erase the new file along with
         // the old directory.
         drop(want, d);
         want[d] = to_bytes("now a file\n");
     }},
    {"HeaderAndAFile",
     [](bundle::edit &e, tree_map &want) {
         bytes header = *want["header.imet"];
         header[100] ^= 0xFF;
         e.replace_header(header.data());
         want["header.imet"] = header;
         const std::string f = first_of(want, false);
         // An empty replacement is a valid file with no contents, distinct from a directory, which
         // the map holds as nullopt.
         expect_ok(e.replace(f, bytes{}));
         want[f] = bytes{};
     }},
};

void PrintTo(const tree_change &c, std::ostream *os) { *os << c.label; }

class EditTree : public testing::TestWithParam<tree_change> {};

// Checks each change twice: by the extracted tree, and by the raw bytes of the files that the
// change did not touch.
TEST_P(EditTree, ExtractsToTheChangedTreeAndKeepsUntouchedMembersVerbatim)
{
    int checked = 0;
    for (u32 seed = 1; seed <= 10; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const odd_layout o = make_odd_layout(seed);
        // Each change needs a directory and a file to work on.
        if (first_of(o.tree, true).empty() || first_of(o.tree, false).empty())
            continue;
        // Counts the layouts that were really tested. The bound at the end keeps the test from
        // passing when nearly all of them are skipped.
        checked++;
        tree_map want = o.tree;
        // repack runs the change before it writes, so want is complete by the time the result is
        // compared.
        const bytes out = repack(o.container, [&](bundle::edit &e) { GetParam().apply(e, want); });
        EXPECT_EQ(extract(out), want);
        for (const std::string &path : files_of(want)) {
            // A file with equal contents before and after must keep its member byte for byte,
            // wrapper included, even if its offset moved. Matching contents alone would not reveal
            // that a payload had been compressed again.
            if (o.tree.contains(path) && o.tree.at(path) == want.at(path)) {
                EXPECT_EQ(member_bytes(out, path), member_bytes(o.container, path)) << path;
            }
        }
    }
    EXPECT_GE(checked, 4);
}

INSTANTIATE_TEST_SUITE_P(Changes, EditTree, testing::ValuesIn(tree_changes), row_label<EditTree::ParamType>);

// Random edits, made both to the edit and to the tree as a plain map: the
// container written must extract to the map, and repack to itself.
TEST(EditTree, RandomEditsExtractToTheTreeTheyMake)
{
    // A short list, so that random paths often collide with existing ones and names come free
    // again after a removal.
    const char *const names[] = {"a", "data", "x", "n1", "n2", "img.tpl", "deep"};
    for (u32 seed = 1; seed <= 25; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const odd_layout o = make_odd_layout(seed);
        tree_map want = o.tree;
        // Start of a xorshift generator, which would stay at zero if it ever held zero. The
        // sequence depends on the seed alone, so a failing run can be repeated.
        u64 state = seed * 0x2545F4914F6CDD1Dull + 7;
        // Gives a number from 0 to n - 1, so n must not be zero. The low 20 bits are dropped
        // before the remainder is taken.
        const auto next = [&](u32 n) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return u32((state >> 20) % n);
        };
        std::string log;
        const bytes out = repack(o.container, [&](bundle::edit &e) {
            for (int step = 0; step < 10; step++) {
                // Both lists are rebuilt from want at every step, so each edit can build on the
                // ones before it. The empty string stands for the top of the archive, which means
                // there is a parent to choose even in an empty tree.
                std::vector<std::string> dirs = {""};
                std::vector<std::string> paths;
                for (const auto &[path, contents] : want) {
                    if (path == "header.imet")
                        continue;
                    paths.push_back(path);
                    if (!contents)
                        dirs.push_back(path);
                }
                const std::string &parent = dirs[next(u32(dirs.size()))];
                const std::string fresh =
                    (parent.empty() ? "" : parent + "/") + names[next(std::size(names))];
                // 0 removes, 1 replaces, 2 and 3 add a file, and 4 adds a directory. With nothing
                // in the tree a file is added, which also keeps next from being called with zero
                // below.
                const u32 op = paths.empty() ? 2 : next(5);
                if (op == 0) {
                    // Refers into paths, which holds copies, so erasing the entry from want does
                    // not invalidate it.
                    const std::string &path = paths[next(u32(paths.size()))];
                    log += " remove " + path;
                    expect_ok(e.remove(path));
                    drop(want, path);
                } else if (op == 1) {
                    const std::string &path = paths[next(u32(paths.size()))];
                    // The path drawn may be a directory, which replace refuses. The step is then
                    // spent without an edit.
                    if (!want.at(path))
                        continue;
                    const bytes data = text_bytes(next(600), seed + u32(step));
                    log += " replace " + path;
                    expect_ok(e.replace(path, data));
                    want[path] = data;
                } else if (want.contains(fresh)) {
                    // Adding over an existing path is refused, so this step does nothing either.
                    // Ten is therefore the most edits a run makes, not a fixed number.
                    continue;
                } else if (op == 2 || op == 3) {
                    const bytes data = noise_bytes(next(200), u32(step));
                    log += " add_file " + fresh;
                    expect_ok(e.add_file(fresh, data));
                    want[fresh] = data;
                } else {
                    log += " add_dir " + fresh;
                    expect_ok(e.add_dir(fresh));
                    want[fresh] = std::nullopt;
                }
            }
        });
        // Put on the trace after the edits, so that a failure below shows the whole sequence that
        // led to it.
        SCOPED_TRACE(log);
        EXPECT_EQ(extract(out), want);
        // A container that the edit wrote must itself pass as an original, with whatever order,
        // names and gaps the edits left in it.
        EXPECT_EQ(repack(out), out);
    }
}

// An edit moves whole, its original and its changes with it: the one moved
// to writes what the first would have written, and the one moved from may
// be opened again.
TEST(EditMoves, AnEditMovedKeepsItsOriginalAndItsChanges)
{
    static_assert(std::is_nothrow_move_constructible_v<bundle::edit> &&
                  std::is_nothrow_move_assignable_v<bundle::edit> &&
                  !std::is_copy_constructible_v<bundle::edit>);
    const bytes original = container::small_tree().build();
    const auto change = [](bundle::edit &e) { expect_ok(e.replace("b.bin", to_bytes("moved\n"))); };
    const bytes want = repack(original, change);
    // If the change made no difference to the output, losing it in a move would go unnoticed
    // below.
    ASSERT_NE(want, original);
    // Must outlive all three edits, as write reads the original from it again.
    memory_random_source src(original.data(), original.size());
    bundle::edit first;
    ASSERT_FALSE(first.open(src));
    change(first);
    // Goes through the move constructor here and the move assignment below, since either could
    // lose a part of the state.
    bundle::edit second(std::move(first));
    bundle::edit third;
    third = std::move(second);
    EXPECT_EQ(third.at("b.bin"), bundle::edit::kind::file);
    EXPECT_EQ(third.original().header(), bytes(original.begin(), original.begin() + header_block_size));
    bundle::memory_sink moved;
    expect_ok(third.write(moved));
    EXPECT_EQ(moved.bytes(), want);
    // NOLINTNEXTLINE(bugprone-use-after-move): open makes it anew
    ASSERT_FALSE(first.open(src));
    // Gives the original's own bytes, which shows that nothing of the earlier change was left
    // behind in the edit that was moved from.
    bundle::memory_sink again;
    expect_ok(first.write(again));
    EXPECT_EQ(again.bytes(), original);
}

// All the refusals run on one edit, one after another, so a call that changed the tree in spite of
// its error could upset the rows or checks that follow.
TEST(EditFaults, RefusedChangesSayWhyAndLeaveTheTreeAsItWas)
{
    const bytes original = container::small_tree().build();
    memory_random_source src(original.data(), original.size());
    bundle::edit e;
    ASSERT_FALSE(e.open(src));
    struct refusal {
        const char *label;
        // The calls capture the edit by reference and run in the loop below, not while the table
        // is built.
        std::function<error()> call;
        const char *message;
    };
    const refusal refusals[] = {
        {"ReplaceMissing", [&] { return e.replace("nope", {}); }, "nope is not in the container"},
        {"ReplaceDirectory", [&] { return e.replace("d", {}); }, "d is a directory"},
        {"RemoveMissing", [&] { return e.remove("d/nope"); }, "d/nope is not in the container"},
        {"AddTaken", [&] { return e.add_file("d/a.bin", {}); }, "d/a.bin is already in the tree"},
        {"AddDirOverAFile", [&] { return e.add_dir("b.bin"); }, "b.bin is already in the tree"},
        {"AddBelowAFile", [&] { return e.add_dir("b.bin/x"); }, "b.bin is not a directory"},
        {"AddFileBelowAFile", [&] { return e.add_file("b.bin/x/y", {}); }, "b.bin is not a directory"},
        {"AddBelowAFileInADirectory", [&] { return e.add_file("d/a.bin/x", {}); },
         "d/a.bin is not a directory"},
        {"AddUnsafe", [&] { return e.add_file("d/../x", {}); }, "Unsafe name d/../x"},
        // Cut at the NUL, the name would be the directory's; the line shows
        // the NUL as '?'.
        {"AddNul", [&] { return e.add_file(std::string_view("d\0", 2), {}); }, "Unsafe name d?"},
        {"AddHeaderAtTop", [&] { return e.add_file("header.imet", {}); },
         "Refusing header.imet at the top of the archive"},
        {"AddTooDeep", [&] { return e.add_dir("1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16"); },
         "Too many nested directories 1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16"},
    };
    for (const refusal &r : refusals) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.call().message, r.message);
    }
    // Fifteen levels still fit; nothing refused was added.
    EXPECT_FALSE(e.add_dir("1/2/3/4/5/6/7/8/9/10/11/12/13/14/15"));
    // The sixteenth level was refused above, and adding the fifteen levels must not bring it in.
    EXPECT_EQ(e.at("1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16"), bundle::edit::kind::none);
    EXPECT_EQ(e.at("b.bin"), bundle::edit::kind::file);
    // This is where d/../x would have ended up if the name had been resolved and not refused.
    EXPECT_EQ(e.at("x"), bundle::edit::kind::none);
}

// Open must find the faults that extraction would, and with several in one container it must
// report the one that unwrap-bundle meets first. Each container is therefore given to both.
TEST(EditFaults, AnOriginalThatCannotBeExtractedIsRefusedWithItsFault)
{
    container broken = container::small_tree();
    broken.at("d/a.bin").spoil_md5 = true;
    container file_then_dir;
    file_then_dir.root.push_back(file("x", to_bytes("file\n")));
    file_then_dir.root.push_back(dir("x", {file("y", to_bytes("y\n"))}));
    container dir_then_file;
    // Two directories of the same name merge when extracted, so the clash comes from different
    // branches: the file x of the second d meets the directory x of the first.
    dir_then_file.root.push_back(dir("d", {dir("x", {file("y", to_bytes("y\n"))})}));
    dir_then_file.root.push_back(dir("d", {file("x", to_bytes("file\n"))}));
    // A member's own fault, then a later node's, which unwrap-bundle never
    // reaches.
    container md5_then_name = container::small_tree();
    md5_then_name.at("d/a.bin").spoil_md5 = true;
    // A name offset far outside this small string table, on a node that comes after the spoiled
    // member.
    md5_then_name.at("b.bin").name_offset = u16(0xFFFF);
    container md5_then_clash;
    md5_then_clash.root.push_back(file("x", to_bytes("file\n")));
    md5_then_clash.root.back().spoil_md5 = true;
    md5_then_clash.root.push_back(dir("x", {file("y", to_bytes("y\n"))}));
    container stream_then_gap = container::small_tree();
    stream_then_gap.at("d/a.bin").compress = true;
    stream_then_gap.at("d/a.bin").lz77_raw = bytes{0x80, 0x00, 0x05};
    // One byte past the largest gap accepted, again on a node after the one whose stream is at
    // fault.
    stream_then_gap.at("b.bin").gap = max_gap + 1;
    struct row {
        const char *label;
        bytes c;
        const char *message;
    };
    const row rows[] = {
        {"MD5", broken.build(), "MD5 mismatch"},
        {"MD5BeforeALaterName", md5_then_name.build(), "MD5 mismatch"},
        {"MD5BeforeALaterClash", md5_then_clash.build(), "MD5 mismatch"},
        {"StreamBeforeALaterGap", stream_then_gap.build(), "Inconsistency in LZ77 encoding"},
        {"Cut", bytes(100, 0), "Unexpected end of file"},
        {"FileThenDirectory", file_then_dir.build(), "Cannot enter directory x: Not a directory"},
        {"DirectoryThenFile", dir_then_file.build(), "Cannot create x: Is a directory"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        memory_random_source src(r.c.data(), r.c.size());
        bundle::edit e;
        EXPECT_EQ(e.open(src).message, r.message);
        // As unwrap-bundle words it.
        sandbox sb;
        sb.write("in.bin", r.c);
        // unwrap-bundle prints the message with a newline and nothing else, so this also catches
        // extra output.
        EXPECT_EQ(sb.run({"in.bin", "out"}).err, std::string(r.message) + "\n");
    }
}

// The bytes of a container that the test changes as it likes between the
// edit's open and its write, as another program may change a file.
class changing_source : public random_source {
  public:
    // Keeps a reference, so the vector must outlive the source. Changes to it, resizing included,
    // are seen at the next read, because size and position are looked up on each call.
    explicit changing_source(bytes &live) : live_(live) {}
    u64 size() const override { return live_.size(); }
    result<size_t> read_at(u64 offset, u8 *dst, size_t n) override
    {
        // Reading at or past the end gives zero bytes and no error. The check also keeps the
        // subtraction below from wrapping around when the vector has been cut short.
        if (offset >= live_.size())
            return size_t{0};
        // A read that runs over the end is shortened to what is there, so the caller learns of the
        // cut from the count.
        const size_t k = size_t(std::min<u64>(n, live_.size() - offset));
        std::copy_n(live_.begin() + std::ptrdiff_t(offset), k, dst);
        return k;
    }

  private:
    bytes &live_;
};

// What write copies from the original must be what open read and checked:
// a change after open, anywhere in what is copied, is a fault that names
// the original, and there is no container. A change to a member that is
// replaced is in nothing copied, nor are bytes grown after the end.
TEST(EditFaults, AnOriginalChangedAfterOpenIsAFaultWhereverItChanged)
{
    container c = container::small_tree();
    // Puts four bytes in front of the kept member, so that one row can alter a gap. The trailer
    // below does the same for the bytes after the last member.
    c.at("d/a.bin").gap = 4;
    c.trailer = to_bytes("after the last member");
    const bytes original = c.build();
    const member_at kept = locate(original, "d/a.bin");
    const member_at replaced = locate(original, "b.bin");
    // The kept member with one payload byte other, its digest made anew:
    // a member that reads as sound.
    container other = c;
    other.at("d/a.bin").payload[0] ^= 1;
    const bytes other_member = member_bytes(other.build(), "d/a.bin");
    // An equal length lets a row below overwrite the kept member in place without shifting
    // anything behind it.
    ASSERT_EQ(other_member.size(), kept.size);

    const char *changed = "game.bin: Changed while being packed";
    struct row {
        const char *label;
        std::function<void(bytes &)> change;
        const char *message; // nullptr: the write succeeds
    };
    // The positions come from the original as built, and each row applies them to a fresh copy.
    // The row that swaps in payload and digest together matters most: that member agrees with its
    // own digest, so checking the digest again at write would not notice it.
    const row rows[] = {
        {"KeptPayload", [&](bytes &b) { b[kept.start + imd5_wrapper_size + 1] ^= 1; }, changed},
        {"KeptWrapperReserved", [&](bytes &b) { b[kept.start + offsetof(imd5_header_t, zeroes)] ^= 1; },
         changed},
        {"KeptPayloadAndDigestTogether",
         [&](bytes &b) {
             std::copy(other_member.begin(), other_member.end(), b.begin() + std::ptrdiff_t(kept.start));
         },
         changed},
        {"GapInFrontOfAKeptMember", [&](bytes &b) { b[kept.start - 1] ^= 1; }, changed},
        {"AfterTheLastMember", [&](bytes &b) { b.back() ^= 1; }, changed},
        {"CutInAKeptMember", [&](bytes &b) { b.resize(kept.start + imd5_wrapper_size + 2); },
         "game.bin: Unexpected end of file"},
        {"CutInTheTrailer", [&](bytes &b) { b.pop_back(); }, "game.bin: Unexpected end of file"},
        {"ReplacedPayload", [&](bytes &b) { b[replaced.start + imd5_wrapper_size + 10] ^= 1; }, nullptr},
        // Bytes that come after the end that open read were never read.
        {"GrownAtTheEnd", [&](bytes &b) { b.push_back(0x5A); }, nullptr},
    };
    const auto change = [](bundle::edit &e) { expect_ok(e.replace("b.bin", to_bytes("new\n"))); };
    // Made from the original while it was unchanged, so the rows that succeed must write what they
    // would have written without the interference.
    const bytes want = repack(original, change);
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        bytes live = original;
        changing_source src(live);
        bundle::edit e;
        // The order matters: open reads the unchanged bytes, the edit is made, and then the live
        // bytes change before write copies from them.
        ASSERT_FALSE(e.open(src));
        // Sets the name that the expected messages start with.
        e.show_original_as("game.bin");
        change(e);
        r.change(live);
        bundle::memory_sink sink;
        const error err = e.write(sink);
        if (r.message == nullptr) {
            expect_ok(err);
            EXPECT_EQ(sink.bytes(), want);
        } else {
            EXPECT_EQ(err.message, r.message);
        }
    }
}

// The rule every fault of an original is shown by: a read fault names it
// already, and no fault is made of none.
TEST(EditFaults, AnOriginalsFaultCarriesItsNameUnlessItNamesItAlready)
{
    EXPECT_EQ(original_fault(fault(error_kind::format, "MD5 mismatch"), "g.bin").message,
              "g.bin: MD5 mismatch");
    // The path in this message is the member's, not the container's, so the original's name is
    // still put in front.
    EXPECT_EQ(original_fault(fault(error_kind::write, "Cannot create x: Is a directory"), "g.bin").message,
              "g.bin: Cannot create x: Is a directory");
    EXPECT_EQ(
        original_fault(fault(error_kind::read, "Cannot read g.bin: Input/output error"), "g.bin").message,
        "Cannot read g.bin: Input/output error");
    // With no name to show, the message stays as it is, without a stray colon in front.
    EXPECT_EQ(original_fault(fault(error_kind::format, "MD5 mismatch"), "").message, "MD5 mismatch");
    // An error that holds no fault must stay that way. Putting the name in front of it would turn
    // a success into a failure.
    EXPECT_FALSE(original_fault(error{}, "g.bin"));
}

} // namespace
