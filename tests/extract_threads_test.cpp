// unwrap-bundle with threads beside the reader (BUNDLE_NUM_THREADS) gives the
// run of one thread exactly: the same listing, fault line, status and tree,
// for every broken and hostile container and for thousands of random ones,
// sound and spoiled. A fault in a member leaves nothing of it or of the
// members after it on disk, as a stop signal at any moment does; and memory
// stays bounded whatever the members' sizes.
#include "param_names.h"
#include "sandbox.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef MAKE_FIXTURES_BIN
#error "MAKE_FIXTURES_BIN must name the fixtures' writer"
#endif

namespace {

// Sanitized or emulated, a run takes many times as long: fewer random
// containers make the same point there.
bool slow_tool() { return tool_is_sanitized || tool_is_emulated() || TOOL_UNDER_TSAN != 0; }

const unsigned thread_counts[] = {1, 2, 8};

// What a run leaves: what it printed, how it ended, and every path of the
// output directory with its contents ("" for a directory).
struct outcome {
    run_result r;
    std::map<std::string, bytes> tree;
};

// BUNDLE_NUM_THREADS as a child started meanwhile inherits it at exec; the
// test's own setting, if any, comes back after.
class threads_set {
  public:
    explicit threads_set(unsigned threads)
    {
        if (const char *was = std::getenv(name))
            was_ = was;
        setenv(name, std::to_string(threads).c_str(), 1);
    }
    ~threads_set()
    {
        if (was_)
            setenv(name, was_->c_str(), 1);
        else
            unsetenv(name);
    }
    threads_set(const threads_set &) = delete;
    threads_set &operator=(const threads_set &) = delete;

  private:
    static constexpr const char *name = "BUNDLE_NUM_THREADS";
    std::optional<std::string> was_;
};

// input extracted afresh into out, on this many threads.
run_result run_on(const sandbox &sb, const std::string &input, unsigned threads,
                  const run_options &options = {})
{
    fs::remove_all(sb.work() / "out");
    const threads_set set(threads);
    return sb.run({input, "out"}, options);
}

// Every path of out/ with its contents.
std::map<std::string, bytes> tree_of(const sandbox &sb)
{
    std::map<std::string, bytes> tree;
    if (fs::exists(sb.work() / "out"))
        for (const auto &e : fs::recursive_directory_iterator(sb.work() / "out")) {
            const std::string rel = fs::relative(e.path(), sb.work() / "out").string();
            tree[rel] = e.is_regular_file() && !e.is_symlink() ? read_file(e.path()) : bytes{};
        }
    return tree;
}

outcome extract(const sandbox &sb, const std::string &input, unsigned threads,
                const run_options &options = {})
{
    outcome o;
    o.r = run_on(sb, input, threads, options);
    o.tree = tree_of(sb);
    return o;
}

// A run on a number of threads, however its output directory is made.
using run_with = std::function<outcome(unsigned threads)>;

// The run at each count of threads against the run of one; it returns the
// one's.
outcome expect_runs_agree(const run_with &run, const std::string &label)
{
    outcome one = run(1);
    for (const unsigned threads : thread_counts) {
        if (threads == 1)
            continue;
        SCOPED_TRACE(label + ", " + std::to_string(threads) + " threads");
        const outcome many = run(threads);
        EXPECT_EQ(many.r.signal, one.r.signal);
        EXPECT_EQ(many.r.status, one.r.status);
        EXPECT_EQ(many.r.err, one.r.err);
        EXPECT_EQ(many.r.out, one.r.out);
        std::vector<std::string> one_paths;
        std::vector<std::string> many_paths;
        for (const auto &[path, content] : one.tree)
            one_paths.push_back(path);
        for (const auto &[path, content] : many.tree)
            many_paths.push_back(path);
        EXPECT_EQ(many_paths, one_paths);
        if (many_paths != one_paths)
            return one; // the contents' checks would only repeat it
        for (const auto &[path, content] : one.tree)
            EXPECT_TRUE(many.tree.at(path) == content) << path;
    }
    return one;
}

outcome expect_modes_agree(const sandbox &sb, const std::string &input, const std::string &label,
                           const run_options &options = {})
{
    return expect_runs_agree([&](unsigned threads) { return extract(sb, input, threads, options); }, label);
}

TEST(ThreadModes, EveryBrokenAndHostileFixtureAsOneThreadRunsIt)
{
    sandbox sb;
    const fs::path fixtures = sb.outside() / "fixtures";
    // Through the emulator, as the tool runs, on a cross build.
    std::vector<std::string> writer = tool_command();
    writer.back() = MAKE_FIXTURES_BIN;
    const run_result made = sb.run_command(writer, {fixtures.string()}, run_options{});
    ASSERT_EQ(made.status, 0) << made.err;
    size_t seen = 0;
    for (const auto &e : fs::directory_iterator(fixtures)) {
        expect_modes_agree(sb, e.path().string(), e.path().filename().string());
        seen++;
    }
    // The writer makes a few dozen; none may go missing unnoticed.
    EXPECT_GE(seen, 25u);
}

// A random tree of a few names, so that names meet (a file written again, a
// directory where a file was, a file where a directory was); members stored
// and compressed, small, middling, and now and then larger than a piece, so
// that some are read in pieces (one of exactly a piece, too).
entry random_member(std::mt19937 &rng, std::string name, unsigned &large_left)
{
    const u32 seed = u32(rng());
    const unsigned kind = rng() % 10;
    size_t size = rng() % 2000;
    if (kind >= 7)
        size = 2000 + rng() % 60000;
    if (kind == 9 && large_left > 0) {
        size = (size_t{256} << 10) + rng() % (size_t{600} << 10);
        large_left--;
    }
    const bool compress = rng() % 2 == 0;
    return file(std::move(name), rng() % 3 == 0 ? noise_bytes(size, seed) : text_bytes(size, seed), compress);
}

std::vector<entry> random_entries(std::mt19937 &rng, int depth, unsigned &large_left)
{
    static const char *const names[] = {"a", "b", "c", "d.txt", "e.bin"};
    std::vector<entry> out;
    const unsigned n = rng() % (depth == 1 ? 6 : 4);
    for (unsigned k = 0; k < n; k++) {
        std::string name = names[rng() % std::size(names)];
        if (depth < 3 && rng() % 4 == 0)
            out.push_back(dir(std::move(name), random_entries(rng, depth + 1, large_left)));
        else
            out.push_back(random_member(rng, std::move(name), large_left));
    }
    return out;
}

// Sound, or with a few bytes changed anywhere, or cut short anywhere.
bytes random_container(u32 seed)
{
    std::mt19937 rng(seed);
    container c;
    // Up to three read in pieces, so that several are read ahead at once.
    unsigned large_left = 3;
    c.root = random_entries(rng, 1, large_left);
    bytes b = c.build();
    const unsigned spoil = rng() % 10;
    if (spoil >= 3 && spoil < 8) {
        for (unsigned k = 1 + rng() % 3; k > 0; k--)
            b[rng() % b.size()] ^= u8(1 + rng() % 255);
    } else if (spoil >= 8) {
        b.resize(rng() % b.size());
    }
    return b;
}

struct shard {
    std::string label;
    u32 first_seed;
};
void PrintTo(const shard &s, std::ostream *os) { *os << s.label; }

class RandomContainers : public testing::TestWithParam<shard> {};

// Ten shards, so that ctest runs them side by side.
constexpr u32 containers_per_shard = 250;

TEST_P(RandomContainers, AsOneThreadRunsThem)
{
    const u32 count = slow_tool() ? containers_per_shard / 25 : containers_per_shard;
    sandbox sb;
    for (u32 seed = GetParam().first_seed; seed < GetParam().first_seed + count; seed++) {
        sb.write("x.bin", random_container(seed));
        expect_modes_agree(sb, "x.bin", "seed " + std::to_string(seed));
        if (HasFailure())
            return; // one seed's trace is enough to follow
    }
}

std::vector<shard> shards()
{
    std::vector<shard> out;
    for (u32 k = 0; k < 10; k++)
        out.push_back({"seeds " + std::to_string(k * containers_per_shard), k * containers_per_shard});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Shards, RandomContainers, testing::ValuesIn(shards()), row_label<shard>);

// Members before, at and after a member at fault, several of them large
// enough to be read in pieces, so that they are in flight beside it.
container with_fault_at(const std::string &name)
{
    container c;
    c.root = {file("m0.txt", text_bytes(3000, 1)), file("m1.bin", noise_bytes(size_t{300} << 10, 2)),
              dir("d", {file("m2.lz", text_bytes(size_t{700} << 10, 3), true),
                        file("m3.bin", noise_bytes(size_t{600} << 10, 4)),
                        file("m4.txt", text_bytes(5000, 5), true)}),
              file("m5.bin", noise_bytes(size_t{500} << 10, 6))};
    c.at(name).spoil_md5 = true;
    return c;
}

// Paths under out/, hidden ones included.
std::vector<std::string> paths_in(const sandbox &sb)
{
    std::vector<std::string> out;
    if (fs::exists(sb.work() / "out"))
        for (const auto &e : fs::recursive_directory_iterator(sb.work() / "out"))
            out.push_back(fs::relative(e.path(), sb.work() / "out").string());
    std::sort(out.begin(), out.end());
    return out;
}

// Many small members, more than the reader's thread makes before others
// take them over, in a few directories, now and then a larger one among
// them; names repeat, so that a file is written again and a directory comes
// where a file was. Sound, spoiled or cut short as random_container.
bytes many_small_members(u32 seed)
{
    std::mt19937 rng(seed);
    container c;
    unsigned large_left = 1;
    const auto members = [&](unsigned n) {
        std::vector<entry> out;
        for (unsigned k = 0; k < n; k++) {
            std::string name = rng() % 16 == 0 ? "m" + std::to_string(rng() % 8) : "m" + std::to_string(k);
            if (rng() % 24 == 0)
                out.push_back(dir(std::move(name), {file("in", text_bytes(rng() % 900, u32(rng())))}));
            else if (rng() % 32 == 0)
                out.push_back(random_member(rng, std::move(name), large_left));
            else
                out.push_back(file(std::move(name), text_bytes(rng() % 1500, u32(rng())), rng() % 2 == 0));
        }
        return out;
    };
    c.root = members(40 + rng() % 40);
    for (unsigned d = rng() % 3; d > 0; d--)
        c.root.push_back(dir("d" + std::to_string(d), members(20 + rng() % 60)));
    bytes b = c.build();
    const unsigned spoil = rng() % 10;
    if (spoil >= 3 && spoil < 8) {
        for (unsigned k = 1 + rng() % 3; k > 0; k--)
            b[header_block_size + rng() % (b.size() - header_block_size)] ^= u8(1 + rng() % 255);
    } else if (spoil >= 8) {
        b.resize(rng() % b.size());
    }
    return b;
}

class ManySmallMembers : public testing::TestWithParam<shard> {};

TEST_P(ManySmallMembers, AsOneThreadRunsThem)
{
    const u32 count = slow_tool() ? 4 : 40;
    sandbox sb;
    for (u32 seed = GetParam().first_seed; seed < GetParam().first_seed + count; seed++) {
        sb.write("x.bin", many_small_members(seed));
        expect_modes_agree(sb, "x.bin", "seed " + std::to_string(seed));
        if (HasFailure())
            return;
    }
}

std::vector<shard> small_shards()
{
    std::vector<shard> out;
    for (u32 k = 0; k < 5; k++)
        out.push_back({"seeds " + std::to_string(k * 40), k * 40});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Shards, ManySmallMembers, testing::ValuesIn(small_shards()), row_label<shard>);

// What stands in the output directory before the run refuses a member that
// is put in place by another thread, with others made after it: the fault
// comes in its place, and nothing after it is put in place or listed, as one
// thread leaves it.
TEST(FaultInFlight, AMemberThatCannotTakeItsNameAmongManyInFlight)
{
    container c;
    for (int k = 0; k < 200; k++)
        c.root.push_back(file("m" + std::to_string(k), text_bytes(600 + k, u32(k)), k % 3 == 0));
    c.root.push_back(dir("d", {file("after", "made after the fault")}));
    const struct {
        const char *label;
        void (*prepare)(const fs::path &out);
        const char *err;
    } cases[] = {
        {"a directory under the name", [](const fs::path &out) { fs::create_directories(out / "m150"); },
         "Cannot create m150: Is a directory\n"},
        {"a symbolic link under the name",
         [](const fs::path &out) {
             fs::create_directories(out);
             fs::create_symlink("elsewhere", out / "m120");
         },
         "Refusing symbolic link m120\n"},
    };
    for (const auto &tc : cases) {
        sandbox sb;
        sb.write("x.bin", c.build());
        const fs::path out = sb.work() / "out";
        run_options prepared;
        prepared.in_child = [&tc, out] { tc.prepare(out); };
        const outcome one = expect_modes_agree(sb, "x.bin", tc.label, prepared);
        EXPECT_EQ(one.r.err, tc.err) << tc.label;
        EXPECT_FALSE(one.tree.contains("m199")) << tc.label;
        EXPECT_FALSE(one.tree.contains("d")) << tc.label;
        const outcome many = extract(sb, "x.bin", 8, prepared);
        for (const std::string &p : paths_in(sb))
            EXPECT_NE(fs::path(p).filename().string().rfind(".unwrap-bundle.", 0), 0u) << p;
        EXPECT_EQ(many.r.out, one.r.out) << tc.label;
    }
}

// m0 ... of a few hundred bytes of text each, every third compressed.
std::vector<entry> text_members(int count, u32 seed)
{
    std::vector<entry> members;
    members.reserve(size_t(count));
    for (int k = 0; k < count; k++)
        members.push_back(
            file("m" + std::to_string(k), text_bytes(200 + k % 700, seed + u32(k)), k % 3 == 0));
    return members;
}

// More small members in one directory than the line between the reader and
// the threads that make them holds, twice over: the line goes round, and the
// reader waits for room, with a fault of the reader's or of putting a member
// in place far into it.
TEST(FaultInFlight, MoreMembersInOneDirectoryThanTheLineHolds)
{
    const auto many = [](const char *spoiled) {
        container c;
        c.root = {dir("d", text_members(1200, 0)), file("after", "made after the directory")};
        if (spoiled != nullptr)
            c.at(spoiled).spoil_md5 = true;
        return c.build();
    };
    const struct {
        const char *label;
        const char *spoiled;
        void (*prepare)(const fs::path &out);
        const char *err;
    } cases[] = {
        {"sound", nullptr, nullptr, ""},
        {"a digest at fault", "d/m1000", nullptr, "MD5 mismatch\n"},
        {"a directory under a name", nullptr,
         [](const fs::path &out) { fs::create_directories(out / "d" / "m900"); },
         "Cannot create m900: Is a directory\n"},
    };
    for (const auto &tc : cases) {
        sandbox sb;
        sb.write("x.bin", many(tc.spoiled));
        run_options prepared;
        if (tc.prepare != nullptr)
            prepared.in_child = [&tc, out = sb.work() / "out"] { tc.prepare(out); };
        const outcome one = expect_modes_agree(sb, "x.bin", tc.label, prepared);
        EXPECT_EQ(one.r.err, tc.err) << tc.label;
        EXPECT_EQ(one.tree.contains("after"), tc.spoiled == nullptr && tc.prepare == nullptr) << tc.label;
        EXPECT_EQ(one.tree.contains("d/m1199"), tc.spoiled == nullptr && tc.prepare == nullptr) << tc.label;
    }
}

TEST(FaultInFlight, NothingOfTheMemberOrThoseAfterItIsLeft)
{
    const struct {
        const char *at;
        std::vector<std::string> left;
    } cases[] = {
        {"m1.bin", {"header.imet", "m0.txt"}},
        {"d/m2.lz", {"d", "header.imet", "m0.txt", "m1.bin"}},
        {"d/m3.bin", {"d", "d/m2.lz", "header.imet", "m0.txt", "m1.bin"}},
        {"m5.bin", {"d", "d/m2.lz", "d/m3.bin", "d/m4.txt", "header.imet", "m0.txt", "m1.bin"}},
    };
    for (const auto &tc : cases) {
        for (const unsigned threads : thread_counts) {
            SCOPED_TRACE(std::string(tc.at) + ", " + std::to_string(threads) + " threads");
            sandbox sb;
            sb.write("x.bin", with_fault_at(tc.at).build());
            const outcome o = extract(sb, "x.bin", threads);
            EXPECT_EQ(o.r.status, 1);
            EXPECT_EQ(o.r.err, "MD5 mismatch\n");
            EXPECT_EQ(paths_in(sb), tc.left);
        }
    }
}

// A fault the reader meets beyond members still in flight (a node at fault,
// the input cut short) comes after them: each is put in place and listed
// first, as one thread does it.
TEST(FaultInFlight, AFaultMetAheadWaitsForTheMembersBeforeIt)
{
    const auto ahead = [] {
        container c;
        c.root = {file("m1.bin", noise_bytes(size_t{300} << 10, 2)),
                  dir("d", {file("m2.lz", text_bytes(size_t{700} << 10, 3), true)}),
                  file("m3.bin", noise_bytes(size_t{600} << 10, 4))};
        return c;
    };
    container unsafe = ahead();
    unsafe.root.push_back(file("up/down", "a name with a slash"));
    container cut = ahead();
    cut.root.push_back(file("m4.bin", noise_bytes(size_t{400} << 10, 5)));
    bytes cut_bytes = cut.build();
    cut_bytes.resize(cut_bytes.size() - 1000);
    const struct {
        const char *label;
        bytes input;
        const char *err;
    } cases[] = {{"an unsafe name", unsafe.build(), "Unsafe name \"up/down\"\n"},
                 {"the input cut short", cut_bytes, "Unexpected end of file\n"}};
    for (const auto &tc : cases) {
        sandbox sb;
        sb.write("x.bin", tc.input);
        expect_modes_agree(sb, "x.bin", tc.label);
        const outcome o = extract(sb, "x.bin", 8);
        EXPECT_EQ(o.r.err, tc.err) << tc.label;
        EXPECT_EQ(paths_in(sb), (std::vector<std::string>{"d", "d/m2.lz", "header.imet", "m1.bin", "m3.bin"}))
            << tc.label;
    }
}

// Directories behind a member in line wait with it, a bounded number of
// them: more than the line holds still come out in order, and a fault among
// them after the members before it.
TEST(FaultInFlight, ManyDirectoriesBehindAMemberInLine)
{
    const struct {
        const char *label;
        int renamed;     // the directory that takes the member's name, or -1
        bool last_typed; // the last directory is of no known type
        const char *err;
    } cases[] = {
        {"sound", -1, false, ""},
        {"the last directory of no known type", -1, true, "Unknown type\n"},
        {"a directory early in line where the member is", 10, false,
         "Cannot enter directory m1.bin: Not a directory\n"},
    };
    for (const auto &tc : cases) {
        container c;
        c.root.push_back(file("m1.bin", noise_bytes(size_t{300} << 10, 2)));
        for (int k = 0; k < 3000; k++)
            c.root.push_back(dir(k == tc.renamed ? "m1.bin" : "d" + std::to_string(k),
                                 k % 2 == 0 ? std::vector<entry>{} : std::vector<entry>{dir("in")}));
        c.root.push_back(file("m2.bin", noise_bytes(size_t{300} << 10, 3)));
        if (tc.last_typed)
            c.at("d2999").type = 0x0300;
        sandbox sb;
        sb.write("x.bin", c.build());
        expect_modes_agree(sb, "x.bin", tc.label);
        const outcome o = extract(sb, "x.bin", 8);
        EXPECT_EQ(o.r.err, tc.err) << tc.label;
        EXPECT_EQ(o.tree.contains("d2997/in"), tc.renamed < 0) << tc.label;
        EXPECT_EQ(o.tree.contains("m2.bin"), *tc.err == '\0') << tc.label;
    }
}

bool listed_whole(const std::string &out, const std::string &name)
{
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) // only lines ended by a line feed count
        if (!lines.eof() && l.find(" " + name + " (") != std::string::npos && l.back() == ')')
            return true;
    return false;
}

// A stop signal at moments drawn at random: every member listed whole is
// complete on disk, and of the others only the first may have begun to
// stand under its name (made there directly once checked whole, or placed
// just before its line is finished); nothing after it, and no hidden name.
void expect_stop_leaves_nothing_later(const container &c, const std::vector<std::string> &order, u32 seed);

TEST(FaultInFlight, StopSignalsAtRandomMomentsLeaveNothingOfLaterMembers)
{
    const container c = with_fault_at("m5.bin");
    expect_stop_leaves_nothing_later(c, {"m0.txt", "m1.bin", "d/m2.lz", "d/m3.bin", "d/m4.txt", "m5.bin"},
                                     25);
}

// The same where many small members are in flight on the threads beside
// the reader's, each made unnamed until it is put in place.
TEST(FaultInFlight, StopSignalsAmongManySmallMembersInFlight)
{
    container c;
    std::vector<std::string> order;
    for (int k = 0; k < 400; k++) {
        const std::string name = "m" + std::to_string(k);
        c.root.push_back(file(name, text_bytes(1000 + k, u32(k)), k % 2 == 0));
        order.push_back(name);
    }
    expect_stop_leaves_nothing_later(c, order, 26);
}

void expect_stop_leaves_nothing_later(const container &c, const std::vector<std::string> &order, u32 seed)
{
    auto &cc = const_cast<container &>(c);
    const bytes input = c.build();
    std::mt19937 rng(seed);
    for (const int sig : {SIGINT, SIGKILL}) {
        for (int moment = 0; moment < (slow_tool() ? 3 : 12); moment++) {
            const size_t fed = header_block_size + rng() % (input.size() - header_block_size);
            SCOPED_TRACE(std::string(sig == SIGINT ? "SIGINT" : "SIGKILL") + " after " + std::to_string(fed) +
                         " bytes");
            sandbox sb;
            std::optional<threads_set> eight(8);
            tool_process tool(sb, {"/dev/stdin", "out"});
            eight.reset();
            ASSERT_TRUE(tool.feed(input.data(), fed));
            tool.wait_until_starved();
            tool.signal(sig);
            const run_result r = tool.finish();
            EXPECT_EQ(r.signal, sig) << r.err;
            bool begun_seen = false;
            for (const std::string &path : order) {
                const std::string name = fs::path(path).filename().string();
                const bool present = sb.exists(std::string("out/") + path);
                if (listed_whole(r.out, name)) {
                    EXPECT_TRUE(present && sb.read(std::string("out/") + path) == cc.at(path).payload)
                        << path;
                } else if (!begun_seen) {
                    begun_seen = true; // the member the run was at: whole, partial or absent
                } else {
                    EXPECT_FALSE(present) << path;
                }
            }
            for (const std::string &p : paths_in(sb))
                EXPECT_NE(fs::path(p).filename().string().rfind(".unwrap-bundle.", 0), 0u) << p;
        }
    }
}

// Members of 1 MiB, stored and compressed by turns, then a small one: each is
// read in pieces and read ahead, and the first compressed one needs the
// decoder's memory after the threads have taken theirs.
bytes large_members()
{
    container c;
    for (u32 k = 0; k < 10; k++)
        c.root.push_back(file("m" + std::to_string(k), noise_bytes(size_t{1} << 20, 60 + k), k % 2 == 1));
    c.root.push_back(file("small.txt", "after the large ones"));
    return c.build();
}

bool address_space_is_the_tools()
{
    return !tool_is_sanitized && !tool_is_emulated() && TOOL_UNDER_TSAN == 0;
}

run_options address_space_of(rlim_t kib)
{
    run_options limited;
    limited.in_child = [kib] {
        const rlimit limit{kib << 10, kib << 10};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(124);
    };
    return limited;
}

// The input stalls inside the member after a, as a pipe from a slow or
// waiting writer does: whatever the bytes before it decide is done by then,
// as one thread does it. A sound a is on disk and listed whole; a spoiled a
// has ended the run with its fault, without waiting for the rest.
TEST(FaultInFlight, WhatTheBytesInHandDecideIsDoneWhileTheNextMemberWaits)
{
    for (const bool spoiled : {false, true}) {
        container c;
        c.root = {file("a", noise_bytes((size_t{1} << 20) - 32, 11)),
                  file("b", noise_bytes((size_t{1} << 20) - 32, 12))};
        c.at("a").spoil_md5 = spoiled;
        const bytes input = c.build();
        // All of a, and half of b.
        const size_t fed = input.size() - (size_t{1} << 19);
        for (const unsigned threads : thread_counts) {
            SCOPED_TRACE(std::string(spoiled ? "a spoiled, " : "a sound, ") + std::to_string(threads) +
                         " threads");
            sandbox sb;
            std::optional<threads_set> set(threads);
            tool_process tool(sb, {"/dev/stdin", "out"});
            set.reset();
            // The rest of b is more than a pipe holds: a run that ends at a's
            // fault leaves the write unfinished.
            const bool all_taken = tool.feed(input.data(), fed);
            if (all_taken)
                tool.wait_until_starved();
            const bool a_on_disk = sb.exists("out/a");
            tool.signal(SIGKILL);
            const run_result r = tool.finish();
            if (spoiled) {
                EXPECT_FALSE(all_taken);
                EXPECT_EQ(r.signal, 0);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "MD5 mismatch\n");
            } else {
                EXPECT_TRUE(all_taken);
                EXPECT_EQ(r.signal, SIGKILL);
                EXPECT_TRUE(a_on_disk);
                EXPECT_TRUE(listed_whole(r.out, "a")) << r.out;
            }
        }
    }
}

// A pipe fed member by member, its writer pausing after each: a member whose
// bytes are in is checked, put in place and listed before the next member's
// bytes are sent, as the run of one thread does it, not once they come. The listing so far is always the
// one-thread listing up to the next member's line; the whole run, once fed, is the one-thread run.
struct fed_layout {
    const char *label;
    container c;
};

std::vector<fed_layout> fed_layouts()
{
    const auto member = [](u32 k, bool compress) {
        const std::string name = "m" + std::to_string(k);
        return compress ? file(name, text_bytes(size_t{3} << 20, 80 + k), true)
                        : file(name, noise_bytes(size_t{1} << 20, 80 + k));
    };
    std::vector<fed_layout> layouts;
    container stored;
    container by_turns;
    container in_directories;
    for (u32 k = 0; k < 5; k++) {
        stored.root.push_back(member(k, false));
        by_turns.root.push_back(member(k, k % 2 == 1));
        in_directories.root.push_back(dir("d" + std::to_string(k), {member(k, k % 2 == 0)}));
    }
    layouts.push_back({"stored", stored});
    layouts.push_back({"stored and compressed by turns", by_turns});
    layouts.push_back({"each in a directory of its own", in_directories});
    return layouts;
}

// Where each member's bytes end in the container, in archive order.
std::vector<size_t> member_ends(const container &c, const bytes &input)
{
    std::vector<size_t> ends;
    size_t at = 0;
    const std::function<void(const std::vector<entry> &)> walk = [&](const std::vector<entry> &entries) {
        for (const entry &e : entries) {
            if (e.is_dir) {
                walk(e.children);
                continue;
            }
            const bytes wrapped = wrap_member(e);
            at = size_t(std::search(input.begin() + std::ptrdiff_t(at), input.end(), wrapped.begin(),
                                    wrapped.end()) -
                        input.begin()) +
                 wrapped.size();
            ends.push_back(at);
        }
    };
    walk(c.root);
    return ends;
}

TEST(StalledInput, EachMemberIsDoneBeforeTheNextOnesBytesAreSent)
{
    for (const fed_layout &layout : fed_layouts()) {
        const bytes input = layout.c.build();
        const std::vector<size_t> ends = member_ends(layout.c, input);
        ASSERT_EQ(ends.back(), input.size()) << layout.label;
        sandbox sb;
        run_options piped;
        piped.stdin_from = run_options::input::pipe;
        piped.stdin_bytes = input;
        const run_result one = run_on(sb, "/dev/stdin", 1, piped);
        for (const unsigned threads : thread_counts) {
            SCOPED_TRACE(std::string(layout.label) + ", " + std::to_string(threads) + " threads");
            fs::remove_all(sb.work() / "out");
            std::optional<threads_set> set(threads);
            tool_process tool(sb, {"/dev/stdin", "out"});
            set.reset();
            size_t fed = 0;
            for (size_t k = 0; k + 1 < ends.size(); k++) {
                // The one-thread listing up to the line of member k + 1.
                const size_t next_line = one.out.find(" m" + std::to_string(k + 1) + " (");
                const std::string expected = one.out.substr(
                    0, next_line == std::string::npos ? next_line : one.out.rfind('\n', next_line) + 1);
                ASSERT_TRUE(tool.feed(input.data() + fed, ends[k] - fed)) << "member " << k;
                fed = ends[k];
                std::string printed = tool.printed();
                for (int waited = 0; printed != expected && waited < 30000; waited += 2) {
                    usleep(2000);
                    printed = tool.printed();
                }
                ASSERT_EQ(printed, expected) << "member " << k << "'s bytes are in, the next one's not yet";
                if (next_line == std::string::npos)
                    break; // the run has ended there
            }
            if (fed == ends[ends.size() - 2])
                tool.feed(input.data() + fed, input.size() - fed);
            const run_result r = tool.finish();
            EXPECT_EQ(r.status, one.status);
            EXPECT_EQ(r.err, one.err);
            EXPECT_EQ(r.out, one.out);
        }
    }
}

// The input stalls after many small members, made and put in place beside
// the reader's thread, which waits for the next member's bytes: the last of
// them is still put in place and listed then, as one thread does it.
TEST(FaultInFlight, SmallMembersInFlightArePlacedWhileTheInputWaits)
{
    container c;
    for (int k = 0; k < 100; k++)
        c.root.push_back(file("m" + std::to_string(k), text_bytes(1000 + k, u32(k)), k % 2 == 0));
    c.root.push_back(file("large", noise_bytes((size_t{1} << 20) - 32, 12)));
    const bytes input = c.build();
    for (const unsigned threads : thread_counts) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        sandbox sb;
        std::optional<threads_set> set(threads);
        tool_process tool(sb, {"/dev/stdin", "out"});
        set.reset();
        ASSERT_TRUE(tool.feed(input.data(), input.size() - (size_t{1} << 19)));
        tool.wait_until_starved();
        // Put in place by another thread: it may come a moment after.
        for (int wait = 0; wait < 1000 && !sb.exists("out/m99"); wait++)
            usleep(10000);
        usleep(100000);
        tool.signal(SIGKILL);
        const run_result r = tool.finish();
        EXPECT_EQ(r.signal, SIGKILL);
        EXPECT_TRUE(sb.exists("out/m99") && sb.read("out/m99") == c.at("m99").payload);
        EXPECT_TRUE(listed_whole(r.out, "m99")) << r.out;
    }
}

// Under a limit on the address space, threads and buffers that cannot be had
// leave the work to fewer threads, or to one: the run is still the one of a
// single thread, never a fault of its own.
TEST(ThreadMemory, UnderAnAddressSpaceLimitAsOneThreadRunsIt)
{
    if (!address_space_is_the_tools())
        GTEST_SKIP() << "the sanitizers and the emulator take the address space for their own";
    sandbox sb;
    sb.write("x.bin", large_members());
    for (const rlim_t mib : {16, 24, 32, 48, 96}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
        const run_options limited = address_space_of(mib << 10);
        std::vector<run_result> runs;
        for (const unsigned threads : thread_counts) {
            runs.push_back(run_on(sb, "x.bin", threads, limited));
            EXPECT_EQ(runs.back().status, 0) << threads << " threads: " << runs.back().err;
            EXPECT_EQ(runs.back().out, runs.front().out) << threads << " threads";
            EXPECT_EQ(fs::file_size(sb.work() / "out/m9"), size_t{1} << 20) << threads << " threads";
        }
    }
}

// Limits in small steps across the edge of what one thread needs, so that
// at some of them the threads' stacks and the members read ahead take what
// one thread would have used: each run with threads ends exactly as the run
// of one does at the same limit, its success, or its "Out of memory" with the
// listing and the tree up to it.
TEST(ThreadMemory, AtEveryLimitAcrossWhatOneThreadNeedsAsOneThreadRunsIt)
{
    if (!address_space_is_the_tools())
        GTEST_SKIP() << "the sanitizers and the emulator take the address space for their own";
    sandbox sb;
    sb.write("x.bin", large_members());
    bool one_ran_out = false;
    bool one_succeeded = false;
    for (rlim_t kib = 4 << 10; kib <= 20 << 10; kib += 512) {
        const outcome one = expect_modes_agree(sb, "x.bin", std::to_string(kib) + " KiB of address space",
                                               address_space_of(kib));
        one_ran_out = one_ran_out || one.r.err == "Out of memory\n";
        one_succeeded = one_succeeded || one.r.status == 0;
    }
    // Else the steps missed the edge they are meant to cross.
    EXPECT_TRUE(one_ran_out);
    EXPECT_TRUE(one_succeeded);
}

// Members that fill the line of members read ahead (four of 4 MiB) under a
// limit that the one-thread run fits in easily: the pieces that the line
// could take are not what the member after them needs when it is read as one
// thread reads it, so the run must still be the one-thread run, not "Out of
// memory".
TEST(ThreadMemory, MembersThatFillTheLineUnderALimitAsOneThreadRunsThem)
{
    if (tool_is_sanitized || tool_is_emulated() || TOOL_UNDER_TSAN != 0)
        GTEST_SKIP() << "the sanitizers and the emulator take the address space for their own";
    container c;
    for (u32 k = 0; k < 5; k++)
        c.root.push_back(file("m" + std::to_string(k), noise_bytes((size_t{4} << 20) - 32, 80 + k)));
    sandbox sb;
    sb.write("x.bin", c.build());
    for (const rlim_t mib : {12, 16, 20, 24}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
        const run_options limited = address_space_of(mib << 10);
        std::vector<run_result> runs;
        for (const unsigned threads : thread_counts) {
            runs.push_back(run_on(sb, "x.bin", threads, limited));
            EXPECT_EQ(runs.back().status, 0) << threads << " threads: " << runs.back().err;
            EXPECT_EQ(runs.back().err, runs.front().err) << threads << " threads";
            EXPECT_EQ(runs.back().out, runs.front().out) << threads << " threads";
        }
    }
}

// A member in line, then rounds of 15 nested directories that all share one
// long name (one string of the table), then a second member: the walk's path
// is 15 names long at the deepest, and the directories wait in line behind
// the first member. The first cannot be made on disk (the name is too long),
// so the one-thread run stops there with a few MiB; the line must not make
// the same walk cost a copy of the path for every entry it holds. With
// member_first, a member m0 of the same size comes before m1: the run takes
// its threads during m0, so that m1 is surely read ahead.
bytes shared_long_name(size_t name_len, int rounds, bool member_first = false)
{
    const bytes m0 = wrap_member(file("m0", noise_bytes((size_t{300} << 10) - 32, 3)));
    const bytes m1 = wrap_member(file("m1", noise_bytes((size_t{300} << 10) - 32, 1)));
    const bytes m2 = wrap_member(file("m2", noise_bytes((size_t{300} << 10) - 32, 2)));
    bytes strings = to_bytes(std::string("\0m1\0m2\0m0\0", 10));
    const u16 long_at = u16(strings.size());
    strings.insert(strings.end(), name_len, 'x');
    strings.push_back(0);
    struct node {
        u16 type, name;
        u32 data, size;
    };
    std::vector<node> nodes;
    if (member_first)
        nodes.push_back({type_file, 7, 0, u32(m0.size())});
    nodes.push_back({type_file, 1, 0, u32(m1.size())});
    for (int r = 0; r < rounds; r++) {
        const u32 first = u32(nodes.size() + 1);
        for (int d = 0; d < 15; d++)
            nodes.push_back({type_directory, long_at, 0, first + 15});
    }
    nodes.push_back({type_file, 4, 0, u32(m2.size())});
    const u32 count = u32(nodes.size() + 1);
    const u32 tables = u32(sizeof(U8_archive_header) + sizeof(U8_node) * count + strings.size());
    const u32 data_offset = (tables + 31) / 32 * 32;
    strings.resize(strings.size() + (data_offset - tables), 0);
    u32 data = data_offset;
    for (node &n : nodes)
        if (n.type == type_file) {
            n.data = data;
            data += n.size;
        }
    bytes out(header_block_size, 0);
    u8 word[4];
    const auto put32 = [&](u32 x) {
        wbe32(word, x);
        out.insert(out.end(), word, word + 4);
    };
    const auto put16 = [&](u16 x) {
        wbe16(word, x);
        out.insert(out.end(), word, word + 2);
    };
    put32(u8_tag);
    put32(sizeof(U8_archive_header));
    put32(u32(sizeof(U8_node) * count + strings.size()));
    put32(data_offset);
    out.resize(out.size() + 16, 0);
    put16(type_directory);
    put16(0);
    put32(0);
    put32(count);
    for (const node &n : nodes) {
        put16(n.type);
        put16(n.name);
        put32(n.data);
        put32(n.size);
    }
    out = cat(std::move(out), strings);
    if (member_first)
        out = cat(std::move(out), m0);
    return cat(cat(std::move(out), m1), m2);
}

TEST(ThreadMemory, DirectoriesInLineBehindAMemberCostNoCopyOfThePathEach)
{
    if (!tool_peak_is_its_own() || TOOL_UNDER_TSAN != 0)
        GTEST_SKIP() << "the peak here would be the sanitizer's or the emulator's";
    for (const bool member_first : {false, true}) {
        SCOPED_TRACE(member_first ? "a member first" : "m1 first");
        sandbox sb;
        // Less than 1 MiB of input.
        sb.write("x.bin", shared_long_name(200000, 68, member_first));
        malloc_trim(0);
        std::vector<run_result> runs;
        for (const unsigned threads : thread_counts) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            runs.push_back(run_on(sb, "x.bin", threads));
            EXPECT_EQ(runs.back().status, 1);
            EXPECT_EQ(runs.back().err, runs.front().err);
            EXPECT_EQ(runs.back().out, runs.front().out);
            EXPECT_LE(runs.back().max_rss_kib, 32 * 1024);
        }
    }
}

// The same walk under a limit on the address space, with a name of 1 MB:
// the copies in line take the room that the first directory's fault line
// needs, and the run must still end as one thread ends it, with that line,
// not with an exception that nothing catches (SIGABRT).
TEST(ThreadMemory, DirectoriesInLineUnderALimitEndAsOneThreadEnds)
{
    if (tool_is_sanitized || tool_is_emulated() || TOOL_UNDER_TSAN != 0)
        GTEST_SKIP() << "the sanitizers and the emulator take the address space for their own";
    for (const bool member_first : {false, true})
        for (const rlim_t mib : {16, 20, 24}) {
            SCOPED_TRACE(std::string(member_first ? "a member first, " : "m1 first, ") + std::to_string(mib) +
                         " MiB of address space");
            sandbox sb;
            sb.write("x.bin", shared_long_name(1000000, 2, member_first));
            const run_options limited = address_space_of(mib << 10);
            std::vector<run_result> runs;
            for (const unsigned threads : thread_counts) {
                runs.push_back(run_on(sb, "x.bin", threads, limited));
                EXPECT_EQ(runs.back().signal, 0) << threads << " threads";
                EXPECT_EQ(runs.back().status, 1) << threads << " threads";
                EXPECT_EQ(runs.back().err, runs.front().err) << threads << " threads";
                EXPECT_EQ(runs.back().out, runs.front().out) << threads << " threads";
            }
        }
}

// Peak memory with every thread taken: W2's shape (stored members of 4 MiB,
// read in pieces, hashed and written on threads of their own) and W3's (one
// compressed member of tens of MiB). The container is written out and
// dropped before the run: a child's peak starts at its parent's resident
// size.
bytes stored_members()
{
    container c;
    for (u32 k = 0; k < 12; k++)
        c.root.push_back(file("m" + std::to_string(k), noise_bytes(size_t{4} << 20, 40 + k)));
    return c.build();
}

bytes one_compressed_member()
{
    container c;
    entry big = file("text.lz", "", true);
    big.lz77_raw = random_lz77_stream(size_t{48} << 20, 7);
    c.root.push_back(std::move(big));
    return c.build();
}

// Members read whole, each a little smaller than a piece's quarter, and more
// of them than the line between the reader and the file makers has places:
// what each place keeps of its last member, beside what is in line, would
// be tens of MiB.
bytes many_middling_members()
{
    container c;
    for (u32 k = 0; k < 1100; k++)
        c.root.push_back(file("m" + std::to_string(k), noise_bytes(size_t{60} << 10, 100 + k)));
    return c.build();
}

TEST(ThreadMemory, PeakStaysWithin32MiBWhateverTheMembersSizes)
{
    if (!tool_peak_is_its_own() || TOOL_UNDER_TSAN != 0)
        GTEST_SKIP() << "the peak here would be the sanitizer's or the emulator's";
    const struct {
        const char *label;
        bytes (*make)();
    } cases[] = {{"stored members of 4 MiB", stored_members},
                 {"one compressed member", one_compressed_member},
                 {"many members of 60 KiB", many_middling_members}};
    for (const auto &tc : cases) {
        sandbox sb;
        sb.write("x.bin", tc.make());
        // Freed memory that the heap still holds is resident too.
        malloc_trim(0);
        for (const unsigned threads : thread_counts) {
            SCOPED_TRACE(std::string(tc.label) + ", " + std::to_string(threads) + " threads");
            const run_result r = run_on(sb, "x.bin", threads);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_LE(r.max_rss_kib, 32 * 1024);
        }
    }
}

// Many small members in a directory, more than the reader's thread makes
// before the threads beside it take over; with deep, each in a directory
// of its own within the one before, beside a member too large to be read
// whole, so that each level holds a descriptor more.
container small_members(int count, bool deep)
{
    std::mt19937 rng{u32(count)};
    const auto members = [&](int n) {
        std::vector<entry> out;
        out.reserve(size_t(n));
        for (int k = 0; k < n; k++)
            out.push_back(
                file("m" + std::to_string(k), text_bytes(10 + rng() % 3000, u32(rng())), k % 2 == 0));
        return out;
    };
    container c;
    if (!deep) {
        c.root.push_back(dir("d", members(count)));
        return c;
    }
    std::vector<entry> level;
    for (int d = 14; d >= 0; d--) {
        std::vector<entry> here = members(count);
        here.push_back(file("large", noise_bytes(size_t{300} << 10, u32(d))));
        if (!level.empty())
            here.push_back(dir("d" + std::to_string(d + 1), std::move(level)));
        level = std::move(here);
    }
    c.root.push_back(dir("d0", std::move(level)));
    return c;
}

run_options open_files_of(rlim_t most)
{
    run_options limited;
    limited.in_child = [most] {
        const rlimit limit{most, most};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(124);
    };
    return limited;
}

// Under a limit on open files, the files made side by side and waiting for
// their turn hold a descriptor each: past what the limit leaves, a member is
// made in its turn, as one thread makes it. At limits across the edge of
// what one thread needs, each run ends as one thread's does, whole or with
// its "Too many open files" at the same member.
TEST(ResourceLimits, UnderALimitOnOpenFilesAsOneThreadRunsIt)
{
    if (tool_is_sanitized)
        GTEST_SKIP() << "the sanitizers' runtime takes descriptors of its own, and reports with addresses";
    const struct {
        const char *label;
        container c;
        std::vector<rlim_t> limits;
    } cases[] = {
        {"400 members in a directory", small_members(400, false), {5, 6, 7, 8, 10, 12, 16, 24, 32}},
        {"15 directories deep", small_members(60, true), {16, 18, 20, 22, 24, 28, 40, 56}},
    };
    for (const auto &tc : cases) {
        sandbox sb;
        sb.write("x.bin", tc.c.build());
        bool one_failed = false;
        bool one_succeeded = false;
        for (const rlim_t most : tc.limits) {
            const outcome one = expect_modes_agree(
                sb, "x.bin", std::string(tc.label) + ", " + std::to_string(most) + " open files",
                open_files_of(most));
            ASSERT_NE(one.r.status, 124) << "the limit could not be set";
            one_failed = one_failed || one.r.err.find("Too many open files") != std::string::npos;
            one_succeeded = one_succeeded || one.r.status == 0;
        }
        // Else the limits missed the edge they are meant to cross.
        EXPECT_TRUE(one_failed) << tc.label;
        EXPECT_TRUE(one_succeeded) << tc.label;
    }
}

// A file system of its own, a tmpfs of the size given, mounted on out/ for
// one run: a mount namespace of the test's, so that nothing of it is seen
// elsewhere, or stays after the test. False where there is none to have.
bool mount_namespace_of_our_own()
{
    static const bool had = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return had;
}

outcome extract_on_small_disk(const sandbox &sb, const std::string &input, unsigned threads,
                              const std::string &disk)
{
    const fs::path out = sb.work() / "out";
    fs::create_directories(out);
    outcome o;
    if (mount("tmpfs", out.c_str(), "tmpfs", 0, disk.c_str()) != 0) {
        ADD_FAILURE() << "cannot mount a tmpfs of " << disk;
        return o;
    }
    {
        const threads_set set(threads);
        o.r = sb.run({input, "out"});
    }
    o.tree = tree_of(sb);
    EXPECT_EQ(umount(out.c_str()), 0);
    return o;
}

// On a full disk, out of blocks or out of inodes, the files made ahead of
// their turn hold what the member being put in place needs: the run must
// still stop where one thread stops, at the same member with the same line,
// not a member earlier. Which thread takes the last block first is a matter
// of timing, so each is run many times.
TEST(ResourceLimits, OnAFullDiskAsOneThreadRunsIt)
{
    if (!mount_namespace_of_our_own())
        GTEST_SKIP() << "a tmpfs of the test's own needs root and a mount namespace";
    const struct {
        const char *label;
        const char *disk;
    } cases[] = {{"out of blocks", "size=400k"}, {"out of inodes", "nr_inodes=120"}};
    sandbox sb;
    sb.write("x.bin", small_members(300, false).build());
    for (const auto &tc : cases) {
        for (int round = 0; round < (slow_tool() ? 3 : 25); round++) {
            const outcome one = expect_runs_agree(
                [&](unsigned threads) { return extract_on_small_disk(sb, "x.bin", threads, tc.disk); },
                std::string(tc.label) + ", round " + std::to_string(round));
            ASSERT_EQ(one.r.err.find("No space left on device"), one.r.err.size() - 24) << one.r.err;
            // Past the members the reader's thread makes itself.
            ASSERT_GT(one.tree.size(), 60u) << tc.label;
            if (HasFailure())
                return;
        }
    }
}

// SIGKILL while extracting over an older tree, every name taken: each new
// file stands for a moment under a hidden name before it is renamed over
// the older one. Whatever the number of threads, a kill leaves at most that
// one hidden file, every file old or new and whole, and every member listed
// whole new on disk, with at most one more not yet listed.
TEST(FaultInFlight, SigkillOverAnOlderTreeLeavesAtMostOneHiddenFile)
{
    container c;
    for (int k = 0; k < 600; k++)
        c.root.push_back(file("m" + std::to_string(k), text_bytes(1000 + k, u32(k)), k % 2 == 0));
    const bytes input = c.build();
    std::mt19937 rng(27);
    for (const unsigned threads : {1u, 8u}) {
        for (int moment = 0; moment < (slow_tool() ? 3 : 10); moment++) {
            const unsigned delay_us = rng() % 40000;
            SCOPED_TRACE(std::to_string(threads) + " threads, SIGKILL after " + std::to_string(delay_us) +
                         " us");
            sandbox sb;
            for (int k = 0; k < 600; k++)
                sb.write("out/m" + std::to_string(k), to_bytes("older m" + std::to_string(k)));
            std::optional<threads_set> set(threads);
            tool_process tool(sb, {"/dev/stdin", "out"});
            set.reset();
            ASSERT_TRUE(tool.feed(input));
            usleep(delay_us);
            tool.signal(SIGKILL);
            const run_result r = tool.finish();
            int hidden = 0;
            for (const std::string &p : paths_in(sb))
                hidden += fs::path(p).filename().string().rfind(".unwrap-bundle.", 0) == 0 ? 1 : 0;
            EXPECT_LE(hidden, 1);
            int new_unlisted = 0;
            for (int k = 0; k < 600; k++) {
                const std::string name = "m" + std::to_string(k);
                const bytes now = sb.read("out/" + name);
                const bool is_new = now == c.at(name).payload;
                EXPECT_TRUE(is_new || now == to_bytes("older " + name)) << name;
                if (listed_whole(r.out, name))
                    EXPECT_TRUE(is_new) << name;
                else if (is_new)
                    new_unlisted++;
            }
            EXPECT_LE(new_unlisted, 1);
        }
    }
}

// Directories of a few members each drain the line before the threads have
// had enough of them to pay for their start: the members are then made in
// turn, until a directory of many comes and they go side by side again.
// Across both switches, and with a fault far in or right after one, the run
// is one thread's.
TEST(ThreadModes, FewMembersADirectoryThenADirectoryOfMany)
{
    const auto shaped = [](const char *spoiled) {
        container c;
        for (int k = 0; k < 60; k++)
            c.root.push_back(file("t" + std::to_string(k), text_bytes(300 + k, u32(k)), k % 4 == 0));
        for (int d = 0; d < 120; d++) {
            std::vector<entry> few;
            few.reserve(size_t(1 + d % 3));
            for (int k = 0; k < 1 + d % 3; k++)
                few.push_back(file("m" + std::to_string(k), text_bytes(200 + d + k, u32(d * 7 + k)), k == 1));
            c.root.push_back(dir("s" + std::to_string(d), std::move(few)));
        }
        c.root.push_back(dir("big", text_members(400, 1000)));
        for (int d = 0; d < 40; d++)
            c.root.push_back(dir("u" + std::to_string(d), {file("m", text_bytes(180 + d, u32(5000 + d)))}));
        if (spoiled != nullptr)
            c.at(spoiled).spoil_md5 = true;
        return c.build();
    };
    const struct {
        const char *label;
        const char *spoiled;
        const char *in_the_way; // a directory made where this member goes
        const char *err;
        bool big_whole; // the directory of many is there in full
    } cases[] = {
        {"sound", nullptr, nullptr, "", true},
        {"a digest at fault in the first directory made in turn", "s1/m0", nullptr, "MD5 mismatch\n", false},
        {"a digest at fault among directories made in turn, far in", "s100/m1", nullptr, "MD5 mismatch\n",
         false},
        {"a digest at fault right after going side by side again", "big/m48", nullptr, "MD5 mismatch\n",
         false},
        {"a digest at fault far into the directory of many", "big/m350", nullptr, "MD5 mismatch\n", false},
        {"a digest at fault after the directory of many", "u3/m", nullptr, "MD5 mismatch\n", true},
        {"a directory under a name right after going side by side again", nullptr, "big/m49",
         "Cannot create m49: Is a directory\n", false},
        {"a directory under a name among directories made in turn", nullptr, "s90/m0",
         "Cannot create m0: Is a directory\n", false},
    };
    for (const auto &tc : cases) {
        sandbox sb;
        sb.write("x.bin", shaped(tc.spoiled));
        run_options prepared;
        if (tc.in_the_way != nullptr)
            prepared.in_child = [&tc, out = sb.work() / "out"] {
                fs::create_directories(out / tc.in_the_way);
            };
        const outcome one = expect_modes_agree(sb, "x.bin", tc.label, prepared);
        EXPECT_EQ(one.r.err, tc.err) << tc.label;
        const bool sound = tc.spoiled == nullptr && tc.in_the_way == nullptr;
        EXPECT_EQ(one.tree.contains("big/m399"), tc.big_whole) << tc.label;
        EXPECT_EQ(one.tree.contains("u39/m"), sound) << tc.label;
    }
}

} // namespace
