// wrap-bundle's command line, what it refuses, when it compresses, the
// layout against the tests' own builder, and how it replaces <file>.
#include "packed.h"
#include "param_names.h"
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

namespace {

const std::string usage = "Usage: wrap-bundle [--store | --like ORIGINAL] <dir> <file>\n";

// header.imet and two members: what most cases start from.
void small_input(const sandbox &sb, const std::string &dir = "in")
{
    sb.write(dir + "/header.imet", container::default_header());
    sb.write(dir + "/a", to_bytes("a file\n"));
    sb.write(dir + "/d/b.txt", text_bytes(3000, 5));
}

TEST(WrapCommandLine, HelpAndVersionGoToStandardOutput)
{
    sandbox sb;
    const run_result help = sb.run_wrap({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, usage.size()), usage);
    EXPECT_NE(help.out.find("--store"), std::string::npos);
    EXPECT_EQ(help.err, "");
    const run_result version = sb.run_wrap({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("wrap-bundle ") + WRAP_BUNDLE_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

TEST(WrapCommandLine, HelpOrVersionThatCannotBeWrittenIsAFault)
{
    run_options full;
    full.in_child = stdout_to_full_device;
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        sandbox sb;
        const run_result r = sb.run_wrap({option}, full);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot write standard output: No space left on device\n");
    }
}

TEST(WrapCommandLine, WrongArgumentsGiveTheUsageAndWriteNothing)
{
    const std::vector<std::vector<std::string>> lines = {
        {},          {"in"},      {"in", "c.bin", "extra"}, {"--bogus", "in", "c.bin"}, {"in", "c.bin", "-s"},
        {"--store"}, {"--", "in"}};
    for (const auto &args : lines) {
        SCOPED_TRACE(testing::PrintToString(args));
        sandbox sb;
        small_input(sb);
        const auto before = snapshot(sb.work());
        const run_result r = sb.run_wrap(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, usage);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(sb.work()), before);
    }
}

TEST(WrapCommandLine, DoubleDashEndsTheOptions)
{
    sandbox sb;
    small_input(sb, "--store");
    small_input(sb, "-d");
    const run_result r = sb.run_wrap({"--", "--store", "c.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    const run_result dash = sb.run_wrap({"--store", "--", "-d", "-c.bin"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    ASSERT_EQ(sb.run({"c.bin", "out"}).status, 0);
    EXPECT_EQ(snapshot(sb.work() / "out"), snapshot(sb.work() / "--store"));
    ASSERT_EQ(sb.run({"-c.bin", "out-d"}).status, 0);
    EXPECT_EQ(snapshot(sb.work() / "out-d"), snapshot(sb.work() / "-d"));
}

// A new file of the run's in dir, holding at least the given number of
// bytes: it is made before the walk, and written to once the walk is over.
bool has_new_file(const fs::path &dir, std::uintmax_t at_least = 0)
{
    for (const auto &e : fs::directory_iterator(dir)) {
        std::error_code gone; // renamed into place meanwhile
        if (e.path().filename().string().rfind(".wrap-bundle.", 0) == 0 && e.file_size(gone) >= at_least &&
            !gone)
            return true;
    }
    return false;
}

// The names in dir, sorted, whatever they are.
std::vector<std::string> names_in(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- Refusals: one line naming the path, status 1, and <file> as it was ----

// A socket can be made wherever these tests run: one that cannot is a fault.
bool socket_at(const fs::path &p)
{
    const bool made = make_socket(p);
    EXPECT_TRUE(made) << p << ": " << std::strerror(errno);
    return made;
}

// count distinct names: 255 of 255 bytes and one of 253 put the next name at
// offset 65535, the last a 16-bit offset reaches; the one after lies beyond.
void many_names(const sandbox &sb, int count)
{
    for (int k = 0; k < count; k++) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%03d", k);
        std::string name = prefix;
        if (k < 256)
            name.resize(k < 255 ? 255 : 253, 'x');
        sb.write("in/" + name, {});
    }
}

void sparse(const sandbox &sb, const std::string &rel, std::uintmax_t size)
{
    sb.write(rel, {});
    fs::resize_file(sb.work() / rel, size);
}

std::string nested(int levels)
{
    std::string p = "in";
    for (int k = 1; k <= levels; k++)
        p += "/n" + std::to_string(k);
    return p;
}

bool output_is_directory(const sandbox &sb)
{
    fs::remove(sb.work() / "dest/out.bin");
    fs::create_directory(sb.work() / "dest/out.bin");
    return true;
}

struct refusal {
    const char *label;
    bool (*setup)(const sandbox &); // false: the case cannot be made here
    std::vector<std::string> args;
    std::string err;
    void (*in_child)() = nullptr;
};

const refusal refusals[] = {
    {"SymlinkToFile",
     [](const sandbox &sb) { return symlink("a", (sb.work() / "in/link").c_str()) == 0; },
     {"in", "dest/out.bin"},
     "Refusing symbolic link in/link\n"},
    {"SymlinkToDirectory",
     [](const sandbox &sb) { return symlink("..", (sb.work() / "in/d/up").c_str()) == 0; },
     {"in", "dest/out.bin"},
     "Refusing symbolic link in/d/up\n"},
    {"DanglingSymlinkDeep",
     [](const sandbox &sb) {
         fs::create_directories(sb.work() / "in/d/e");
         return symlink("../../nowhere", (sb.work() / "in/d/e/gone").c_str()) == 0;
     },
     {"in", "dest/out.bin"},
     "Refusing symbolic link in/d/e/gone\n"},
    {"HeaderIsSymlink",
     [](const sandbox &sb) {
         sb.write("hdr", container::default_header());
         fs::remove(sb.work() / "in/header.imet");
         return symlink("../hdr", (sb.work() / "in/header.imet").c_str()) == 0;
     },
     {"in", "dest/out.bin"},
     "Refusing symbolic link in/header.imet\n"},
    {"DirectoryIsSymlink",
     [](const sandbox &sb) { return symlink("in", (sb.work() / "link").c_str()) == 0; },
     {"link", "dest/out.bin"},
     "Refusing symbolic link link\n"},
    // A trailing slash would make the open follow the link.
    {"DirectoryIsSymlinkWithTrailingSlashes",
     [](const sandbox &sb) { return symlink("in", (sb.work() / "link").c_str()) == 0; },
     {"link//", "dest/out.bin"},
     "Refusing symbolic link link\n"},
    {"ControlCharacterShownAsQuestionMark",
     [](const sandbox &sb) { return symlink("a", (sb.work() / "in/line\nfeed").c_str()) == 0; },
     {"in", "dest/out.bin"},
     "Refusing symbolic link in/line?feed\n"},
    {"Fifo",
     [](const sandbox &sb) { return make_fifo(sb.work() / "in/d/pipe"); },
     {"in", "dest/out.bin"},
     "Refusing FIFO in/d/pipe\n"},
    {"HeaderIsFifo",
     [](const sandbox &sb) {
         fs::remove(sb.work() / "in/header.imet");
         return make_fifo(sb.work() / "in/header.imet");
     },
     {"in", "dest/out.bin"},
     "Refusing FIFO in/header.imet\n"},
    {"Socket",
     [](const sandbox &sb) { return socket_at(sb.work() / "in/sock"); },
     {"in", "dest/out.bin"},
     "Refusing socket in/sock\n"},
    {"Device",
     [](const sandbox &sb) { return make_null_device(sb.work() / "in/null"); },
     {"in", "dest/out.bin"},
     "Refusing device in/null\n"},
    {"Backslash",
     [](const sandbox &sb) {
         sb.write("in/d/a\\b", to_bytes("x"));
         return true;
     },
     {"in", "dest/out.bin"},
     "Unsafe name in/d/a\\b\n"},
    {"SixteenNestedDirectories",
     [](const sandbox &sb) {
         fs::create_directories(sb.work() / nested(16));
         return true;
     },
     {"in", "dest/out.bin"},
     "Too many nested directories " + nested(16) + "\n"},
    {"NoHeader",
     [](const sandbox &sb) {
         fs::remove(sb.work() / "in/header.imet");
         return true;
     },
     {"in", "dest/out.bin"},
     "Cannot open in/header.imet: No such file or directory\n"},
    {"HeaderOneByteShort",
     [](const sandbox &sb) {
         sb.write("in/header.imet", bytes(1535, 1));
         return true;
     },
     {"in", "dest/out.bin"},
     "Header block in/header.imet is not a regular file of 1536 bytes\n"},
    {"HeaderOneByteLong",
     [](const sandbox &sb) {
         sb.write("in/header.imet", bytes(1537, 1));
         return true;
     },
     {"in", "dest/out.bin"},
     "Header block in/header.imet is not a regular file of 1536 bytes\n"},
    {"HeaderIsDirectory",
     [](const sandbox &sb) {
         fs::remove(sb.work() / "in/header.imet");
         fs::create_directory(sb.work() / "in/header.imet");
         return true;
     },
     {"in", "dest/out.bin"},
     "Header block in/header.imet is not a regular file of 1536 bytes\n"},
    {"NoDirectory",
     [](const sandbox &) { return true; },
     {"missing", "dest/out.bin"},
     "Cannot open missing: No such file or directory\n"},
    {"DirectoryIsAFile",
     [](const sandbox &) { return true; },
     {"in/a", "dest/out.bin"},
     "Cannot open in/a: Not a directory\n"},
    {"NameBeyondSixteenBitOffsets",
     [](const sandbox &sb) {
         many_names(sb, 258);
         return true;
     },
     {"in", "dest/out.bin"},
     "Too many names for the string table at in/257\n"},
    {"FileBeyondThirtyTwoBits",
     [](const sandbox &sb) {
         sparse(sb, "in/big", (std::uintmax_t{1} << 32) - 32);
         return true;
     },
     {"in", "dest/out.bin"},
     "File too large for the format: in/big\n"},
    // One byte less fits a member, but not after the tables: the archive is refused instead.
    {"ArchiveBeyondThirtyTwoBits",
     [](const sandbox &sb) {
         sparse(sb, "in/big", (std::uintmax_t{1} << 32) - 33);
         return true;
     },
     {"--store", "in", "dest/out.bin"},
     "Archive too large for the format at in/big\n"},
    {"NoDirectoryForTheOutput",
     [](const sandbox &) { return true; },
     {"in", "nowhere/out.bin"},
     "Cannot create nowhere/out.bin: No such file or directory\n"},
    {"OutputIsADirectory",
     output_is_directory,
     {"in", "dest/out.bin"},
     "Cannot replace dest/out.bin: Is a directory\n"},
    {"OutputIsADirectoryGivenWithASlash",
     output_is_directory,
     {"in", "dest/out.bin/"},
     "Cannot replace dest/out.bin/: Is a directory\n"},
    {"FileSizeLimit",
     [](const sandbox &sb) {
         sb.write("in/noise", noise_bytes(20000, 3));
         return true;
     },
     {"in", "dest/out.bin"},
     "Cannot write dest/out.bin: File too large\n",
     [] {
         const rlimit limit{8192, 8192};
         setrlimit(RLIMIT_FSIZE, &limit);
     }},
};

void PrintTo(const refusal &r, std::ostream *os) { *os << r.label; }

class Refused : public testing::TestWithParam<refusal> {};

TEST_P(Refused, OneLineNamingThePathAndTheOlderFileUntouched)
{
    sandbox sb;
    small_input(sb);
    sb.write("dest/out.bin", to_bytes("an older container\n"));
    if (!GetParam().setup(sb))
        GTEST_SKIP() << "cannot make this case here: " << std::strerror(errno);
    const tree_map before = snapshot(sb.work() / "dest");
    run_options opts;
    if (GetParam().in_child != nullptr)
        opts.in_child = GetParam().in_child;
    const run_result r = sb.run_wrap(GetParam().args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(sb.work() / "dest"), before);
    EXPECT_FALSE(sb.exists("nowhere"));
}

INSTANTIATE_TEST_SUITE_P(Faults, Refused, testing::ValuesIn(refusals), row_label<Refused::ParamType>);

// What stands at <file> and is not a file, or a symbolic link there to
// such a node: renaming over it would remove the node or the link, so it is
// refused and left, node, link and all, before anything is made. The same
// tree holds a name that the walk would refuse, so the refusal is seen to
// come before the walk.
struct special_output {
    const char *label;
    bool (*make)(const fs::path &); // false: the node cannot be made here
    const char *err;
};

bool directory_at(const fs::path &p) { return fs::create_directory(p); }

const special_output special_outputs[] = {
    {"FIFO", make_fifo, "Refusing FIFO dest/out.bin\n"},
    {"Socket", socket_at, "Refusing socket dest/out.bin\n"},
    {"Device", make_null_device, "Refusing device dest/out.bin\n"},
    {"Directory", directory_at, "Cannot replace dest/out.bin: Is a directory\n"},
};

void PrintTo(const special_output &s, std::ostream *os) { *os << s.label; }

class SpecialOutput : public testing::TestWithParam<special_output> {};

TEST_P(SpecialOutput, IsRefusedBeforeTheWalkAndLeftAsItWas)
{
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "a link to it at <file>" : "at <file>");
        sandbox sb;
        small_input(sb);
        sb.write("in/d/a\\b", to_bytes("x"));
        fs::create_directory(sb.work() / "dest");
        const fs::path at = sb.work() / "dest/out.bin";
        const fs::path node = through_link ? sb.work() / "dest/node" : at;
        if (!GetParam().make(node))
            GTEST_SKIP() << "cannot make this node here: " << std::strerror(errno);
        if (through_link)
            fs::create_symlink("node", at);
        struct stat before {};
        ASSERT_EQ(lstat(at.c_str(), &before), 0);
        run_options opts;
        opts.in_child = [] { alarm(30); }; // a FIFO opened would block the run
        const run_result r = sb.run_wrap({"in", "dest/out.bin"}, opts);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, GetParam().err);
        EXPECT_EQ(r.out, "");
        struct stat after {};
        ASSERT_EQ(lstat(at.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        const std::vector<std::string> expected =
            through_link ? std::vector<std::string>{"node", "out.bin"} : std::vector<std::string>{"out.bin"};
        EXPECT_EQ(names_in(sb.work() / "dest"), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(AtFile, SpecialOutput, testing::ValuesIn(special_outputs),
                         row_label<SpecialOutput::ParamType>);

// Other faults of <file> that the walk would otherwise come to first (the
// tree holds a name it refuses).
TEST(WrapOutput, FaultsOfTheFileComeBeforeTheWalk)
{
    struct output_case {
        const char *label;
        const char *file;
        std::string err;
    };
    const output_case cases[] = {
        {"empty", "", "Cannot create : No such file or directory\n"},
        {"no such directory", "nowhere/out.bin",
         "Cannot create nowhere/out.bin: No such file or directory\n"},
        {"inside the tree", "in/out.bin", "Refusing in/out.bin: it lies inside in\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        sandbox sb;
        small_input(sb);
        sb.write("in/d/a\\b", to_bytes("x"));
        const tree_map before = snapshot(sb.work());
        const run_result r = sb.run_wrap({"in", tc.file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(snapshot(sb.work()), before);
    }
}

// A link at <file> to a regular file is replaced, as is a dangling one: the
// rename takes the link's place and the file it named stays as it was.
TEST(WrapOutput, LinkAtTheFileToARegularFileOrNothingIsReplaced)
{
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "dangling" : "to a file");
        sandbox sb;
        small_input(sb);
        if (!dangling)
            sb.write("dest/target.bin", to_bytes("older\n"));
        else
            fs::create_directory(sb.work() / "dest");
        fs::create_symlink("target.bin", sb.work() / "dest/out.bin");
        const run_result r = sb.run_wrap({"in", "dest/out.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sb.work() / "dest/out.bin")));
        EXPECT_EQ(read_packed(sb.read("dest/out.bin")).faults, std::vector<std::string>{});
        if (!dangling)
            EXPECT_EQ(sb.read("dest/target.bin"), to_bytes("older\n"));
        else
            EXPECT_FALSE(fs::exists(fs::symlink_status(sb.work() / "dest/target.bin")));
    }
}

// /dev/stdout is a link to the run's own descriptor: with standard output a
// file (as in these tests), renaming over it would replace the system's link.
// A stream closed when the run began is opened on /dev/null, so its link
// does not pass for a dangling one.
TEST(WrapOutput, LinkToAStandardStreamIsRefused)
{
    struct stream_case {
        const char *label;
        const char *link;
        int closed; // -1: none
        const char *err;
    };
    const stream_case cases[] = {
        {"standard output, a file", "/dev/stdout", -1, "Refusing descriptor dest/out.bin\n"},
        {"standard output, through /dev/fd", "/dev/fd/1", -1, "Refusing descriptor dest/out.bin\n"},
        {"standard output, closed", "/dev/stdout", STDOUT_FILENO, "Refusing device dest/out.bin\n"},
        {"standard input, closed", "/dev/stdin", STDIN_FILENO, "Refusing device dest/out.bin\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        if (!fs::exists(fs::path(tc.link).parent_path()))
            GTEST_SKIP() << "no " << tc.link << " here";
        sandbox sb;
        small_input(sb);
        fs::create_directory(sb.work() / "dest");
        fs::create_symlink(tc.link, sb.work() / "dest/out.bin");
        run_options opts;
        const int closed = tc.closed;
        opts.in_child = [closed] {
            if (closed >= 0)
                close(closed);
        };
        const run_result r = sb.run_wrap({"in", "dest/out.bin"}, opts);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, tc.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(fs::is_symlink(sb.work() / "dest/out.bin"));
        EXPECT_EQ(fs::read_symlink(sb.work() / "dest/out.bin"), tc.link);
    }
}

// ---- <file> inside <dir>: packed into itself, or replacing an input ----

struct inside_case {
    const char *label;
    bool (*setup)(const sandbox &);
    const char *file;
};

bool nothing_more(const sandbox & /*sb*/) { return true; }

const inside_case inside_cases[] = {
    {"NewFileAtTheTop", nothing_more, "in/out.bin"},
    {"TheHeaderBlock", nothing_more, "in/header.imet"},
    {"AMember", nothing_more, "in/a"},
    {"DeepDown", nothing_more, "in/d/out.bin"},
    {"SpeltWithDotDot", nothing_more, "in/d/../out.bin"},
    {"SpeltFromOutside",
     [](const sandbox &sb) {
         fs::create_directory(sb.work() / "x");
         return true;
     },
     "x/../in/d/out.bin"},
    {"ThroughALinkedParent",
     [](const sandbox &sb) { return symlink("in/d", (sb.work() / "linked").c_str()) == 0; },
     "linked/out.bin"},
    {"TheTreeGivenThroughALinkedParent",
     [](const sandbox &sb) { return symlink(".", (sb.work() / "here").c_str()) == 0; }, "here/in/out.bin"},
};

void PrintTo(const inside_case &c, std::ostream *os) { *os << c.label; }

class OutputInsideTheTree : public testing::TestWithParam<inside_case> {};

TEST_P(OutputInsideTheTree, IsRefusedAndTheTreeLeftExactlyAsItWas)
{
    sandbox sb;
    small_input(sb);
    sb.write("in/out.bin", to_bytes("an older container\n"));
    ASSERT_TRUE(GetParam().setup(sb));
    const tree_map before = snapshot(sb.work() / "in");
    const std::vector<std::string> beside = names_in(sb.work());
    const run_result r = sb.run_wrap({"in", GetParam().file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Refusing ") + GetParam().file + ": it lies inside in\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(sb.work() / "in"), before);
    EXPECT_EQ(names_in(sb.work()), beside);
}

INSTANTIATE_TEST_SUITE_P(Refused, OutputInsideTheTree, testing::ValuesIn(inside_cases),
                         row_label<OutputInsideTheTree::ParamType>);

// A directory of the tree mounted elsewhere: going up from there never meets
// the tree, but the walk meets the new file in it. Needs a mount namespace
// of its own, so root.
TEST(WrapOutput, FileInABindMountOfTheTreeIsRefused)
{
    sandbox sb;
    small_input(sb);
    fs::create_directory(sb.work() / "bound");
    const std::string from = (sb.work() / "in/d").string();
    const std::string to = (sb.work() / "bound").string();
    const int probe = fork();
    ASSERT_GE(probe, 0);
    if (probe == 0)
        _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int probed = 0;
    waitpid(probe, &probed, 0);
    if (!WIFEXITED(probed) || WEXITSTATUS(probed) != 0)
        GTEST_SKIP() << "no mount namespace of its own here";
    const tree_map before = snapshot(sb.work() / "in");
    run_options opts;
    opts.in_child = [&from, &to] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
            _exit(124);
    };
    const run_result r = sb.run_wrap({"in", "bound/out.bin"}, opts);
    ASSERT_NE(r.status, 124) << "the bind mount could not be made";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Refusing bound/out.bin: it lies inside in\n");
    EXPECT_EQ(snapshot(sb.work() / "in"), before);
}

// Exchanges two paths of the sandbox again and again on a thread of its own,
// until it goes out of scope. ok is false where the system cannot.
class path_swapper {
  public:
    path_swapper(const fs::path &a, const fs::path &b) : a_(a.string()), b_(b.string())
    {
        ok = swap() == 0;
        if (ok)
            thread_ = std::thread([this] {
                while (!done_)
                    swap();
            });
    }
    ~path_swapper()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    path_swapper(const path_swapper &) = delete;
    path_swapper &operator=(const path_swapper &) = delete;
    path_swapper(path_swapper &&) = delete;
    path_swapper &operator=(path_swapper &&) = delete;

    bool ok = false;

  private:
    int swap() const { return renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE); }

    std::string a_, b_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The directory <file> goes into, swapped for a link into the tree and back
// again and again while the runs go on: a run checks the directory it makes
// its new file in, never one its path named a moment before, so it packs
// into the real directory or is refused, and the tree is never written in.
TEST(WrapOutput, DirectorySwappedForALinkIntoTheTreeIsNeverWrittenIn)
{
    sandbox sb;
    small_input(sb);
    fs::create_directory(sb.work() / "dest");
    fs::create_directory_symlink("in", sb.work() / "other");
    const tree_map before = snapshot(sb.work() / "in");
    std::optional<path_swapper> swapper;
    swapper.emplace(sb.work() / "dest", sb.work() / "other");
    if (!swapper->ok)
        GTEST_SKIP() << "no exchanging rename here";
    const int runs = tool_is_sanitized || tool_is_emulated() ? 40 : 200;
    int packed = 0;
    for (int run = 0; run < runs; run++) {
        const run_result r = sb.run_wrap({"in", "dest/header.imet"});
        if (r.status == 0)
            packed++;
        else
            EXPECT_EQ(r.err, "Refusing dest/header.imet: it lies inside in\n") << "run " << run;
        if (snapshot(sb.work() / "in") != before) {
            ADD_FAILURE() << "the tree was written in at run " << run;
            break;
        }
    }
    swapper.reset();
    // The runs that packed put their container in the real directory.
    const std::string real = fs::is_symlink(sb.work() / "dest") ? "other" : "dest";
    if (packed > 0 && !HasFailure()) {
        EXPECT_EQ(read_packed(sb.read(real + "/header.imet")).faults, std::vector<std::string>{});
    }
}

// The same for what stands at <file>: a FIFO in one of two directories
// swapped again and again under the name of <file>'s, and the runs check
// what stands in the directory they make their new file in, so the FIFO is
// refused or the run packs into the other directory, and the FIFO stays.
TEST(WrapOutput, FifoInADirectorySwappedIntoThePathIsNeverReplaced)
{
    sandbox sb;
    small_input(sb);
    fs::create_directory(sb.work() / "dest");
    fs::create_directory(sb.work() / "other");
    if (!make_fifo(sb.work() / "other/out.bin"))
        GTEST_SKIP() << "no FIFO here";
    std::optional<path_swapper> swapper;
    swapper.emplace(sb.work() / "dest", sb.work() / "other");
    if (!swapper->ok)
        GTEST_SKIP() << "no exchanging rename here";
    const int runs = tool_is_sanitized || tool_is_emulated() ? 40 : 200;
    for (int run = 0; run < runs; run++) {
        const run_result r = sb.run_wrap({"in", "dest/out.bin"});
        if (r.status != 0) {
            EXPECT_EQ(r.err, "Refusing FIFO dest/out.bin\n") << "run " << run;
        }
    }
    swapper.reset();
    EXPECT_TRUE(fs::is_fifo(sb.work() / "dest/out.bin") || fs::is_fifo(sb.work() / "other/out.bin"));
}

// Beside the tree, or in a directory whose name begins as the tree's does,
// <file> is no part of it.
TEST(WrapOutput, FileBesideTheTreeIsPacked)
{
    for (const char *file : {"out.bin", "in2/out.bin", "in/../out.bin"}) {
        SCOPED_TRACE(file);
        sandbox sb;
        small_input(sb);
        fs::create_directory(sb.work() / "in2");
        const run_result r = sb.run_wrap({"in", file});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_packed(sb.read(file)).faults, std::vector<std::string>{});
    }
}

// ---- "-": the container on standard output ----

bytes read_all(int fd)
{
    bytes got;
    u8 buf[65536];
    for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;)
        got.insert(got.end(), buf, buf + k);
    return got;
}

TEST(WrapOutput, DashWritesTheSameBytesToStandardOutput)
{
    sandbox sb;
    small_input(sb);
    // Large enough to take several pieces of the copy out.
    sb.write("in/noise.bin", noise_bytes(size_t{20} << 20, 7));
    ASSERT_EQ(sb.run_wrap({"in", "c.bin"}).status, 0);
    const bytes expected = sb.read("c.bin");

    const run_result to_file = sb.run_wrap({"in", "-"});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.err, "");
    EXPECT_TRUE(bytes(to_file.out.begin(), to_file.out.end()) == expected);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bytes piped;
    std::thread reader([&] { piped = read_all(fds[0]); });
    run_options opts;
    opts.in_child = [&] {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
    };
    const run_result to_pipe = sb.run_wrap({"in", "-"}, opts);
    close(fds[1]);
    reader.join();
    close(fds[0]);
    ASSERT_EQ(to_pipe.status, 0) << to_pipe.err;
    EXPECT_TRUE(piped == expected);
    // Nothing named "-", nor a new file left in the work directory.
    EXPECT_FALSE(sb.exists("-"));
    EXPECT_FALSE(has_new_file(sb.work()));
}

// Standard output redirected into the tree would be packed into the
// container written to it, or would overwrite one of the tree's files: the
// header block too, which the walk does not come to as a member.
TEST(WrapOutput, DashWithStandardOutputInsideTheTreeIsRefused)
{
    struct into_case {
        const char *label;
        const char *rel;
        int flags;
    };
    const into_case cases[] = {
        {"a new file", "in/d/out.bin", O_WRONLY | O_CREAT | O_TRUNC},
        {"a member, appended to", "in/a", O_WRONLY | O_APPEND},
        {"the header block, appended to", "in/header.imet", O_WRONLY | O_APPEND},
        {"the header block, written over", "in/header.imet", O_RDWR},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        sandbox sb;
        small_input(sb);
        const std::string into = (sb.work() / tc.rel).string();
        const int flags = tc.flags;
        run_options opts;
        opts.in_child = [&into, flags] {
            const int fd = open(into.c_str(), flags, 0644);
            dup2(fd, STDOUT_FILENO);
            close(fd);
        };
        // Made before the run: the new file, empty, is part of the tree then.
        if ((flags & O_CREAT) != 0)
            sb.write(tc.rel, {});
        const tree_map before = snapshot(sb.work() / "in");
        const run_result r = sb.run_wrap({"in", "-"}, opts);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Refusing standard output: it lies inside in\n");
        EXPECT_EQ(snapshot(sb.work() / "in"), before);
    }
}

TEST(WrapOutput, DashWithStandardOutputClosedIsAFault)
{
    sandbox sb;
    small_input(sb);
    run_options opts;
    opts.in_child = [] { close(STDOUT_FILENO); };
    const run_result r = sb.run_wrap({"in", "-"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write standard output: Bad file descriptor\n");
    run_options full;
    full.in_child = stdout_to_full_device;
    const run_result f = sb.run_wrap({"in", "-"}, full);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "Cannot write standard output: No space left on device\n");
}

// The other side of the names refusal: a name at the last offset is packed.
// (Fifteen levels, the other side of the nesting refusal, are in every
// round-trip tree.)
TEST(WrapLimits, NameAtOffset65535IsKept)
{
    sandbox sb;
    sb.write("in/header.imet", container::default_header());
    many_names(sb, 257);
    const run_result r = sb.run_wrap({"in", "c.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes c = sb.read("c.bin");
    EXPECT_EQ(read_packed(c).faults, std::vector<std::string>{});
    // The last node's name offset, just before the string table.
    const size_t nodes_at = 1536 + 32;
    const size_t last = nodes_at + size_t{12} * 257;
    EXPECT_EQ(be16(c.data() + last + 2), 65535);
    EXPECT_EQ(be32(c.data() + nodes_at + 8), 258U);
    ASSERT_EQ(sb.run({"c.bin", "out"}).status, 0);
    EXPECT_EQ(snapshot(sb.work() / "out"), snapshot(sb.work() / "in"));
}

// The files ahead of the packing are read from directories of their own: a
// run of empty directories after a small file, then directories each with a
// file of its own, must keep within the open-file limit most systems set.
TEST(WrapLimits, ManyDirectoriesKeepWithinTheUsualDescriptorLimit)
{
    sandbox sb;
    sb.write("in/header.imet", container::default_header());
    sb.write("in/a", to_bytes("first\n"));
    for (int k = 0; k < 1100; k++) {
        char name[16];
        std::snprintf(name, sizeof name, "d%04d", k);
        fs::create_directories(sb.work() / "in" / name);
    }
    for (int k = 0; k < 700; k++) {
        char name[16];
        std::snprintf(name, sizeof name, "p%03d", k);
        sb.write(std::string("in/") + name + "/f", to_bytes(name));
        fs::create_directories(sb.work() / "in" / name / "e");
    }
    run_options opts;
    opts.in_child = [] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
        setrlimit(RLIMIT_NOFILE, &limit);
    };
    const run_result r = sb.run_wrap({"in", "c.bin"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(sb.run({"c.bin", "out"}).status, 0);
    EXPECT_EQ(snapshot(sb.work() / "out"), snapshot(sb.work() / "in"));
}

// Under a low open-file limit the threads ahead take only the descriptors
// the placing thread leaves over: a tree that it alone can walk and pack
// always packs, on one core or many, at the first try and every one after.
TEST(WrapLimits, DeepTreesPackUnderALowDescriptorLimit)
{
    if (tool_is_emulated())
        GTEST_SKIP() << "the emulator's own descriptors count against the limit";
    struct deep_case {
        const char *label;
        int chains, levels;
        rlim_t limit;
    };
    const deep_case cases[] = {
        {"one chain of 15 holding a file", 1, 15, 24},
        {"20 chains of 14 each holding a file", 20, 14, 40},
    };
    for (const auto &tc : cases) {
        sandbox sb;
        sb.write("in/header.imet", container::default_header());
        for (int c = 0; c < tc.chains; c++) {
            std::string p = "in/c" + std::to_string(c); // the first level of each
            for (int k = 2; k <= tc.levels; k++)
                p += "/d" + std::to_string(k);
            sb.write(p + "/f", text_bytes(100 + size_t(c), u32(c)));
        }
        for (const bool one_core : {false, true}) {
            for (int attempt = 0; attempt < 5; attempt++) {
                SCOPED_TRACE(std::string(tc.label) + (one_core ? ", on one core" : "") + ", run " +
                             std::to_string(attempt));
                run_options opts;
                opts.in_child = [&tc, one_core] {
                    // Only the three streams, as a shell under this limit gives.
                    close_range(3, ~0U, 0);
                    const rlimit limit{tc.limit, tc.limit};
                    setrlimit(RLIMIT_NOFILE, &limit);
                    if (one_core) {
                        cpu_set_t cpus;
                        CPU_ZERO(&cpus);
                        CPU_SET(sched_getcpu(), &cpus);
                        sched_setaffinity(0, sizeof cpus, &cpus);
                    }
                };
                const run_result r = sb.run_wrap({"in", "c.bin"}, opts);
                ASSERT_EQ(r.status, 0) << r.err;
                ASSERT_EQ(sb.run({"c.bin", "out"}).status, 0);
                EXPECT_EQ(snapshot(sb.work() / "out"), snapshot(sb.work() / "in"));
                fs::remove_all(sb.work() / "out");
            }
        }
    }
}

// ---- When a member is compressed ----

struct store_case {
    const char *label;
    bytes contents;
    bool compressed_by_default, compressed_with_store;
};

bytes prefixed(std::string_view head, const bytes &rest)
{
    bytes b = to_bytes(head);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

const store_case store_cases[] = {
    {"Empty", {}, false, false},
    {"OneByte", to_bytes("L"), false, false},
    {"ThreeBytesOfTheTag", to_bytes("LZ7"), false, false},
    {"TagAlone", to_bytes("LZ77"), true, true},
    {"TagThenNoise", prefixed("LZ77", noise_bytes(200, 9)), true, true},
    {"TagLaterInText", prefixed("xLZ77", text_bytes(2000, 4)), true, false},
    {"Text", text_bytes(8000, 2), true, false},
    {"Noise", noise_bytes(4096, 3), false, false},
    // Any stream for 4 to 19 equal bytes takes at least a flag, a literal and
    // a reference: 4 bytes, so with the tag and the word 12 in all. Kept only
    // when strictly shorter than the file.
    {"TwelveZeros", bytes(12, 0), false, false},
    {"ThirteenZeros", bytes(13, 0), true, false},
    // Repeats farther apart than any span a sample of the file could see.
    {"NoiseRepeatedFarApart", repeated(noise_bytes(3000, 10), 200000), true, false},
};

void PrintTo(const store_case &c, std::ostream *os) { *os << c.label; }

class StoreRule : public testing::TestWithParam<store_case> {};

TEST_P(StoreRule, CompressedOnlyWhenShorterOrWhenItMustBe)
{
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "--store" : "default");
        sandbox sb;
        sb.write("in/header.imet", container::default_header());
        sb.write("in/f", GetParam().contents);
        std::vector<std::string> args{"in", "c.bin"};
        if (store)
            args.insert(args.begin(), "--store");
        const run_result r = sb.run_wrap(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes c = sb.read("c.bin");
        const packed_container p = read_packed(c);
        EXPECT_EQ(p.faults, std::vector<std::string>{});
        ASSERT_EQ(p.members.size(), 1U);
        const packed_member &m = p.members[0];
        EXPECT_EQ(m.compressed, store ? GetParam().compressed_with_store : GetParam().compressed_by_default);
        if (m.compressed)
            EXPECT_EQ(m.expanded_word, GetParam().contents.size());
        else
            EXPECT_EQ(m.payload_size, GetParam().contents.size());
        ASSERT_EQ(sb.run({"c.bin", "out"}).status, 0);
        EXPECT_EQ(sb.read("out/f"), GetParam().contents);
    }
}

INSTANTIATE_TEST_SUITE_P(Members, StoreRule, testing::ValuesIn(store_cases), row_label<StoreRule::ParamType>);

// ---- The layout against the tests' own builder, where the two agree ----

TEST(WrapLayout, StoredTopLevelTreeMatchesTheBuilder)
{
    // The builder neither aligns nor names a directory's parent; a tree with
    // one top-level directory, stored members and tables of 128 bytes (five
    // nodes, 36 bytes of names) needs only its gaps set to agree.
    const std::string first(20, 'a');
    container c;
    c.root.push_back(file(first + ".txt", text_bytes(100, 1)));
    c.root.push_back(dir("d", {file("b.bin", noise_bytes(100, 2)), file("c", bytes{})}));
    u32 offset = 128;
    for (entry *e : {c.root.data(), c.root[1].children.data(), &c.root[1].children[1]}) {
        e->gap = (32 - offset % 32) % 32;
        offset += e->gap + u32(wrap_member(*e).size());
    }
    sandbox sb;
    sb.write("in/header.imet", c.header);
    sb.write("in/" + first + ".txt", c.root[0].payload);
    sb.write("in/d/b.bin", c.root[1].children[0].payload);
    sb.write("in/d/c", {});
    const run_result r = sb.run_wrap({"--store", "in", "c.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes built = c.build();
    EXPECT_EQ(be32(built.data() + 1536 + 12), 128U) << "the tables are not the 128 bytes this case needs";
    EXPECT_EQ(sb.read("c.bin"), built);
}

// ---- Replacing <file> ----

// The same whether the new file has no name until it is complete or a
// hidden one, as where there are no unnamed files.
TEST(WrapOutput, OlderFileIsReplacedByRenameNeverRewritten)
{
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden name" : "no name");
        // The emulator's own system calls would meet the filter.
        if (hidden && tool_is_emulated())
            continue;
        sandbox sb;
        small_input(sb);
        sb.write("dest/out.bin", to_bytes("older\n"));
        fs::create_hard_link(sb.work() / "dest/out.bin", sb.work() / "dest/link.bin");
        run_options opts;
        opts.in_child = [hidden] {
            umask(022);
            if (hidden && !refuse_unnamed_files())
                _exit(no_filter_status);
        };
        const run_result r = sb.run_wrap({"in", "dest/out.bin"}, opts);
        if (r.status == no_filter_status)
            continue;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sb.read("dest/link.bin"), to_bytes("older\n"));
        EXPECT_EQ(read_packed(sb.read("dest/out.bin")).faults, std::vector<std::string>{});
        struct stat st {};
        ASSERT_EQ(stat((sb.work() / "dest/out.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644U);
        EXPECT_EQ(paths_of(snapshot(sb.work() / "dest")), (std::vector<std::string>{"link.bin", "out.bin"}));
    }
}

// Memory that runs out, at any of many moments: for the file read whole, the
// encoder's threads and their memory, or the threads ahead. Whatever the
// limit, the run packs the tree or ends in its one line, and leaves no new
// file; which limits are which depends on the host, so every one is allowed
// both outcomes.
TEST(WrapLimits, MemoryThatRunsOutEndsInItsFaultAndLeavesNoFile)
{
    // The sanitizers' and the emulator's own mappings would count against it.
    if (tool_is_sanitized || tool_is_emulated())
        GTEST_SKIP() << "an address-space limit here limits more than the tool";
    sandbox sb;
    sb.write("in/header.imet", container::default_header());
    sb.write("in/big.txt", word_text_bytes(size_t{8} << 20, 21));
    sb.write("in/small.txt", text_bytes(3000, 22));
    const bytes older = to_bytes("older\n");
    for (rlim_t mib = 20; mib <= 400; mib += 20) {
        SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
        sb.write("dest/out.bin", older);
        run_options opts;
        opts.in_child = [mib] {
            const rlimit limit{mib << 20, mib << 20};
            setrlimit(RLIMIT_AS, &limit);
        };
        const run_result r = sb.run_wrap({"in", "dest/out.bin"}, opts);
        ASSERT_EQ(paths_of(snapshot(sb.work() / "dest")), std::vector<std::string>{"out.bin"});
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            const packed_container got = read_packed(sb.read("dest/out.bin"));
            EXPECT_EQ(got.faults, std::vector<std::string>{});
            EXPECT_EQ(got.paths, (std::vector<std::string>{"big.txt", "small.txt"}));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Out of memory\n");
            EXPECT_EQ(sb.read("dest/out.bin"), older);
        }
    }
}

// Under an address-space limit the C library cannot make a heap for each
// thread, and a thread without one would map and unmap memory of its own
// for every allocation: 200 times slower on many small files. The pages the
// run is given, which count those mappings, show it without a clock.
TEST(WrapLimits, AnAddressSpaceLimitCostsNoMappingPerFile)
{
    if (tool_is_sanitized || tool_is_emulated())
        GTEST_SKIP() << "an address-space limit here limits more than the tool";
    sandbox sb;
    sb.write("in/header.imet", container::default_header());
    for (int k = 0; k < 2000; k++)
        sb.write("in/d" + std::to_string(k % 20) + "/f" + std::to_string(k),
                 noise_bytes(500 + size_t(k) % 1000, u32(k)));
    const run_result free_run = sb.run_wrap({"in", "free.bin"});
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    run_options opts;
    opts.in_child = [] {
        const rlimit limit{rlim_t{200} << 20, rlim_t{200} << 20};
        setrlimit(RLIMIT_AS, &limit);
    };
    const run_result limited = sb.run_wrap({"in", "limited.bin"}, opts);
    ASSERT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(sb.read("limited.bin"), sb.read("free.bin"));
    EXPECT_LT(limited.minor_faults, 3 * free_run.minor_faults)
        << "without the limit the run was given " << free_run.minor_faults << " pages";
}

// ---- Signals: the new file goes, the older one stays, the status says which signal ----

// Starts wrap-bundle on in, into dest/out.bin, with its standard error in
// the file err, and calls act(pid) once ready(pid) holds, asked every pause_us
// microseconds (0: without a pause). The run's wait status, or none when it
// ended first.
std::optional<int> act_when(const sandbox &sb, const std::function<bool(pid_t)> &ready,
                            const std::function<void(pid_t)> &act, const std::function<void()> &in_child = {},
                            useconds_t pause_us = 200)
{
    std::vector<std::string> cmd = wrap_tool_command();
    cmd.insert(cmd.end(), {"in", "dest/out.bin"});
    std::vector<char *> argv;
    argv.reserve(cmd.size() + 1);
    for (auto &s : cmd)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // Made before the fork: the child only makes system calls until exec.
    const std::string work = sb.work().string();
    const std::string err_path = (sb.work() / "err").string();
    const pid_t pid = fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(work.c_str()) != 0 || err < 0 || dup2(err, 2) != 2)
            _exit(125);
        if (in_child)
            in_child();
        execv(argv[0], argv.data());
        _exit(127);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (ready(pid)) {
            act(pid);
            if (waitpid(pid, &wstatus, 0) != pid)
                return std::nullopt;
            return wstatus;
        }
        if (pause_us > 0)
            usleep(pause_us);
    }
    return std::nullopt;
}

// Whether the run pid holds open a regular file in dir of at least the given
// size: its new file, named or not. The system shows a file of no name as
// "<dir>/#<inode> (deleted)", a hidden one under its name.
bool run_has_new_file(pid_t pid, const fs::path &dir, std::uintmax_t at_least)
{
    const std::string prefix = fs::canonical(dir).string() + "/";
    std::error_code ended; // the run may end while it is looked at
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ended)) {
        std::error_code gone;
        const std::string target = fs::read_symlink(e.path(), gone).string();
        struct stat st {};
        if (!gone && target.rfind(prefix, 0) == 0 && stat(e.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode) && std::uintmax_t(st.st_size) >= at_least)
            return true;
    }
    return false;
}

// The same, once the new file in dest/ has its first bytes: the walk is
// then over.
std::optional<int> act_on_new_file(const sandbox &sb, const std::function<void(pid_t)> &act,
                                   const std::function<void()> &in_child = {})
{
    const fs::path dest = sb.work() / "dest";
    return act_when(
        sb, [&](pid_t pid) { return run_has_new_file(pid, dest, 1); }, act, in_child);
}

// Packs a tree of 1 MiB files into dest/out.bin, over an older file there,
// and sends sig once the new file exists; a tree that packs too quickly to
// be caught is made larger and packed again. The run's wait status, or none
// when it was never caught. ignored: the run starts with sig ignored;
// hidden: its new file has a hidden name, as where there are no unnamed
// files.
struct signalled_run {
    int wstatus = 0;
    tree_map before; // dest/ before the run
    tree_map after;
};

std::optional<signalled_run> pack_and_signal(int sig, bool ignored, bool hidden = false)
{
    for (size_t files = 4; files <= 64; files *= 2) {
        sandbox sb;
        sb.write("in/header.imet", container::default_header());
        for (size_t k = 0; k < files; k++)
            sb.write("in/f" + std::to_string(k), word_text_bytes(size_t{1} << 20, u32(k)));
        sb.write("dest/out.bin", to_bytes("older\n"));
        signalled_run run;
        run.before = snapshot(sb.work() / "dest");
        const std::optional<int> wstatus = act_on_new_file(
            sb, [sig](pid_t pid) { kill(pid, sig); },
            [sig, ignored, hidden] {
                if (ignored)
                    std::signal(sig, SIG_IGN);
                if (hidden && !refuse_unnamed_files())
                    _exit(no_filter_status);
            });
        if (!wstatus)
            continue; // finished before the file was seen
        run.wstatus = *wstatus;
        if (WIFEXITED(run.wstatus) && WEXITSTATUS(run.wstatus) == no_filter_status)
            return std::nullopt;
        if (!ignored && WIFEXITED(run.wstatus) && WEXITSTATUS(run.wstatus) == 0)
            continue; // the signal came after the rename
        run.after = snapshot(sb.work() / "dest");
        return run;
    }
    return std::nullopt;
}

class Signalled : public testing::TestWithParam<int> {};

TEST_P(Signalled, RemovesTheNewFileAndKeepsTheOlderOne)
{
    const std::optional<signalled_run> run = pack_and_signal(GetParam(), false);
    ASSERT_TRUE(run) << "never caught the run while the new file existed";
    ASSERT_TRUE(WIFSIGNALED(run->wstatus)) << "exit status " << WEXITSTATUS(run->wstatus);
    EXPECT_EQ(WTERMSIG(run->wstatus), GetParam());
    EXPECT_EQ(run->after, run->before);
}

// Where the new file has a name until it is complete, the signal removes it.
TEST_P(Signalled, RemovesTheNewFilesHiddenName)
{
    // The emulator's own system calls would meet the filter.
    if (tool_is_emulated())
        GTEST_SKIP() << "no system call filter under the emulator";
    const std::optional<signalled_run> run = pack_and_signal(GetParam(), false, true);
    if (!run)
        GTEST_SKIP() << "no system call filter here, or the run was never caught";
    ASSERT_TRUE(WIFSIGNALED(run->wstatus)) << "exit status " << WEXITSTATUS(run->wstatus);
    EXPECT_EQ(WTERMSIG(run->wstatus), GetParam());
    EXPECT_EQ(run->after, run->before);
}

// Killed outright, the run can remove nothing: its new file has no name, so
// nothing is left of it either way.
TEST(WrapSignalled, KilledLeavesTheOlderFileAndNothingElse)
{
    const std::optional<signalled_run> run = pack_and_signal(SIGKILL, false);
    ASSERT_TRUE(run) << "never caught the run while the new file existed";
    ASSERT_TRUE(WIFSIGNALED(run->wstatus)) << "exit status " << WEXITSTATUS(run->wstatus);
    EXPECT_EQ(run->after, run->before);
}

// As under nohup: a signal ignored by whoever started the run stays ignored,
// and the run packs to its end.
TEST_P(Signalled, IgnoredByTheCallerIsIgnored)
{
    const std::optional<signalled_run> run = pack_and_signal(GetParam(), true);
    ASSERT_TRUE(run) << "never caught the run while the new file existed";
    ASSERT_TRUE(WIFEXITED(run->wstatus)) << "killed by signal " << WTERMSIG(run->wstatus);
    EXPECT_EQ(WEXITSTATUS(run->wstatus), 0);
    ASSERT_EQ(paths_of(run->after), std::vector<std::string>{"out.bin"});
    const packed_container got = read_packed(*run->after.at("out.bin"));
    EXPECT_EQ(got.faults, std::vector<std::string>{});
}

// Once the container has taken <file>'s name the run is done: a signal that
// comes then is too late to stop it, and the status says it succeeded. The
// run is stopped the moment <file> changes, before it can exit, then sent
// the signal and let go.
TEST_P(Signalled, AfterTheContainerIsInPlaceIsTooLate)
{
    for (int attempt = 0; attempt < 200; attempt++) {
        sandbox sb;
        small_input(sb);
        sb.write("dest/out.bin", to_bytes("older\n"));
        const std::string out = (sb.work() / "dest/out.bin").string();
        struct stat older {};
        ASSERT_EQ(stat(out.c_str(), &older), 0);
        const auto replaced = [&](pid_t /*pid*/) {
            struct stat now {};
            return stat(out.c_str(), &now) == 0 && now.st_ino != older.st_ino;
        };
        // A run that ends before it is stopped is reaped here, and is no
        // case: the wait after act then finds no child.
        const auto signal_stopped = [](pid_t pid) {
            int stopped = 0;
            kill(pid, SIGSTOP);
            if (waitpid(pid, &stopped, WUNTRACED) == pid && WIFSTOPPED(stopped)) {
                kill(pid, GetParam());
                kill(pid, SIGCONT);
            }
        };
        // Asked without a pause: the moment between the rename and the exit
        // is short.
        const std::optional<int> wstatus = act_when(sb, replaced, signal_stopped, {}, 0);
        if (!wstatus)
            continue;
        ASSERT_TRUE(WIFEXITED(*wstatus)) << "killed by signal " << WTERMSIG(*wstatus);
        EXPECT_EQ(WEXITSTATUS(*wstatus), 0);
        EXPECT_EQ(read_packed(sb.read("dest/out.bin")).faults, std::vector<std::string>{});
        return;
    }
    GTEST_SKIP() << "every run ended before it could be stopped after the rename";
}

INSTANTIATE_TEST_SUITE_P(Stop, Signalled, testing::Values(SIGINT, SIGTERM, SIGHUP), signal_label);

// A file that changes size after the walk saw it: the run is stopped as soon
// as the new file exists, so the walk is over while the large first file is
// still being packed, and the later file is changed before anything reads it.
// Small files are read ahead by other threads, large ones by the placing one.
TEST(WrapOutput, FileChangedAfterTheWalkIsAFault)
{
    struct change_case {
        const char *label;
        size_t size;
        size_t new_size;
    };
    const change_case cases[] = {
        {"small file grown", 3000, 3001},
        {"small file shrunk", 3000, 2999},
        {"large file grown", size_t{5} << 20, (size_t{5} << 20) + 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        std::optional<int> wstatus;
        for (size_t first = size_t{16} << 20; !wstatus && first <= size_t{256} << 20; first *= 2) {
            sandbox sb;
            sb.write("in/header.imet", container::default_header());
            sb.write("in/a_first", word_text_bytes(first, 23));
            sb.write("in/b_later", text_bytes(tc.size, 24));
            sb.write("dest/out.bin", to_bytes("older\n"));
            const tree_map before = snapshot(sb.work() / "dest");
            wstatus = act_on_new_file(sb, [&](pid_t pid) {
                kill(pid, SIGSTOP);
                fs::resize_file(sb.work() / "in/b_later", tc.new_size);
                kill(pid, SIGCONT);
            });
            if (!wstatus)
                continue; // finished before the new file was seen
            ASSERT_TRUE(WIFEXITED(*wstatus));
            EXPECT_EQ(WEXITSTATUS(*wstatus), 1);
            EXPECT_EQ(sb.read("err"), to_bytes("Changed while being packed: in/b_later\n"));
            EXPECT_EQ(snapshot(sb.work() / "dest"), before);
        }
        ASSERT_TRUE(wstatus) << "never caught the run while the new file existed";
    }
}

} // namespace
