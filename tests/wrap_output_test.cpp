// What stands at <file>, and how it is replaced. A node that is not a
// regular file, or a link to one or to a standard stream, is refused and
// left as it was; the faults of <file> come before the walk's; a link to a
// regular file, or a dangling one, is replaced; and an older file is
// replaced by a rename, never written in.
#include "packed.h"
#include "param_names.h"
#include "sandbox.h"
#include "wrap_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

// An older <file> is replaced by a rename, never rewritten: the same whether
// the new file has no name until it is complete or a hidden one, as where
// there are no unnamed files.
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

} // namespace
