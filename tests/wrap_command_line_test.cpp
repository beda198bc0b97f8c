// wrap-bundle's command line: --help and --version on standard output, the
// usage line for arguments it cannot take, and "--" before names that look
// like options.
#include "packed.h"
#include "sandbox.h"
#include "wrap_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the tool in a scratch directory and compares its exit status and both output streams with
// the exact text expected. The usage line is shared by two sides of the contract: help opens with
// it on standard output and succeeds, while a refused command line puts it alone on standard error
// and ends in 1. The last case reads its results back by extracting what was packed.
const std::string usage = "Usage: wrap-bundle [--store | --like ORIGINAL] <dir> <file>\n";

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
    SKIP_ON_WINDOWS("Windows has no device that is always full");
    run_options full;
    full.in_child = stdout_to_full_device;
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        sandbox sb;
        const run_result r = sb.run_wrap({option}, full);
        // Tells a reported fault from a process that a signal ended.
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot write standard output: No space left on device\n");
    }
}

TEST(WrapCommandLine, WrongArgumentsGiveTheUsageAndWriteNothing)
{
    // An option or marker does not count as a name: "--store" alone leaves none, and "--", "in"
    // leaves one where two are needed.
    const std::vector<std::vector<std::string>> lines = {
        {},          {"in"},      {"in", "c.bin", "extra"}, {"--bogus", "in", "c.bin"}, {"in", "c.bin", "-s"},
        {"--store"}, {"--", "in"}};
    for (const auto &args : lines) {
        SCOPED_TRACE(testing::PrintToString(args));
        sandbox sb;
        // With a tree ready to pack, an accepted line could write something, so the equal
        // snapshots mean something.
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
    // Before the marker "--store" is still the option; in the run above, after it, the same word
    // named the directory.
    const run_result dash = sb.run_wrap({"--store", "--", "-d", "-c.bin"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    ASSERT_EQ(sb.run({"c.bin", "out"}).status, 0);
    EXPECT_EQ(snapshot(sb.work() / "out"), snapshot(sb.work() / "--store"));
    ASSERT_EQ(sb.run({"-c.bin", "out-d"}).status, 0);
    EXPECT_EQ(snapshot(sb.work() / "out-d"), snapshot(sb.work() / "-d"));
}

} // namespace
