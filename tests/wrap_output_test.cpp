// What stands at <file>, and how it is replaced. A node that is not a
// regular file, or a link to one or to a standard stream, is refused and
// left as it was; the faults of <file> come before the walk's; a link to a
// regular file, or a dangling one, is replaced; and an older file is
// replaced by a rename, never written in.
#include "packed.h"
#include "param_names.h"
#include "sandbox.h"
#include "scratch.h"
#include "wrap_helpers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A name in the tree that the walk refuses, so that a fault seen instead is
// seen to come before the walk: a backslash in a name, which is a separator
// on Windows, where sixteen nested directories are refused instead.
void refused_by_the_walk(const sandbox &sb)
{
    if (on_windows)
        fs::create_directories(sb.work() / "in/n1/n2/n3/n4/n5/n6/n7/n8/n9/n10/n11/n12/n13/n14/n15/n16");
    else
        sb.write("in/d/a\\b", to_bytes("x"));
}

// What stands at a path, to be seen unchanged after a run: the node itself,
// not one made again in its place. Windows's C library has no lstat: the
// node's kind there.
struct node_seen {
#ifdef _WIN32
    fs::file_type type;
    bool operator==(const node_seen &) const = default;
#else
    ino_t ino;
    mode_t mode;
    dev_t rdev;
    bool operator==(const node_seen &) const = default;
#endif
};

node_seen seen_at(const fs::path &at)
{
#ifdef _WIN32
    return {fs::symlink_status(at).type()};
#else
    struct stat st {};
    EXPECT_EQ(lstat(at.c_str(), &st), 0) << at;
    return {st.st_ino, st.st_mode, st.st_rdev};
#endif
}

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
    {"Socket", on_windows ? make_socket : socket_at, "Refusing socket dest/out.bin\n"},
    {"Device", make_null_device, "Refusing device dest/out.bin\n"},
    {"Directory", directory_at, "Cannot replace dest/out.bin: Is a directory\n"},
};

void PrintTo(const special_output &s, std::ostream *os) { *os << s.label; }

class SpecialOutput : public testing::TestWithParam<special_output> {};

#ifdef _WIN32
// Windows's own forms of a FIFO and a device at <file>, which it has no
// nodes of in a directory: a named pipe, which stands in the pipes' own
// namespace, held open by the test as a FIFO's reader would be, and never
// connected to; and a device's name, which names the device in any
// directory.
void windows_form_is_refused(bool fifo)
{
    sandbox sb;
    small_input(sb);
    refused_by_the_walk(sb);
    fs::create_directory(sb.work() / "dest");
    const std::string file =
        fifo ? "\\\\.\\pipe\\unwrap-bundle-test-" + std::to_string(GetCurrentProcessId()) : "dest/NUL";
    const HANDLE pipe = fifo ? CreateNamedPipeA(file.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                                1, 0, 0, 0, nullptr)
                             : INVALID_HANDLE_VALUE;
    if (fifo) {
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    }
    const tree_map before = snapshot(sb.work());
    const run_result r = sb.run_wrap({"in", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(fifo ? "Refusing FIFO " : "Refusing device ") + file + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(sb.work()), before);
    if (fifo) {
        // Still waiting for its first writer: the run never opened it. A
        // pipe written to could be peeked at, and one whose writer came and
        // went is broken; Windows says one never opened listens still,
        // Wine that it has no writer to peek at.
        DWORD available = 0;
        EXPECT_EQ(PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr), 0);
        const DWORD why = GetLastError();
        EXPECT_TRUE(why == ERROR_PIPE_LISTENING || why == ERROR_BAD_PIPE) << why;
        CloseHandle(pipe);
    }
}
#endif

TEST_P(SpecialOutput, IsRefusedBeforeTheWalkAndLeftAsItWas)
{
#ifdef _WIN32
    if (GetParam().make == make_fifo || GetParam().make == make_null_device) {
        windows_form_is_refused(GetParam().make == make_fifo);
        return;
    }
#endif
    for (const bool through_link : {false, true}) {
        SCOPED_TRACE(through_link ? "a link to it at <file>" : "at <file>");
        if (through_link && on_windows)
            continue; // Wine cannot make a symbolic link
        sandbox sb;
        small_input(sb);
        refused_by_the_walk(sb);
        fs::create_directory(sb.work() / "dest");
        const fs::path at = sb.work() / "dest/out.bin";
        const fs::path node = through_link ? sb.work() / "dest/node" : at;
        if (!GetParam().make(node))
            GTEST_SKIP() << "cannot make this node here: " << std::strerror(errno);
        if (through_link)
            fs::create_symlink("node", at);
        const node_seen before = seen_at(at);
        run_options opts;
#ifndef _WIN32
        opts.in_child = [] { alarm(30); }; // a FIFO opened would block the run
#endif
        const run_result r = sb.run_wrap({"in", "dest/out.bin"}, opts);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, GetParam().err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(seen_at(at) == before);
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
        refused_by_the_walk(sb);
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
        ASSERT_TRUE(make_symlink("target.bin", sb.work() / "dest/out.bin"));
        const run_result r = sb.run_wrap({"in", "dest/out.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(is_symlink_at(sb.work() / "dest/out.bin"));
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
    SKIP_ON_WINDOWS("Windows has no links to the standard streams, and Wine cannot make a symbolic link");
#ifndef _WIN32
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
#endif
}

// An older <file> is replaced by a rename, never rewritten: the same whether
// the new file has no name until it is complete or a hidden one, as where
// there are no unnamed files (on Windows, its only way).
TEST(WrapOutput, OlderFileIsReplacedByRenameNeverRewritten)
{
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "hidden name" : "no name");
        // The emulator's own system calls would meet the filter; Windows
        // has only hidden names, which the first pass takes.
        if (hidden && (tool_is_emulated() || on_windows))
            continue;
        sandbox sb;
        small_input(sb);
        sb.write("dest/out.bin", to_bytes("older\n"));
        fs::create_hard_link(sb.work() / "dest/out.bin", sb.work() / "dest/link.bin");
        run_options opts;
#ifndef _WIN32
        opts.in_child = [hidden] {
            umask(022);
            if (hidden && !refuse_unnamed_files())
                _exit(no_filter_status);
        };
#endif
        const run_result r = sb.run_wrap({"in", "dest/out.bin"}, opts);
        if (r.status == no_filter_status)
            continue;
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sb.read("dest/link.bin"), to_bytes("older\n"));
        EXPECT_EQ(read_packed(sb.read("dest/out.bin")).faults, std::vector<std::string>{});
#ifndef _WIN32 // Windows has no umask, nor a mode beyond read-only
        struct stat st {};
        ASSERT_EQ(stat((sb.work() / "dest/out.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644U);
#endif
        EXPECT_EQ(paths_of(snapshot(sb.work() / "dest")), (std::vector<std::string>{"link.bin", "out.bin"}));
    }
}

} // namespace
