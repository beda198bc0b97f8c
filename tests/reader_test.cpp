// The streaming reader as a library call: what it reports and delivers, in
// which order, and that every fault it returns is the line unwrap-bundle
// prints for the same bytes.
#include "param_names.h"
#include "sandbox.h"

#include <bundle/reader.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Writes down every call, and keeps each member's bytes by path.
struct recorder : reader_events, member_sink {
    // One line for each call except write, whose number depends on how the reader cuts a member;
    // pieces counts those instead, so a test can compare the log exactly.
    std::vector<std::string> log;
    std::map<std::string, bytes> files;
    bytes header_block;
    // Set by member() and used by begin() and write(), since write() is given bytes and no member
    // to say whose they are.
    std::string current;
    // Makes member() answer null, so the reader has no sink for any member.
    bool skip_members = false;
    // What every commit() returns; left as it is made, it is no fault and the walk goes on.
    error commit_fault;
    // The last stored piece of a member read in pieces, and its bytes as they
    // were given: they must not change until the next call returns.
    const u8 *held = nullptr;
    bytes held_copy;
    size_t pieces = 0;
    // Once set it stays set for the life of the recorder, so one look after the walk covers every
    // piece.
    bool held_changed = false;

    // Compares the held piece with its copy, then lets go of it, so that each piece is looked at
    // once and no old pointer is read later. It has to run first in write, commit and abort: that
    // is the last moment at which the bytes must still be as they were given.
    void check_held()
    {
        if (held != nullptr && !std::equal(held_copy.begin(), held_copy.end(), held))
            held_changed = true;
        held = nullptr;
    }

    // Copies the block instead of keeping the pointer, so that it can be compared after the walk
    // is over.
    error header(const u8 *block) override
    {
        header_block.assign(block, block + header_block_size);
        log.push_back("header");
        return {};
    }
    error archive(u32 entries) override
    {
        log.push_back("archive " + std::to_string(entries));
        return {};
    }
    error enter_dir(std::string_view name, std::string_view path, int depth) override
    {
        log.push_back("enter " + std::string(name) + " " + std::string(path) + " " + std::to_string(depth));
        return {};
    }
    error leave_dir(int depth) override
    {
        log.push_back("leave " + std::to_string(depth));
        return {};
    }
    // The recorder is its own sink, so events and member calls fall into one log and their order
    // relative to each other can be checked.
    member_sink *member(const member_info &m) override
    {
        log.push_back("member " + std::string(m.path) + " " + std::to_string(m.depth) + " " +
                      std::to_string(m.size));
        current = std::string(m.path);
        return skip_members ? nullptr : this;
    }
    void listed(const member_info &m) override { log.push_back("listed " + std::string(m.name)); }
    // Clearing makes the entry in files even for a member that gets no write, so an empty member
    // is still found there, and files stays empty only if no member was begun.
    void begin(const member_info &m) override
    {
        log.push_back(std::string("begin ") + (m.compressed ? "lz77" : "stored") +
                      (m.read_whole ? " whole" : ""));
        files[current].clear();
        pieces = 0;
        stored_in_pieces = !m.compressed && !m.read_whole;
    }
    void write(const u8 *p, size_t n) override
    {
        // Before held and held_copy are overwritten below, or the previous piece would never be
        // compared.
        check_held();
        files[current].insert(files[current].end(), p, p + n);
        pieces++;
        // Only stored members in pieces are held to the rule that their bytes stay put; for
        // compressed members and those read whole nothing is remembered, and check_held finds
        // null.
        if (stored_in_pieces) {
            held = p;
            held_copy.assign(p, p + n);
        }
    }
    error commit(const member_info &m, u64 expanded) override
    {
        check_held();
        log.push_back("commit " + std::string(m.name) + " " + std::to_string(expanded));
        return commit_fault;
    }
    void abort() override
    {
        check_held();
        log.push_back("abort");
    }

    // Worked out in begin() for the member at hand, because write() cannot tell by itself how the
    // member is being read.
    bool stored_in_pieces = false;
};

// The walk is over when this returns, so a temporary straight from build() may be passed.
error read_bytes(const bytes &b, recorder &r)
{
    memory_source src(b.data(), b.size());
    return read_container(src, r);
}

TEST(Reader, ReportsTheSampleInArchiveOrderAndDeliversEveryMember)
{
    const container c = container::sample();
    const bytes b = c.build();
    recorder r;
    const error err = read_bytes(b, r);
    ASSERT_FALSE(err) << err.message;
    EXPECT_EQ(r.header_block, c.header);
    // The archive counts 7 entries, four files and three directories, without the root. A member
    // line gives the size as it lies in the archive and a commit line the size delivered:
    // table.bin is 544 with its 32 bytes of wrapper and 512 without, story.txt 2948 compressed and
    // 6000 expanded. leave carries the same depth as the enter it closes, so data/empty gives
    // "enter ... 2" and "leave 2" with nothing between.
    const std::vector<std::string> expected = {
        "header",
        "archive 7",
        "member readme.txt 1 " + std::to_string(wrap_member(c.root[0]).size()),
        "listed readme.txt",
        "begin stored whole",
        "commit readme.txt " + std::to_string(c.root[0].payload.size()),
        "enter data data 1",
        "member data/table.bin 2 544",
        "listed table.bin",
        "begin stored whole",
        "commit table.bin 512",
        "enter text data/text 2",
        "member data/text/story.txt 3 2948",
        "listed story.txt",
        "begin lz77 whole",
        "commit story.txt 6000",
        "leave 2",
        "enter empty data/empty 2",
        "leave 2",
        "leave 1",
        "member logo.bin 1 220",
        "listed logo.bin",
        "begin lz77 whole",
        "commit logo.bin 1500",
    };
    EXPECT_EQ(r.log, expected);
    EXPECT_EQ(r.files["readme.txt"], c.root[0].payload);
    EXPECT_EQ(r.files["data/table.bin"], noise_bytes(512, 7));
    EXPECT_EQ(r.files["data/text/story.txt"], text_bytes(6000, 11));
    EXPECT_EQ(r.files["logo.bin"], bytes(1500, 0x5A));
}

// Members just above the size read whole arrive in pieces, and only then are
// they listed; a stored one's pieces stay put until the next call, so that a
// sink may write them on another thread.
TEST(Reader, LargeMembersArriveInPiecesAndAreListedAfterTheirLastByte)
{
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress ? "lz77" : "stored");
        container c;
        // The member itself is the wrapper (and tag) longer than its bytes.
        const size_t n = compress ? 3 * read_whole_most : 3 * read_whole_most + 5;
        // The text has to stay longer than read_whole_most after compression too; otherwise it
        // would be read whole, and the log would say "begin lz77 whole" with the listing ahead of
        // it.
        const bytes data = compress ? text_bytes(n, 3) : noise_bytes(n, 3);
        c.root.push_back(file("big.bin", data, compress));
        recorder r;
        const error err = read_bytes(c.build(), r);
        ASSERT_FALSE(err) << err.message;
        EXPECT_EQ(r.files["big.bin"], data);
        EXPECT_GT(r.pieces, 1U);
        EXPECT_FALSE(r.held_changed);
        // Writes are not logged, so begin, listed and commit stand side by side here, although all
        // the pieces came between begin and listed.
        const std::vector<std::string> tail(r.log.end() - 3, r.log.end());
        EXPECT_EQ(tail, (std::vector<std::string>{compress ? "begin lz77" : "begin stored", "listed big.bin",
                                                  "commit big.bin " + std::to_string(n)}));
    }
}

// The largest member read whole, and one byte more.
TEST(Reader, TheMemberReadWholeEndsAtItsLimit)
{
    for (const size_t size : {read_whole_most, read_whole_most + 1}) {
        SCOPED_TRACE("a member of " + std::to_string(size) + " bytes");
        container c;
        c.root.push_back(file("m.bin", noise_bytes(size - imd5_wrapper_size, 9)));
        recorder r;
        ASSERT_FALSE(read_bytes(c.build(), r));
        const bool whole = size <= read_whole_most;
        EXPECT_EQ(r.log[3], whole ? "listed m.bin" : "begin stored") << size;
    }
}

// The reader's faults, each checked against the tool on the same bytes: the
// message is the tool's line, and what was begun for the member at fault is
// aborted, never committed.
struct fault_case {
    const char *label;
    // Without the line feed, which the tool adds when it prints the message.
    const char *message;
    // Changes the container's description before it is built, so the rest of the archive is laid
    // out around the change.
    std::function<void(container &)> spoil;
    // Works on the finished bytes, for inputs that end too early; null when the case needs no cut.
    std::function<bytes(bytes)> cut = nullptr;
};

void PrintTo(const fault_case &f, std::ostream *os) { *os << f.label; }

class ReaderFaults : public ::testing::TestWithParam<fault_case> {};

TEST_P(ReaderFaults, AreTheToolsLinesAndAbortWhatWasBegun)
{
    const fault_case &tc = GetParam();
    container c = container::sample();
    tc.spoil(c);
    bytes b = c.build();
    if (tc.cut)
        b = tc.cut(b);
    recorder r;
    const error err = read_bytes(b, r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.kind, error_kind::format);
    EXPECT_EQ(err.message, tc.message);

    sandbox sb;
    // The tool gets the very bytes the library was given, so a message changed on one side only
    // fails here.
    sb.write("in.bin", b);
    const run_result tool = sb.run({"in.bin", "out"});
    EXPECT_EQ(tool.status, 1);
    EXPECT_EQ(err.message + "\n", tool.err);

    // Each begin is followed by its commit or abort, and the last by abort
    // when the fault came after it.
    int open = 0;
    // open goes up at a begin and down at a commit or abort, so it may only be 0 or 1. rfind with
    // position 0 matches at the start of the line alone, so "begin" inside a member's name does
    // not count.
    for (const std::string &line : r.log) {
        if (line.rfind("begin", 0) == 0)
            open++;
        if (line.rfind("commit", 0) == 0 || line == "abort")
            open--;
        EXPECT_GE(open, 0);
        EXPECT_LE(open, 1);
    }
    EXPECT_EQ(open, 0);
}

// n must not exceed b.size(), or the subtraction wraps round to a huge size. To keep a fixed start
// instead, pass the rest as n: b.size() - 100 leaves the first 100 bytes.
bytes without_last(bytes b, size_t n)
{
    b.resize(b.size() - n);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderFaults,
    ::testing::Values(
        fault_case{"no_u8_tag", "No U8 tag", [](container &c) { c.u8_tag = 0; }},
        fault_case{"no_root", "Archive inconsistency, no root node", [](container &c) { c.root_count = 0; }},
        fault_case{"overlap", "Archive inconsistency, node table overlaps member data",
                   [](container &c) { c.data_offset = 40; }},
        fault_case{"name_outside", "Archive inconsistency, name outside string table",
                   [](container &c) { c.at("logo.bin").name_offset = 0xFFF0; }},
        fault_case{"unsafe_name", "Unsafe name \"..\"", [](container &c) { c.at("data/empty").name = ".."; }},
        fault_case{"header_at_top", "Refusing header.imet at the top of the archive",
                   [](container &c) { c.at("logo.bin").name = "header.imet"; }},
        fault_case{"unknown_type", "Unknown type", [](container &c) { c.at("data/table.bin").type = 7; }},
        fault_case{"padding", "Archive inconsistency, too much padding",
                   [](container &c) { c.at("logo.bin").gap = max_gap + 1; }},
        fault_case{"imd5_tag", "No IMD5 tag", [](container &c) { c.at("data/table.bin").imd5_tag = 0; }},
        fault_case{"size", "Size mismatch", [](container &c) { c.at("data/table.bin").size_field = 1; }},
        fault_case{"md5", "MD5 mismatch", [](container &c) { c.at("data/text/story.txt").spoil_md5 = true; }},
        fault_case{"md5_in_pieces", "MD5 mismatch",
                   [](container &c) {
                       c.at("readme.txt").payload = noise_bytes(2 * read_whole_most, 4);
                       c.at("readme.txt").spoil_md5 = true;
                   }},
        fault_case{"lz77_reference", "Inconsistency in LZ77 encoding",
                   [](container &c) {
                       c.at("logo.bin").lz77_raw = bytes{0x80, 0x00, 0x00};
                   }},
        fault_case{"cut_in_member", "Unexpected end of file", [](container &) {},
                   [](bytes b) { return without_last(std::move(b), 10); }},
        fault_case{"cut_in_header", "Unexpected end of file", [](container &) {},
                   [](const bytes &b) { return without_last(b, b.size() - 100); }},
        fault_case{"cut_in_big_member", "Unexpected end of file",
                   [](container &c) { c.at("logo.bin").payload = text_bytes(2 * read_whole_most, 2); },
                   [](bytes b) { return without_last(std::move(b), 1); }}),
    row_label<ReaderFaults::ParamType>);

TEST(Reader, NestingDeeperThanTheLimitIsRefusedAtTheDirectoryTooMany)
{
    container c;
    entry leaf = file("f", "x");
    // Built from the inside out: each round wraps what there is in one more directory, so the
    // highest number is the innermost and d1 ends up at the top.
    for (int d = max_open_dirs + 1; d >= 1; d--)
        leaf = dir("d" + std::to_string(d), {std::move(leaf)});
    c.root.push_back(std::move(leaf));
    recorder r;
    const error err = read_bytes(c.build(), r);
    EXPECT_EQ(err.message, "Too many nested directories");
    // The directory too many is refused before enter_dir is called for it, and no leave lines
    // follow a fault, so the log stops at the last directory that was accepted.
    EXPECT_EQ(r.log.back(), "enter d15 d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15 15");
}

// A member given no sink is still read and checked through.
TEST(Reader, MembersWithoutASinkAreCheckedAll)
{
    container c = container::sample();
    recorder r;
    r.skip_members = true;
    ASSERT_FALSE(read_bytes(c.build(), r));
    // begin() would have made an entry, so an empty map shows that the sink was left alone
    // altogether.
    EXPECT_TRUE(r.files.empty());
    // The same container, now with a bad stream in one member: the fault must come up although
    // nobody takes the bytes.
    c.at("data/text/story.txt").lz77_raw = bytes{0x80, 0x00, 0x00};
    EXPECT_EQ(read_bytes(c.build(), r).message, "Inconsistency in LZ77 encoding");
}

// A fault of the caller's own ends the walk with that fault, unchanged.
TEST(Reader, TheSinksFaultEndsTheWalk)
{
    recorder r;
    r.commit_fault = error(error_kind::write, "Cannot write readme.txt: No space left on device", 28);
    const error err = read_bytes(container::sample().build(), r);
    EXPECT_EQ(err.kind, error_kind::write);
    EXPECT_EQ(err.message, r.commit_fault.message);
    EXPECT_EQ(err.code, 28);
    // The first member's commit is the last call: after a fault from commit there is no abort for
    // that member and no event for the next.
    EXPECT_EQ(r.log.back(),
              "commit readme.txt " + std::to_string(container::sample().root[0].payload.size()));
}

// A source that cannot be read past some byte: its fault, not the end of
// the input, is what the reader returns.
TEST(Reader, ASourcesReadFaultIsReturnedAsItStands)
{
    struct failing : source {
        bytes data;
        size_t at = 0, fail_at = 0;
        result<size_t> read(u8 *dst, size_t n) override
        {
            const size_t k = std::min(n, fail_at - at);
            std::copy_n(data.begin() + std::ptrdiff_t(at), k, dst);
            at += k;
            if (k < n)
                return error(error_kind::read, "Cannot read in.bin: Input/output error", 5);
            return k;
        }
    } src;
    src.data = container::sample().build();
    for (const size_t fail_at : {size_t{0}, size_t{1600}, src.data.size() - 1}) {
        SCOPED_TRACE("failing at byte " + std::to_string(fail_at));
        src.at = 0;
        src.fail_at = fail_at;
        recorder r;
        const error err = read_container(src, r);
        EXPECT_EQ(err.kind, error_kind::read) << fail_at;
        EXPECT_EQ(err.message, "Cannot read in.bin: Input/output error");
    }
}

} // namespace

// Whatever the number of threads, the events and the sinks' calls are those
// of one thread, for an input cut short inside a member read ahead too: one
// thread hears of the member (member(), and begin, writes and abort once its
// first piece is in) before its bytes run out.
TEST(Reader, AnInputCutInsideAMemberReadAheadGivesTheEventsOfOneThread)
{
    container c;
    c.root = {file("a", noise_bytes(size_t{300} << 10, 1)),
              dir("d", {file("b", text_bytes(size_t{600} << 10, 2), true)}),
              file("e", noise_bytes(700000, 3))};
    const bytes whole = c.build();
    const struct {
        const char *label;
        size_t cut_from_end; // bytes cut from the end
    } cases[] = {
        {"inside e's first piece", 700000 - 1000},
        {"inside e's second piece", 300000},
        {"e's last byte", 1},
    };
    for (const auto &tc : cases) {
        const bytes cut(whole.begin(), whole.end() - std::ptrdiff_t(tc.cut_from_end));
        std::vector<std::string> one_log;
        for (const unsigned threads : {1U, 2U, 8U}) {
            SCOPED_TRACE(std::string(tc.label) + ", " + std::to_string(threads) + " threads");
            recorder r;
            memory_source src(cut.data(), cut.size());
            read_options options;
            options.threads = threads;
            const error err = read_container(src, r, options);
            EXPECT_EQ(err.message, "Unexpected end of file");
            if (threads == 1)
                one_log = r.log;
            else
                EXPECT_EQ(r.log, one_log);
        }
    }
}
