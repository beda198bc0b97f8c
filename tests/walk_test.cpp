// The archive walk: tables, gaps, the directory tree and its listing.
#include "sandbox.h"
#include "scratch.h"
#include <bundle/format.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>

namespace {

// Writes the built container into the sandbox as x.bin and runs the program on it with out as the
// destination. Both names are relative to the sandbox, which is why x.bin turns up beside out/ in
// each tree the tests compare.
run_result extract(const sandbox &sb, const container &c)
{
    sb.write("x.bin", c.build());
    return sb.run({"x.bin", "out"});
}

// Printed before the archive is examined: even an archive refused for its tag or its node count
// leaves this line on standard output, so expected output is built by appending to it.
constexpr const char *start = "Extracting files to out.\n";

// A default container holds the root node and nothing else. The root is not counted as a file, and
// header.imet is written even when there is no member to unpack.
TEST(Walk, RootAloneListsNoFilesAndWritesOnlyTheHeader)
{
    sandbox sb;
    const run_result r = extract(sb, container{});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(start) + "Number of files: 0\n");
    EXPECT_EQ(sb.tree(), (std::vector<std::string>{"out/", "out/header.imet", "x.bin"}));
}

// The limit on skipped bytes is inclusive: 32 passes and 33 fails. The fault is found when the
// walk reaches the member, so what was unpacked before it stays on disk.
TEST(Walk, GapUpTo32BytesIsSkippedAndOneMoreIsRefused)
{
    struct gap_case {
        u32 gap;
        int status;
        const char *err;
    };
    for (const auto &[gap, status, err] : std::vector<gap_case>{
             {0, 0, ""}, {1, 0, ""}, {32, 0, ""}, {33, 1, "Archive inconsistency, too much padding\n"}}) {
        SCOPED_TRACE("a gap of " + std::to_string(gap));
        sandbox sb;
        container c;
        c.root = {file("first", "one"), dir("d", {file("second", "two")})};
        // Only the second member gets the gap, and it sits inside a directory, so the running
        // offset has to be carried across a directory node for the count of skipped bytes to be
        // right.
        c.at("d/second").gap = gap;
        const run_result r = extract(sb, c);
        EXPECT_EQ(r.status, status) << gap;
        EXPECT_EQ(r.err, err) << gap;
        EXPECT_EQ(sb.exists("out/d/second"), status == 0) << gap;
        // Checked for the refused gap as well: a fault later in the walk does not remove or damage
        // a member already written.
        EXPECT_EQ(sb.read("out/first"), to_bytes("one"));
    }
}

// The distance ahead must not be judged as a signed 32-bit number. 0xFFFFFFFF would then read as
// -1, which looks like an offset behind the stream, and the walk lets those pass.
TEST(Walk, DataOffsetFarAheadIsAPaddingFaultHoweverLarge)
{
    for (const u32 offset : {0x1000u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("data offset " + std::to_string(offset));
        sandbox sb;
        container c;
        c.root = {file("a", "payload")};
        c.at("a").data_offset = offset;
        const run_result r = extract(sb, c);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Archive inconsistency, too much padding\n");
        // The offset is judged before the output file is created, so a refused member does not
        // leave an empty file behind.
        EXPECT_FALSE(sb.exists("out/a"));
    }
}

// An offset behind the stream is no fault, unlike one too far ahead. The walk reads forward only,
// so b's content is taken from directly after a's, whatever its node says.
TEST(Walk, MemberBelowTheRunningOffsetIsReadWhereTheStreamStands)
{
    sandbox sb;
    container c;
    c.root = {file("a", "first"), file("b", "second")};
    c.at("b").data_offset = 0; // never sought: the bytes that follow are read
    const run_result r = extract(sb, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sb.read("out/b"), to_bytes("second"));
}

// When the walk reaches an index, it compares it with the end of the innermost open directory,
// leaves that one if they are equal, and repeats with its parent. The first directory that does
// not match stops the loop, so a parent cannot be left while its child is open.
TEST(Walk, OnlyTheInnermostOpenDirectoryIsLeftAtItsEndIndex)
{
    struct end_case {
        const char *label;
        std::optional<u32> b_end;
        // The indent shows where top landed: one space is the top level, three spaces are inside
        // a/b.
        const char *listing; // after the line of a/b/deep
        std::vector<std::string> tree;
    };
    const end_case cases[] = {
        {"both end at 4, left innermost first",
         std::nullopt,
         " top (33 bytes, md5 ok)\n",
         {"out/", "out/a/", "out/a/b/", "out/a/b/deep", "out/header.imet", "out/top", "x.bin"}},
        // b's end long passed: b is never left, so neither is a at 4, and
        // top lands in a/b.
        {"b ends at 1",
         1,
         "   top (33 bytes, md5 ok)\n",
         {"out/", "out/a/", "out/a/b/", "out/a/b/deep", "out/a/b/top", "out/header.imet", "x.bin"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        sandbox sb;
        container c;
        // Nodes: 1 a/, 2 a/b/, 3 a/b/deep, 4 top; a and b both end at index 4.
        c.root = {dir("a", {dir("b", {file("deep", "d")})}), file("top", "t")};
        // With no value the container keeps the end index it works out itself, which is 4 for b
        // here. A value replaces only b's end; a still ends at 4 in both cases.
        if (tc.b_end)
            c.at("a/b").size = *tc.b_end;
        const run_result r = extract(sb, c);
        EXPECT_EQ(r.status, 0) << r.err;
        // The count takes in directories but not the root: a, b, deep and top make 4. A member's
        // size is listed 32 bytes above its content, so the single byte of deep shows as 33.
        EXPECT_EQ(r.out, std::string(start) +
                             "Number of files: 4\n"
                             " a/\n"
                             "  b/\n"
                             "   deep (33 bytes, md5 ok)\n" +
                             tc.listing);
        EXPECT_EQ(sb.tree(), tc.tree);
    }
}

// Nodes are 1 outer, 2 empty, 3 inside, 4 after. The end of empty is 3, the index right after its
// own, so it has to be left before node 3 is placed; otherwise inside would land in outer/empty.
TEST(Walk, EmptyDirectoryIsEnteredAndLeftAtOnce)
{
    sandbox sb;
    container c;
    c.root = {dir("outer", {dir("empty"), file("inside", "i")}), file("after", "a")};
    const run_result r = extract(sb, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(start) + "Number of files: 4\n"
                                          " outer/\n"
                                          "  empty/\n"
                                          "  inside (33 bytes, md5 ok)\n"
                                          " after (33 bytes, md5 ok)\n");
    EXPECT_TRUE(sb.exists("out/outer/empty"));
    EXPECT_TRUE(sb.exists("out/outer/inside"));
    EXPECT_TRUE(sb.exists("out/after"));
}

// Ends are matched by equality, not by "at or past". With an end of 1 the comparisons start at 2,
// so d is never left and b lands in it. Reaching the last node with a directory still open is not
// a fault.
TEST(Walk, DirectoryWhoseEndNeverComesStaysOpen)
{
    sandbox sb;
    container c;
    c.root = {dir("d", {file("a", "a")}), file("b", "b")};
    c.at("d").size = 1; // its own index: compared only after later nodes
    const run_result r = extract(sb, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sb.exists("out/d/b"));
    EXPECT_FALSE(sb.exists("out/b"));
}

TEST(Walk, MembersAcrossDirectoriesNeedNoGaps)
{
    sandbox sb;
    container c;
    c.root = {file("a", "1"), dir("d", {file("b", "22")}), dir("e"), file("c", "333")};
    // On a file this value would be a padding fault. Here it must neither be checked nor move the
    // running offset, or the members after d would fail.
    c.at("d").data_offset = 0xFFFFFFF0; // a directory's offset is not used
    const run_result r = extract(sb, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sb.read("out/c"), to_bytes("333"));
}

// The type is looked at when the walk reaches the node, not in a pass beforehand: a is already
// unpacked and listed when b is refused, and b gets neither a file nor a line.
TEST(Walk, OnlyTheTwoKnownTypesAreAccepted)
{
    for (const u16 type : {0x0001, 0x0101, 0x0200, 0x00FF, 0xFFFF}) {
        SCOPED_TRACE("type " + std::to_string(type));
        sandbox sb;
        container c;
        c.root = {file("a", "a"), file("b", "b")};
        c.at("b").type = type;
        const run_result r = extract(sb, c);
        EXPECT_EQ(r.status, 1) << type;
        EXPECT_EQ(r.err, "Unknown type\n") << type;
        EXPECT_EQ(r.out, std::string(start) + "Number of files: 2\n a (33 bytes, md5 ok)\n");
        EXPECT_FALSE(sb.exists("out/b"));
    }
}

// These checks cover the archive as a whole and come before the "Number of files" line, so output
// ends at the starting line. By then out/ and header.imet have been written, and they stay.
TEST(Walk, ArchiveFaultsBeforeTheFileCount)
{
    struct table_case {
        const char *label;
        void (*spoil)(container &);
        const char *err;
    };
    const table_case cases[] = {
        {"tag", [](container &c) { c.u8_tag = 0x2D38AA55; }, "No U8 tag\n"},
        {"no root", [](container &c) { c.root_count = 0; }, "Archive inconsistency, no root node\n"},
        {"data offset inside the node table", [](container &c) { c.data_offset = 32 + 12 * 3; },
         "Archive inconsistency, node table overlaps member data\n"},
        {"data offset inside the header", [](container &c) { c.data_offset = 0; },
         "Archive inconsistency, node table overlaps member data\n"},
        // 32 + 12 * count wraps to 20 in 32 bits.
        {"count that wraps", [](container &c) { c.root_count = 0x15555555; },
         "Archive inconsistency, node table overlaps member data\n"},
        {"largest count", [](container &c) { c.root_count = 0xFFFFFFFF; },
         "Archive inconsistency, node table overlaps member data\n"},
    };
    for (const auto &tc : cases) {
        sandbox sb;
        // A fresh container for each case, so that one case's damage does not reach the next. The
        // small tree has four nodes with the root, so its node table ends at 32 + 12 * 4 = 80, and
        // the offset of 68 above falls inside it.
        container c = container::small_tree();
        tc.spoil(c);
        const run_result r = extract(sb, c);
        EXPECT_EQ(r.status, 1) << tc.label;
        EXPECT_EQ(r.err, tc.err) << tc.label;
        EXPECT_EQ(r.out, start) << tc.label;
        EXPECT_EQ(sb.tree(), (std::vector<std::string>{"out/", "out/header.imet", "x.bin"})) << tc.label;
    }
}

// The archive begins 1536 bytes into the file. Its header takes 32 bytes and the four nodes 48, so
// the cuts at 20, 40 and 60 fall in the header, the root node and the later nodes, and those at 82
// and 100 in the string table and the first member. Each gives the same message.
TEST(Walk, TablesCutShortAreShortReads)
{
    const bytes full = container::small_tree().build();
    // Inside the archive header, the root node, the node table, the string
    // table, and the first member.
    for (const size_t length : {1536 + 20, 1536 + 40, 1536 + 60, 1536 + 32 + 48 + 2, 1536 + 32 + 48 + 20}) {
        sandbox sb;
        sb.write("x.bin", bytes(full.begin(), full.begin() + std::ptrdiff_t(length)));
        const run_result r = sb.run({"x.bin", "out"});
        EXPECT_EQ(r.status, 1) << length;
        EXPECT_EQ(r.err, "Unexpected end of file\n") << length;
    }
}

// The name is checked before the node is listed, created or entered. This holds for files and
// directories alike, so each case runs once as either kind.
TEST(Walk, RefusedNamesStopBeforeAnythingIsDoneForTheNode)
{
    struct name_case {
        const char *label;
        // Takes the entry rather than the container, since a case may change the very name the
        // entry is looked up by. The lambdas capture nothing, which lets them convert to this
        // plain pointer.
        void (*spoil)(entry &);
        const char *err;
    };
    const name_case cases[] = {
        {"empty", [](entry &e) { e.name = ""; }, "Unsafe name \"\"\n"},
        {"dot", [](entry &e) { e.name = "."; }, "Unsafe name \".\"\n"},
        {"dot dot", [](entry &e) { e.name = ".."; }, "Unsafe name \"..\"\n"},
        {"slash", [](entry &e) { e.name = "../escape"; }, "Unsafe name \"../escape\"\n"},
        {"absolute", [](entry &e) { e.name = "/tmp/escape"; }, "Unsafe name \"/tmp/escape\"\n"},
        {"backslash", [](entry &e) { e.name = "..\\escape"; }, "Unsafe name \"..\\escape\"\n"},
        {"offset at the end", [](entry &e) { e.name_offset = 0x0FFF; },
         "Archive inconsistency, name outside string table\n"},
        {"offset far out", [](entry &e) { e.name_offset = 0xFFFF; },
         "Archive inconsistency, name outside string table\n"},
    };
    for (const bool as_dir : {false, true}) {
        SCOPED_TRACE(as_dir ? "a directory" : "a file");
        for (const auto &tc : cases) {
            SCOPED_TRACE(tc.label);
            sandbox sb;
            container c;
            c.root = {file("a", "a"), as_dir ? dir("victim", {file("x", "x")}) : file("victim", "v")};
            tc.spoil(c.at("victim"));
            const run_result r = extract(sb, c);
            EXPECT_EQ(r.status, 1) << tc.label;
            EXPECT_EQ(r.err, tc.err) << tc.label;
            // The count comes from the node table, so the refused node is in it: a and victim make
            // 2, and as a directory victim brings x along for 3. The listing still ends at a.
            EXPECT_EQ(r.out, std::string(start) + "Number of files: " + (as_dir ? "3" : "2") +
                                 "\n a (33 bytes, md5 ok)\n")
                << tc.label;
            EXPECT_EQ(sb.tree(), (std::vector<std::string>{"out/", "out/a", "out/header.imet", "x.bin"}))
                << tc.label;
            // A name such as "../escape" could write beside the sandbox's own directory, where
            // tree() would not show it.
            EXPECT_TRUE(fs::is_empty(sb.outside()));
        }
    }
}

// Names Windows cannot hold are refused there with the line of any unsafe
// name, before anything is made for them: "a:b" would otherwise write the
// stream b of a file a, "nul.txt" into the null device. Elsewhere they are
// names like any other.
TEST(Walk, NamesWindowsCannotHoldAreRefusedThereBeforeAnythingIsDone)
{
    for (const bool as_dir : {false, true}) {
        SCOPED_TRACE(as_dir ? "a directory" : "a file");
        for (const char *name : {"CON", "nul.txt", "Com1.bin", "lpt9", "a:b", "x.", "x ", "a<b", "a>b", "a|b",
                                 "a?b", "a*b", "a\"b"}) {
            SCOPED_TRACE(name);
            sandbox sb;
            container c;
            c.root = {file("a", "a"), as_dir ? dir(name, {file("x", "x")}) : file(name, "v")};
            const run_result r = extract(sb, c);
            // Off Windows these are ordinary names, so the run has to succeed and the entry has to
            // exist under exactly that name.
            if (!on_windows) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(sb.exists(fs::path("out") / name));
                continue;
            }
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Unsafe name \"" + std::string(name) + "\"\n");
            EXPECT_EQ(sb.tree(), (std::vector<std::string>{"out/", "out/a", "out/header.imet", "x.bin"}));
        }
    }
}

// The string table runs from the end of the node table to the data offset.
size_t string_table_size(const container &c)
{
    // Measured on the built bytes, so offsets the container works out while building are counted.
    // The fields are big-endian, and the root node's size field holds the number of nodes, the
    // root included.
    const bytes a = c.archive();
    const u32 data_offset = be32(a.data() + offsetof(U8_archive_header, data_offset));
    const u32 nodes = be32(a.data() + rootnode_offset + offsetof(U8_node, size));
    return data_offset - (sizeof(U8_archive_header) + sizeof(U8_node) * nodes);
}

// A name offset must be below the table's size. The root's empty name, "a", "victim" and the tail
// take 1 + 2 + 7 + 2 = 12 bytes, so the cases point at 10, 11 and 12: a good name, an empty one,
// and one outside the table.
TEST(Walk, NameOffsetsEndAtTheEndOfTheStringTable)
{
    struct offset_case {
        size_t before_end; // the name offset, counted back from the table's end
        int status;
        const char *err;
    };
    // The table ends in "z" and its NUL: two before the end is the name "z",
    // one before is the empty name its NUL makes, and the end is no name at all.
    const offset_case cases[] = {
        {2, 0, ""},
        {1, 1, "Unsafe name \"\"\n"},
        {0, 1, "Archive inconsistency, name outside string table\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.before_end);
        sandbox sb;
        container c;
        c.root = {file("a", "a"), file("victim", "v")};
        c.string_table_tail = {'z', 0};
        // The tail has to be set before this line, because it is part of the size being measured.
        c.at("victim").name_offset = u16(string_table_size(c) - tc.before_end);
        const run_result r = extract(sb, c);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(sb.exists("out/z"), tc.status == 0);
        if (tc.status == 0) {
            EXPECT_EQ(sb.read("out/z"), to_bytes("v"));
        }
    }
}

// The data offset may equal the end of the node table but not be below it. For the root alone that
// end is 32 + 12 = 44, so 44 passes and 43 is refused; with one member the end is 56.
TEST(Walk, DataOffsetMayBeTheEndOfTheNodeTable)
{
    // At the end of the node table the string table is empty: an archive of
    // the root alone needs no name, one node more has none.
    struct offset_case {
        const char *label;
        std::vector<entry> root;
        int below_end; // the data offset, counted back from the node table's end
        int status;
        // Tells the two faults apart: an overlap is found before the count is printed, a name
        // outside the table only after it, when the walk reaches the member.
        const char *out;
        const char *err;
    };
    const offset_case cases[] = {
        {"root alone, at the end", {}, 0, 0, "Number of files: 0\n", ""},
        {"root alone, one below", {}, 1, 1, "", "Archive inconsistency, node table overlaps member data\n"},
        {"a member, at the end",
         {file("a", "a")},
         0,
         1,
         "Number of files: 1\n",
         "Archive inconsistency, name outside string table\n"},
        {"a member, one below",
         {file("a", "a")},
         1,
         1,
         "",
         "Archive inconsistency, node table overlaps member data\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        sandbox sb;
        container c;
        c.root = tc.root;
        // The added one is the root node, which c.root does not contain. size() counts top-level
        // entries only, so the sum is right just for cases without nested directories.
        const size_t node_table_end = sizeof(U8_archive_header) + sizeof(U8_node) * (tc.root.size() + 1);
        c.data_offset = u32(node_table_end - size_t(tc.below_end));
        const run_result r = extract(sb, c);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.out, std::string(start) + tc.out);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(sb.tree(), (std::vector<std::string>{"out/", "out/header.imet", "x.bin"}));
    }
}

// The search for a name's NUL must stop at the end of the string table. Going on into the member
// data behind it could find a zero there and yield a name that is partly content.
TEST(Walk, NameWithoutTerminatorInTheTableIsRefused)
{
    sandbox sb;
    container c;
    c.root = {file("a", "a"), file("b", "b")};
    c.string_table_tail = to_bytes("unterminated");
    // The root's "", then "a", then "b": the tail starts at offset 5.
    c.at("b").name_offset = 5;
    const run_result r = extract(sb, c);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Archive inconsistency, unterminated name\n");
    EXPECT_FALSE(sb.exists("out/unterminated"));
}

// The root is not one of the fifteen. A file may still lie inside the fifteenth directory; only
// opening another one there is refused.
TEST(Walk, FifteenOpenDirectoriesAreAllowedAndASixteenthIsRefused)
{
    for (const int depth : {15, 16}) {
        SCOPED_TRACE(std::to_string(depth) + " levels");
        sandbox sb;
        entry leaf = file("leaf", "deep");
        // Built from the inside out: each pass wraps what exists so far, so d1 ends up outermost
        // and the leaf lies in the deepest directory.
        for (int k = depth; k >= 1; k--)
            leaf = dir("d" + std::to_string(k), {std::move(leaf)});
        container c;
        c.root = {std::move(leaf)};
        const run_result r = extract(sb, c);
        std::string path = "out";
        for (int k = 1; k <= 15; k++)
            path += "/d" + std::to_string(k);
        if (depth == 15) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(sb.read(path + "/leaf"), to_bytes("deep"));
            EXPECT_NE(r.out.find(std::string(15, ' ') + "d15/\n" + std::string(16, ' ') + "leaf (36 bytes"),
                      r.out.npos);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Too many nested directories\n");
            // The fifteen directories entered before the fault stay on disk, while the sixteenth
            // is refused before it is created or listed.
            EXPECT_TRUE(sb.exists(path));
            EXPECT_FALSE(sb.exists(path + "/d16"));
            EXPECT_EQ(r.out.find("d16"), r.out.npos);
        }
    }
}

TEST(Walk, EndIndicesBeyondSixteenBitsLeaveDirectoriesAtTheRightNode)
{
    // Node 1 is "d" and ends at 65541; nodes 2..65539 are empty directories,
    // 65540 is a member inside d and 65541 one at the top. Cut to 16 bits,
    // d's end would read 5 and it would be left long before "inside".
    sandbox sb;
    std::vector<entry> inner;
    inner.reserve(65539);
    // The directories share one name, so making one that already exists must succeed. Each is left
    // at once; if they stayed open, the limit of fifteen would end the run early.
    for (int k = 0; k < 65538; k++)
        inner.push_back(dir("e"));
    inner.push_back(file("inside", "in d"));
    container c;
    c.root = {dir("d", std::move(inner)), file("top", "at the top")};
    const run_result r = extract(sb, c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sb.read("out/d/inside"), to_bytes("in d"));
    EXPECT_EQ(sb.read("out/top"), to_bytes("at the top"));
    EXPECT_FALSE(sb.exists("out/inside"));
    // d, 65538 empty directories, inside and top: 1 + 65538 + 1 + 1 = 65541, which also shows that
    // the count is not cut to 16 bits.
    EXPECT_NE(r.out.find("Number of files: 65541\n"), r.out.npos);
}

} // namespace
