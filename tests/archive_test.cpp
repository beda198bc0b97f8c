// The container opened for random access: its index, lookups by path, one
// member read alone, and the whole checked as the tool checks it.
#include "param_names.h"
#include "sandbox.h"

#include <bundle/archive.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Counts the bytes read, so that a test can tell what was looked at.
struct counting_source final : random_source {
    const bytes &data;
    u64 read_bytes = 0;
    explicit counting_source(const bytes &d) : data(d) {}
    u64 size() const override { return data.size(); }
    result<size_t> read_at(u64 offset, u8 *dst, size_t n) override
    {
        if (offset >= data.size())
            return size_t{0};
        const size_t k = std::min<u64>(n, data.size() - offset);
        std::copy_n(data.begin() + std::ptrdiff_t(offset), k, dst);
        read_bytes += k;
        return k;
    }
};

std::vector<std::string> paths_of(const archive &a)
{
    std::vector<std::string> out;
    for (const archive_entry &e : a.entries())
        out.push_back(a.path(e) + (e.is_dir ? "/" : ""));
    return out;
}

TEST(Archive, IndexesTheSampleAndReadsEachMemberAlone)
{
    container c = container::sample();
    const bytes b = c.build();
    counting_source src(b);
    archive a;
    ASSERT_FALSE(a.open(src));
    EXPECT_EQ(a.header(), c.header);
    EXPECT_EQ(paths_of(a), (std::vector<std::string>{"readme.txt", "data/", "data/table.bin", "data/text/",
                                                     "data/text/story.txt", "data/empty/", "logo.bin"}));
    const std::map<std::string, std::pair<bytes, bool>> members = {
        {"readme.txt", {c.root[0].payload, false}},
        {"data/table.bin", {noise_bytes(512, 7), false}},
        {"data/text/story.txt", {text_bytes(6000, 11), true}},
        {"logo.bin", {bytes(1500, 0x5A), true}},
    };
    for (const auto &[path, want] : members) {
        SCOPED_TRACE(path);
        const archive_entry *e = a.find(path);
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(e->is_dir);
        EXPECT_EQ(e->compressed, want.second);
        EXPECT_EQ(e->size, wrap_member(c.at(path)).size());
        // The digest as the wrapper stores it.
        const bytes wrapped = wrap_member(c.at(path));
        EXPECT_EQ(bytes(e->digest, e->digest + sizeof e->digest),
                  bytes(wrapped.begin() + 16, wrapped.begin() + 32));
        const u64 before = src.read_bytes;
        bytes out;
        ASSERT_FALSE(a.read(*e, out));
        EXPECT_EQ(out, want.first);
        // The member's own bytes, and nothing else.
        EXPECT_EQ(src.read_bytes - before, e->size);
    }
    EXPECT_FALSE(a.check());
}

// The index reads the tables and each member's first 40 bytes, never the
// members themselves: its cost follows the node table.
TEST(Archive, OpeningReadsTheTablesAndTheWrappersOnly)
{
    container c;
    for (int k = 0; k < 50; k++)
        c.root.push_back(file("m" + std::to_string(k), noise_bytes(100000, u32(k))));
    const bytes b = c.build();
    counting_source src(b);
    archive a;
    ASSERT_FALSE(a.open(src));
    EXPECT_EQ(a.entries().size(), 50U);
    const u64 tables = be32(b.data() + header_block_size + offsetof(U8_archive_header, data_offset));
    EXPECT_EQ(src.read_bytes, header_block_size + tables + 50 * sizeof(imd5_header_t));
}

TEST(Archive, FindsByPathAndMissesWhatIsNotThere)
{
    archive a;
    const bytes b = container::sample().build();
    memory_random_source src(b.data(), b.size());
    ASSERT_FALSE(a.open(src));
    for (const char *miss : {"", "/", "data/", "/data", "nope", "readme.txt/x", "data//text",
                             "data/text/story", "data/text/story.txt/", "Data"})
        EXPECT_EQ(a.find(miss), nullptr) << miss;
    ASSERT_NE(a.find("data/empty"), nullptr);
    EXPECT_TRUE(a.find("data/empty")->is_dir);
    bytes out;
    EXPECT_EQ(a.read(*a.find("data"), out).kind, error_kind::usage);
}

// Names given twice: the tree on disk has the later file and one directory
// holding both directories' entries, and so does the lookup.
TEST(Archive, NamesGivenTwiceFindWhatStandsOnDisk)
{
    container c;
    c.root.push_back(dir("d", {file("a", "first a")}));
    c.root.push_back(file("x", "first x"));
    c.root.push_back(dir("d", {file("b", "b in the second d")}));
    c.root.push_back(file("x", "second x"));
    const bytes b = c.build();
    memory_random_source src(b.data(), b.size());
    archive a;
    ASSERT_FALSE(a.open(src));
    EXPECT_EQ(a.entries().size(), 6U);
    bytes out;
    ASSERT_FALSE(a.read(*a.find("x"), out));
    EXPECT_EQ(out, to_bytes("second x"));
    ASSERT_FALSE(a.read(*a.find("d/a"), out));
    EXPECT_EQ(out, to_bytes("first a"));
    ASSERT_FALSE(a.read(*a.find("d/b"), out));
    EXPECT_EQ(out, to_bytes("b in the second d"));
}

// A directory and a file of one name: the name alone finds the later, as
// it did; a path below the name finds what was put in the directory, as
// every entry's own path must find it.
TEST(Archive, AFileAndADirectoryOfOneNameBothFindTheirOwn)
{
    struct one_name_case {
        const char *label;
        std::vector<entry> root;
        bool last_is_dir;
    };
    const std::vector<one_name_case> cases = {
        {"directory first", {dir("d", {file("a", "in d")}), file("d", "file d")}, false},
        {"file first", {file("d", "file d"), dir("d", {file("a", "in d")})}, true},
    };
    for (const auto &[label, root, last_is_dir] : cases) {
        SCOPED_TRACE(label);
        container c;
        c.root = root;
        const bytes b = c.build();
        memory_random_source src(b.data(), b.size());
        archive a;
        ASSERT_FALSE(a.open(src));
        for (const archive_entry &e : a.entries())
            EXPECT_NE(a.find(a.path(e)), nullptr) << a.path(e);
        bytes out;
        ASSERT_NE(a.find("d/a"), nullptr);
        ASSERT_FALSE(a.read(*a.find("d/a"), out));
        EXPECT_EQ(out, to_bytes("in d"));
        ASSERT_NE(a.find("d"), nullptr);
        EXPECT_EQ(a.find("d")->is_dir, last_is_dir);
    }
}

struct open_fault_case {
    const char *label;
    const char *message;
    size_t kept; // entries indexed before the fault
    std::function<void(container &)> spoil;
    std::function<bytes(bytes)> cut = nullptr;
};

void PrintTo(const open_fault_case &f, std::ostream *os) { *os << f.label; }

class ArchiveOpenFaults : public ::testing::TestWithParam<open_fault_case> {};

// What open finds, it finds in the walk's order and words, and it keeps the
// entries before the fault.
TEST_P(ArchiveOpenFaults, KeepTheEntriesBeforeTheFault)
{
    const open_fault_case &tc = GetParam();
    container c = container::sample();
    tc.spoil(c);
    bytes b = c.build();
    if (tc.cut)
        b = tc.cut(b);
    memory_random_source src(b.data(), b.size());
    archive a;
    const error err = a.open(src);
    EXPECT_EQ(err.message, tc.message);
    EXPECT_EQ(a.open_fault().message, tc.message);
    EXPECT_EQ(a.entries().size(), tc.kept);
}

bytes cut_to(bytes b, size_t n)
{
    b.resize(n);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveOpenFaults,
    ::testing::Values(open_fault_case{"header_cut", "Unexpected end of file", 0, [](container &) {},
                                      [](bytes b) { return cut_to(std::move(b), 1000); }},
                      open_fault_case{"no_u8_tag", "No U8 tag", 0, [](container &c) { c.u8_tag = 1; }},
                      open_fault_case{"no_root", "Archive inconsistency, no root node", 0,
                                      [](container &c) { c.root_count = 0; }},
                      open_fault_case{"name_outside", "Archive inconsistency, name outside string table", 6,
                                      [](container &c) { c.at("logo.bin").name_offset = 0xFFF0; }},
                      open_fault_case{"unsafe", "Unsafe name \"a/b\"", 5,
                                      [](container &c) { c.at("data/empty").name = "a/b"; }},
                      open_fault_case{"imd5_tag", "No IMD5 tag", 2,
                                      [](container &c) { c.at("data/table.bin").imd5_tag = 0; }},
                      open_fault_case{"size", "Size mismatch", 0,
                                      [](container &c) { c.at("readme.txt").size_field = 0; }},
                      open_fault_case{"unknown_type", "Unknown type", 3,
                                      [](container &c) { c.at("data/text").type = 0x0200; }},
                      open_fault_case{"padding", "Archive inconsistency, too much padding", 6,
                                      [](container &c) { c.at("logo.bin").gap = max_gap + 1; }},
                      // One byte short of the last member.
                      open_fault_case{"member_cut", "Unexpected end of file", 6, [](container &) {},
                                      [](const bytes &b) { return cut_to(b, b.size() - 1); }}),
    row_label<ArchiveOpenFaults::ParamType>);

// A member's own faults come with reading it, and check() finds the first
// fault of all as the tool does, even where a later node is broken too.
TEST(Archive, MemberFaultsComeWithReadingAndCheckAgreesWithTheTool)
{
    container c = container::sample();
    c.at("data/table.bin").spoil_md5 = true;
    c.at("logo.bin").lz77_raw = bytes{0x80, 0x00, 0x00};
    const bytes b = c.build();
    memory_random_source src(b.data(), b.size());
    archive a;
    ASSERT_FALSE(a.open(src));
    bytes out = to_bytes("left over");
    EXPECT_EQ(a.read(*a.find("data/table.bin"), out).message, "MD5 mismatch");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(a.read(*a.find("logo.bin"), out).message, "Inconsistency in LZ77 encoding");
    ASSERT_FALSE(a.read(*a.find("readme.txt"), out));

    sandbox sb;
    sb.write("in.bin", b);
    const run_result tool = sb.run({"in.bin", "out"});
    const error checked = a.check();
    EXPECT_EQ(checked.message, "MD5 mismatch");
    EXPECT_EQ(checked.message + "\n", tool.err);
}

// A member read as a stream gives read()'s bytes, however small the reads,
// and read()'s fault at its end, after the bytes before it: a stream's fault
// waits for the digest's, and what is given is never more than the member.
std::pair<bytes, error> stream_all(const archive &a, const archive_entry &e, size_t chunk)
{
    member_stream s(a, e);
    bytes out;
    std::vector<u8> buf(chunk);
    for (;;) {
        const result<size_t> got = s.read(buf.data(), buf.size());
        if (!got)
            return {out, got.fault()};
        if (*got == 0)
            return {out, error{}};
        out.insert(out.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*got));
    }
}

TEST(MemberStream, GivesReadsBytesAndFaultsPieceByPiece)
{
    container c = container::sample();
    c.root.push_back(file("big.bin", text_bytes(300000, 5), true));
    c.root.push_back(file("big-stored.bin", noise_bytes(200000, 9)));
    container spoiled = c;
    spoiled.at("data/table.bin").spoil_md5 = true;
    spoiled.at("logo.bin").lz77_raw = bytes{0x80, 0x00, 0x00};
    spoiled.at("big.bin").spoil_md5 = true;
    for (const container *which : {&c, &spoiled}) {
        const bytes b = which->build();
        memory_random_source src(b.data(), b.size());
        archive a;
        ASSERT_FALSE(a.open(src));
        for (const archive_entry &e : a.entries()) {
            const std::string path = a.path(e);
            bytes whole;
            const error want = a.read(e, whole);
            for (const size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
                SCOPED_TRACE(path + " in reads of " + std::to_string(chunk) +
                             (which == &c ? "" : ", spoiled"));
                const auto [got, fault] = stream_all(a, e, chunk);
                EXPECT_EQ(fault.message, want.message);
                EXPECT_EQ(fault.kind, want.kind);
                if (!want) {
                    EXPECT_EQ(got, whole);
                }
            }
        }
    }
}

// Members larger than one piece, read on several threads at once from the
// same archive.
TEST(Archive, ThreadsReadMembersAtOnce)
{
    container c;
    for (int k = 0; k < 8; k++)
        c.root.push_back(file("m" + std::to_string(k), text_bytes(700000 + size_t(k), u32(k)), k % 2 == 0));
    const bytes b = c.build();
    memory_random_source src(b.data(), b.size());
    archive a;
    ASSERT_FALSE(a.open(src));
    // Reading changes nothing in the archive: the threads share it as const.
    const archive &shared = a;
    std::vector<int> good(8, 0);
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++)
                for (int k = t; k < 8; k += 4) {
                    bytes out;
                    if (!shared.read(*shared.find("m" + std::to_string(k)), out) &&
                        out == text_bytes(700000 + size_t(k), u32(k)))
                        good[size_t(k)]++;
                }
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(good, std::vector<int>(8, 3));
}

} // namespace

namespace {

// The same archive from a file as from memory, read by several threads at once.
TEST(Archive, AFileReadsAsMemoryDoes)
{
    const bytes b = read_file(SAMPLE_PATH);
    memory_random_source mem(b.data(), b.size());
    std::FILE *fp = std::fopen(SAMPLE_PATH, "rb");
    ASSERT_NE(fp, nullptr);
    result<std::unique_ptr<stdio_random_source>> opened = stdio_random_source::open(fp, SAMPLE_PATH);
    ASSERT_TRUE(opened) << opened.fault().message;
    stdio_random_source &file = **opened;
    EXPECT_EQ(file.size(), b.size());
    archive from_memory;
    archive from_file;
    ASSERT_FALSE(from_memory.open(mem));
    ASSERT_FALSE(from_file.open(file));
    ASSERT_EQ(from_file.entries().size(), from_memory.entries().size());
    std::vector<std::thread> threads;
    std::vector<int> same(from_file.entries().size(), 0);
    threads.reserve(3);
    for (int t = 0; t < 3; t++)
        threads.emplace_back([&] {
            for (size_t i = 0; i < from_file.entries().size(); i++) {
                if (from_file.entries()[i].is_dir)
                    continue;
                bytes x;
                bytes y;
                if (!from_file.read(from_file.entries()[i], x) &&
                    !from_memory.read(from_memory.entries()[i], y) && x == y && !x.empty())
                    same[i]++;
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < same.size(); i++)
        EXPECT_EQ(same[i], from_file.entries()[i].is_dir ? 0 : 3) << from_file.path(from_file.entries()[i]);
    EXPECT_FALSE(from_file.check());
    std::fclose(fp);
}

} // namespace

// Entries are values a caller can keep or mix up: one from a deeper archive,
// or one forged, must neither reach outside this archive's tables nor climb
// its parents for ever.
TEST(Archive, EntriesThatAreNotItsOwnAreRefused)
{
    container deep;
    deep.root.push_back(dir("a", {dir("b", {dir("c", {file("deep.txt", "deep")})})}));
    for (int i = 0; i < 40; i++)
        deep.root.push_back(file("padding-name-" + std::to_string(i), "x"));
    const bytes deep_bytes = deep.build();
    memory_random_source deep_src(deep_bytes.data(), deep_bytes.size());
    archive other;
    ASSERT_FALSE(other.open(deep_src));
    ASSERT_NE(other.find("a/b/c/deep.txt"), nullptr);

    container small;
    small.root.push_back(file("one", "1"));
    const bytes small_bytes = small.build();
    memory_random_source small_src(small_bytes.data(), small_bytes.size());
    archive a;
    ASSERT_FALSE(a.open(small_src));

    archive_entry looping; // its own parent, at a depth that says otherwise
    looping.parent = 0;
    looping.depth = 2;
    archive_entry far_name = a.entries()[0];
    far_name.name_offset = 0xFFFF;
    archive_entry no_depth = a.entries()[0];
    no_depth.depth = 0;
    const std::vector<std::pair<const char *, archive_entry>> cases = {
        {"deep member of another archive", *other.find("a/b/c/deep.txt")},
        {"late member of another archive", other.entries().back()},
        {"its own parent", looping},
        {"name past the string table", far_name},
        {"depth 0", no_depth},
    };
    for (const auto &[label, e] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(a.name(e), "");
        EXPECT_EQ(a.path(e), "");
        bytes out;
        const error err = a.read(e, out);
        EXPECT_EQ(err.kind, error_kind::usage);
        EXPECT_EQ(err.message, "Not an entry of this archive");
        archive never_opened;
        EXPECT_EQ(never_opened.read(e, out).kind, error_kind::usage);
        EXPECT_EQ(never_opened.path(e), "");
    }
    // A copy of its own entry is still its own.
    const archive_entry copy = a.entries()[0];
    bytes out;
    ASSERT_FALSE(a.read(copy, out));
    EXPECT_EQ(out, to_bytes("1"));
    EXPECT_EQ(a.path(copy), "one");
}
