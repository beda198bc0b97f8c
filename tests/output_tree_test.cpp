// What the tool does with what already stands in the output directory.
#include "sandbox.h"
#include "scratch.h"

#include <gtest/gtest.h>

namespace {

// The first payload is the longer one on purpose: if the second were written over it without
// cutting the file to length, out/a would read "second and longer".
TEST(OutputTree, LaterMemberOfTheSameNameWins)
{
    sandbox sb;
    container c;
    c.root = {file("a", "first, and longer"), file("a", "second")};
    sb.write("x.bin", c.build());
    const run_result r = sb.run({"x.bin", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sb.read("out/a"), to_bytes("second"));
}

TEST(OutputTree, NamesThatMeetTheWrongKindOfFileAreReported)
{
    {
        sandbox sb;
        sb.write("x.bin", container::small_tree().build());
        sb.write("out/d", to_bytes("a file where the archive has a directory"));
        const run_result r = sb.run({"x.bin", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot enter directory d: Not a directory\n");
        // The file in the way must keep its contents, so a failed entry into d may neither replace
        // nor empty it.
        EXPECT_EQ(sb.read("out/d"), to_bytes("a file where the archive has a directory"));
    }
    {
        sandbox sb;
        sb.write("x.bin", container::small_tree().build());
        fs::create_directories(sb.work() / "out/b.bin");
        const run_result r = sb.run({"x.bin", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot create b.bin: Is a directory\n");
        EXPECT_TRUE(fs::is_directory(sb.work() / "out/b.bin"));
        // The run fails over b.bin, yet the member inside d must still come out whole.
        EXPECT_EQ(sb.read("out/d/a.bin"), container::small_tree().at("d/a.bin").payload);
    }
}

TEST(OutputTree, SymbolicLinksAreNeverFollowed)
{
    struct link_case {
        const char *path;   // under the output directory
        const char *target; // under outside/
    };
    const link_case cases[] = {
        {"d", "dir"},              // an archive directory
        {"b.bin", "victim"},       // a member
        {"header.imet", "victim"}, // the header block
        {"b.bin", "missing"},      // a dangling link would be created through
        {"d/a.bin", "victim"},     // a member inside an archive directory
        {"d/a.bin", "dir"},        // the same, pointing at a directory
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.path) + " linked to " + tc.target);
        // Wine shows a link to a file as the file it names, and a dangling
        // one as nothing: only a link to a directory is a reparse point there.
        if (on_windows && std::string(tc.target) != "dir")
            continue;
        sandbox sb;
        sb.write("x.bin", container::small_tree().build());
        const fs::path link = sb.work() / "out" / tc.path;
        fs::create_directories(link.parent_path());
        fs::create_directories(sb.outside() / "dir");
        write_file(sb.outside() / "victim", to_bytes("must stay"));
        ASSERT_TRUE(make_symlink(sb.outside() / tc.target, link));

        const run_result r = sb.run({"x.bin", "out"});
        EXPECT_EQ(r.status, 1) << tc.path;
        EXPECT_EQ(r.err, "Refusing symbolic link " + link.filename().string() + "\n") << tc.path;
        EXPECT_EQ(read_file(sb.outside() / "victim"), to_bytes("must stay")) << tc.path;
        EXPECT_TRUE(fs::is_empty(sb.outside() / "dir")) << tc.path;
        EXPECT_FALSE(fs::exists(sb.outside() / "missing")) << tc.path;
        EXPECT_TRUE(is_symlink_at(link)) << tc.path;
    }
}

TEST(OutputTree, OutputDirectoryNamedByTheUserMayBeALink)
{
    sandbox sb;
    sb.write("x.bin", container::small_tree().build());
    fs::create_directories(sb.outside() / "real");
    ASSERT_TRUE(make_symlink(sb.outside() / "real", sb.work() / "out"));
    const run_result r = sb.run({"x.bin", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(sb.outside() / "real/d/a.bin"), container::small_tree().at("d/a.bin").payload);
}

} // namespace
