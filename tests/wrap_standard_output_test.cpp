// "-": the container on standard output, the same bytes as into a file,
// and refused where standard output lies inside the tree.
#include "packed.h"
#include "sandbox.h"
#include "scratch.h"
#include "wrap_helpers.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <system_error>

namespace {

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

    run_options opts;
    opts.stdout_to = run_options::output::pipe;
    const run_result to_pipe = sb.run_wrap({"in", "-"}, opts);
    ASSERT_EQ(to_pipe.status, 0) << to_pipe.err;
    EXPECT_TRUE(bytes(to_pipe.out.begin(), to_pipe.out.end()) == expected);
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
        bool appends, made;
#ifndef _WIN32
        int flags;
#endif
    };
#ifdef _WIN32
#define FLAGS(posix)
#else
#define FLAGS(posix) , posix
#endif
    const into_case cases[] = {
        {"a new file", "in/d/out.bin", true, true FLAGS(O_WRONLY | O_CREAT | O_TRUNC)},
        {"a member, appended to", "in/a", true, false FLAGS(O_WRONLY | O_APPEND)},
        {"the header block, appended to", "in/header.imet", true, false FLAGS(O_WRONLY | O_APPEND)},
        {"the header block, written over", "in/header.imet", false, false FLAGS(O_RDWR)},
    };
#undef FLAGS
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        sandbox sb;
        small_input(sb);
        run_options opts;
#ifdef _WIN32
        // Opened by the support as the test's own handle, which the run inherits.
        opts.stdout_to = run_options::output::path;
        opts.stdout_path = tc.rel;
        opts.stdout_appends = tc.appends;
#else
        const std::string into = (sb.work() / tc.rel).string();
        const int flags = tc.flags;
        opts.in_child = [&into, flags] {
            const int fd = open(into.c_str(), flags, 0644);
            dup2(fd, STDOUT_FILENO);
            close(fd);
        };
#endif
        // Made before the run: the new file, empty, is part of the tree then.
        if (tc.made)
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
    opts.stdout_to = run_options::output::closed;
    const run_result r = sb.run_wrap({"in", "-"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot write standard output: Bad file descriptor\n");
    if (on_windows)
        return; // Windows has no device that is always full
    run_options full;
    full.in_child = stdout_to_full_device;
    const run_result f = sb.run_wrap({"in", "-"}, full);
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "Cannot write standard output: No space left on device\n");
}

} // namespace
