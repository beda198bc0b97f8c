// <file> inside <dir>: it would be packed into itself or replace one of the
// tree's files, so it is refused however its path is spelt, and the tree is
// left exactly as it was; beside the tree it is packed.
#include "packed.h"
#include "param_names.h"
#include "sandbox.h"
#include "scratch.h"
#include "wrap_helpers.h"

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

namespace {

struct inside_case {
    const char *label;
    bool (*setup)(const sandbox &);
    const char *file;
};

bool nothing_more(const sandbox & /*sb*/) { return true; }

bool link_at(const fs::path &to, const fs::path &at) { return make_symlink(to, at); }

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
    {"ThroughALinkedParent", [](const sandbox &sb) { return link_at("in/d", sb.work() / "linked"); },
     "linked/out.bin"},
    {"TheTreeGivenThroughALinkedParent", [](const sandbox &sb) { return link_at(".", sb.work() / "here"); },
     "here/in/out.bin"},
};

void PrintTo(const inside_case &c, std::ostream *os) { *os << c.label; }

class OutputInsideTheTree : public testing::TestWithParam<inside_case> {};

TEST_P(OutputInsideTheTree, IsRefusedAndTheTreeLeftExactlyAsItWas)
{
    sandbox sb;
    small_input(sb);
    sb.write("in/out.bin", to_bytes("an older container\n"));
    if (!GetParam().setup(sb)) {
        ASSERT_TRUE(on_windows) << "cannot make a symbolic link";
        GTEST_SKIP() << "Wine cannot make a symbolic link";
    }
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
    SKIP_ON_WINDOWS("Windows has no bind mounts");
#ifndef _WIN32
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
#endif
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

} // namespace
