// Hostile and broken input, and faults of the machine the tool runs on: the
// tool must end cleanly (status 0 or 1, one line on standard error), never
// report success for a run that lost data, and never write outside its
// output directory.
#include "sandbox.h"
#include "scratch.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <random>

namespace {

// Every line the tool may end a failed run with, up to its variable part.
constexpr const char *known_faults[] = {
    "Cannot open ",
    "Cannot read ",
    "Unexpected end of file\n",
    "Cannot create directory ",
    "Cannot enter directory ",
    "Cannot create ",
    "Cannot write ",
    "Refusing symbolic link ",
    "Out of memory\n",
    "No U8 tag\n",
    "Archive inconsistency, no root node\n",
    "Archive inconsistency, node table overlaps member data\n",
    "Archive inconsistency, name outside string table\n",
    "Archive inconsistency, unterminated name\n",
    "Unsafe name \"",
    "Refusing header.imet at the top of the archive\n",
    "Too many nested directories\n",
    "Unknown type\n",
    "Archive inconsistency, too much padding\n",
    "No IMD5 tag\n",
    "Size mismatch\n",
    "MD5 mismatch\n",
    "Inconsistency in LZ77 encoding\n",
};

bool is_one_known_fault_line(const std::string &err)
{
    if (err.empty() || err.back() != '\n' || std::count(err.begin(), err.end(), '\n') != 1)
        return false;
    return std::any_of(std::begin(known_faults), std::end(known_faults),
                       [&](std::string_view f) { return std::string_view(err).substr(0, f.size()) == f; });
}

// A nested directory, a stored and an LZ77 member, a gap, and a member after
// the directories are left. The names are far apart, so that no single byte
// turns one into another.
container sweep_container()
{
    container c;
    entry packed = file("packed.bin", text_bytes(300, 5), true);
    packed.gap = 7;
    c.root = {dir("d", {dir("e", {file("stored.txt", "kept as it is")}), std::move(packed)}),
              file("top", "at the top")};
    return c;
}

struct sweep_oracle {
    // What a member file may hold. A list, not a std::multiset: ordering
    // vectors makes g++ 12 at -O3 warn of a memcmp bound that cannot occur.
    std::vector<bytes> payloads;
};

// Checks one run of the sweep; `complete` says whether the input was the whole,
// unaltered container.
void check_run(const sandbox &sb, const sweep_oracle &oracle, const bytes &input, const run_result &r,
               const std::string &label)
{
    ASSERT_EQ(r.signal, 0) << label;
    ASSERT_TRUE(r.status == 0 || r.status == 1) << label << ": status " << r.status << "\n" << r.err;
    if (r.status == 1) {
        EXPECT_TRUE(is_one_known_fault_line(r.err)) << label << ": " << r.err;
    } else {
        EXPECT_EQ(r.err, "") << label;
        ASSERT_GE(input.size(), 1536u) << label;
        EXPECT_EQ(sb.read("out/header.imet"), bytes(input.begin(), input.begin() + 1536)) << label;
        // Every member the tool wrote holds a payload whose digest it checked.
        for (const auto &e : fs::recursive_directory_iterator(sb.work() / "out")) {
            if (e.is_regular_file() && e.path().filename() != "header.imet") {
                EXPECT_EQ(std::count(oracle.payloads.begin(), oracle.payloads.end(), read_file(e.path())), 1)
                    << label << ": " << e.path();
            }
        }
    }
    // Nothing outside the output directory, and no link anywhere: the tool makes none.
    for (const auto &e : fs::recursive_directory_iterator(sb.work())) {
        const std::string rel = fs::relative(e.path(), sb.work()).generic_string();
        EXPECT_TRUE(rel == "x.bin" || rel == "out" || rel.rfind("out/", 0) == 0) << label << ": " << rel;
        EXPECT_FALSE(e.is_symlink()) << label << ": " << rel;
    }
    EXPECT_TRUE(fs::is_empty(sb.outside())) << label;
    // Nor beside the work directory, where "../" from the output directory's parent leads.
    for (const auto &e : fs::directory_iterator(sb.work().parent_path())) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "work" || name == "outside" || name == "stdout" || name == "stderr")
            << label << ": " << name;
    }
}

sweep_oracle oracle_for(container c)
{
    sweep_oracle o;
    o.payloads = {c.at("d/e/stored.txt").payload, c.at("d/packed.bin").payload, c.at("top").payload};
    return o;
}

TEST(Sweep, EveryPrefixEndsCleanlyAndOnlyTheWholeFileSucceeds)
{
    const container c = sweep_container();
    const bytes full = c.build();
    const sweep_oracle oracle = oracle_for(c);
    sandbox sb;
    for (size_t length = 0; length <= full.size(); length++) {
        const bytes input(full.begin(), full.begin() + std::ptrdiff_t(length));
        sb.write("x.bin", input);
        const run_result r = sb.run({"x.bin", "out"});
        const std::string label = "prefix of " + std::to_string(length) + " bytes";
        check_run(sb, oracle, input, r, label);
        EXPECT_EQ(r.status == 0, length == full.size()) << label << ": " << r.err;
        if (length == full.size()) {
            EXPECT_EQ(sb.tree(),
                      (std::vector<std::string>{"out/", "out/d/", "out/d/e/", "out/d/e/stored.txt",
                                                "out/d/packed.bin", "out/header.imet", "out/top", "x.bin"}));
        }
        if (::testing::Test::HasFailure())
            break; // one broken length tells the story; thousands more would bury it
        fs::remove_all(sb.work() / "out");
    }
}

TEST(Sweep, SingleByteCorruptionsEndCleanly)
{
    const container c = sweep_container();
    const bytes full = c.build();
    const sweep_oracle oracle = oracle_for(c);
    // Mostly inside the archive: the header block is copied without a look.
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<size_t> in_archive(1536, full.size() - 1);
    std::uniform_int_distribution<size_t> anywhere(0, full.size() - 1);
    std::uniform_int_distribution<int> flip(1, 255);
    sandbox sb;
    int successes = 0;
    for (int k = 0; k < 320; k++) {
        const size_t at = k % 16 == 0 ? anywhere(rng) : in_archive(rng);
        bytes input = full;
        input[at] = u8(input[at] ^ flip(rng));
        sb.write("x.bin", input);
        const run_result r = sb.run({"x.bin", "out"});
        const std::string label = "byte " + std::to_string(at) + " set to " + std::to_string(input[at]);
        check_run(sb, oracle, input, r, label);
        successes += r.status == 0 ? 1 : 0;
        if (::testing::Test::HasFailure())
            break;
        fs::remove_all(sb.work() / "out");
    }
    // Most single-byte changes inside the archive are caught; a sweep where
    // all of them pass has not reached the checks at all.
    EXPECT_LT(successes, 160);
}

// The address-space limit the hostile-size runs get. A sanitized tool reserves
// terabytes of shadow memory, so it gets its allocator's own cap instead.
// Windows has no such limit for a process to set: the runs there take what
// they would, and must still end in their faults.
#ifndef _WIN32
void limit_memory()
{
    if (tool_is_sanitized) {
        std::string opts = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        opts += ":max_allocation_size_mb=256:allocator_may_return_null=1";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
        return;
    }
    const rlimit limit{256ul << 20, 256ul << 20};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(124);
}
#endif

TEST(HostileSizes, HugeCountsAndSizesOnASmallFileEndInTheirFault)
{
    struct size_case {
        const char *label;
        void (*spoil)(container &);
        const char *err;
    };
    const size_case cases[] = {
        {"root count 0xFFFFFFFF", [](container &c) { c.root_count = 0xFFFFFFFF; },
         "Archive inconsistency, node table overlaps member data\n"},
        // The largest count whose node table fits below the largest data offset.
        {"node table of 4 GiB",
         [](container &c) {
             c.root_count = (0xFFFFFFFFu - 32) / 12;
             c.data_offset = 0xFFFFFFFF;
         },
         "Unexpected end of file\n"},
        {"data offset 0xFFFFFFFF", [](container &c) { c.data_offset = 0xFFFFFFFF; },
         "Unexpected end of file\n"},
        {"member size 0xFFFFFFF0", [](container &c) { c.at("d/a.bin").size = 0xFFFFFFF0; },
         "Unexpected end of file\n"},
        {"member size 0xFFFFFFFF", [](container &c) { c.at("d/a.bin").size = 0xFFFFFFFF; },
         "Unexpected end of file\n"},
    };
    for (const auto &tc : cases) {
        sandbox sb;
        container c;
        c.root = {dir("d", {file("a.bin", "a small member")})};
        tc.spoil(c);
        const bytes input = c.build();
        ASSERT_LT(input.size(), 1536u + 200) << tc.label;
        sb.write("x.bin", input);
        run_options limited;
#ifndef _WIN32
        limited.in_child = limit_memory;
#endif
        const run_result r = sb.run({"x.bin", "out"}, limited);
        EXPECT_EQ(r.signal, 0) << tc.label;
        EXPECT_EQ(r.status, 1) << tc.label;
        EXPECT_EQ(r.err, tc.err) << tc.label;
        EXPECT_FALSE(sb.exists("out/d/a.bin")) << tc.label;
        // Natively only: see tool_peak_is_its_own.
        if (tool_peak_is_its_own()) {
            EXPECT_LT(r.max_rss_kib, 16 * 1024) << tc.label;
        }
    }
}

// A member too large for the file size limit, with the signal at its default
// action as a shell leaves it: the run fails with its message, leaves nothing
// partial, and an older copy of the member stays whole; files finished
// before it stay.
TEST(WriteFaults, FileSizeLimitFailsTheMemberAndLeavesNothingPartial)
{
    SKIP_ON_WINDOWS("Windows has no limit on a file's size");
#ifndef _WIN32
    for (const bool compress : {false, true}) {
        for (const bool older_copy : {false, true}) {
            const std::string label =
                std::string(compress ? "LZ77" : "stored") + (older_copy ? ", over an older copy" : "");
            sandbox sb;
            container c;
            c.root = {file("first", "written whole"), dir("d", {file("big", text_bytes(20000, 3), compress)}),
                      file("after", "never reached")};
            sb.write("x.bin", c.build());
            const bytes older = text_bytes(15000, 4);
            if (older_copy)
                sb.write("out/d/big", older);
            run_options limited;
            limited.in_child = [] {
                std::signal(SIGXFSZ, SIG_DFL);
                const rlimit limit{8192, 8192};
                if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    _exit(124);
            };
            const run_result r = sb.run({"x.bin", "out"}, limited);
            EXPECT_EQ(r.signal, 0) << label;
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_EQ(r.err, "Cannot write big: File too large\n") << label;
            EXPECT_EQ(sb.read("out/first"), to_bytes("written whole")) << label;
            EXPECT_EQ(sb.read("out/header.imet"), c.header) << label;
            if (older_copy)
                EXPECT_EQ(sb.read("out/d/big"), older) << label;
            else
                EXPECT_FALSE(sb.exists("out/d/big")) << label;
            EXPECT_EQ(sb.tree().size(), older_copy ? 6u : 5u) << label; // nothing hidden beside them
            EXPECT_FALSE(sb.exists("out/after")) << label;
        }
    }
#endif
}

TEST(WriteFaults, ListingThatCannotBeWrittenIsNoSuccess)
{
    SKIP_ON_WINDOWS("Windows has no device that is always full");
    sandbox sb;
    sb.write("x.bin", container::small_tree().build());
    run_options full;
    full.in_child = stdout_to_full_device;
    const run_result r = sb.run({"x.bin", "out"}, full);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write standard output: No space left on device\n");
}

TEST(ReadFaults, InputThatCannotBeReadIsReported)
{
    sandbox sb;
    fs::create_directories(sb.work() / "in.bin");
    const run_result r = sb.run({"in.bin", "out"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    // Windows opens no directory as a stream: the open fails, not the read.
    EXPECT_EQ(r.err, std::string(on_windows ? "Cannot open" : "Cannot read") + " in.bin: Is a directory\n");
    EXPECT_FALSE(sb.exists("out/header.imet"));
}

} // namespace

namespace {

// Names come from the archive and may hold any byte but NUL; a fault that
// quotes one must still be a single line, and must not drive the terminal.
TEST(FaultLines, ControlCharactersInNamesAreShownAsQuestionMarks)
{
    struct name_case {
        const char *name;
        bool planted_link; // a link of that name waits in the output directory
        const char *err;
    };
    const name_case cases[] = {
        {"a\nb/c", false, "Unsafe name \"a?b/c\"\n"},
        {"\x1b]0;title\x07/", false, "Unsafe name \"?]0;title?/\"\n"},
        {"/\x7f\t", false, "Unsafe name \"/??\"\n"},
        {"l\ni\rnk", true, "Refusing symbolic link l?i?nk\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.err);
        if (tc.planted_link && on_windows)
            continue; // Wine cannot make a symbolic link
        sandbox sb;
        container c;
        c.root = {file("a", "a"), file(tc.name, "b")};
        sb.write("x.bin", c.build());
        if (tc.planted_link) {
            fs::create_directories(sb.work() / "out");
            fs::create_symlink(sb.outside() / "victim", sb.work() / "out" / tc.name);
        }
        const run_result r = sb.run({"x.bin", "out"});
        EXPECT_EQ(r.status, 1) << tc.err;
        EXPECT_EQ(r.err, tc.err);
        EXPECT_FALSE(fs::exists(sb.outside() / "victim")) << tc.err;
    }
}

} // namespace
