// A container's tree written by every system's platform layer, where the
// systems' file systems differ: names that differ only in case, which meet
// on Windows's and not on Linux's, a read-only file under a member's name, a
// tree deeper than Windows's old 260 characters, and a name that is not
// UTF-8, which Windows cannot hold.
#include "container.h"
#include "scratch.h"

#include <bundle/reader.h>
#include <platform/platform.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class TreeWriter : public ::testing::Test {
  protected:
    // The container written into out/ as unwrap-bundle writes it.
    error extract(const container &c) const
    {
        const bytes b = c.build();
        bundle::memory_source src(b.data(), b.size());
        platform::tree_writer writer({});
        if (error err = writer.open(scratch_dir::utf8(dir_ / "out")))
            return err;
        return bundle::read_container(src, writer);
    }
    std::string read(const fs::path &rel) const
    {
        std::ifstream in(dir_ / "out" / rel, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    size_t entries(const fs::path &rel) const
    {
        return size_t(std::distance(fs::directory_iterator(dir_ / "out" / rel), fs::directory_iterator()));
    }

    scratch_dir scratch_{"tree-writer-test"};
    const fs::path &dir_ = scratch_.path();
};

// On Windows the later member replaces the earlier, as a repeated name
// does; on Linux both stand.
TEST_F(TreeWriter, NamesThatDifferInCaseOnlyMeetOnWindows)
{
    container c;
    c.root = {file("Readme.txt", "earlier"), file("readme.TXT", "later")};
    ASSERT_FALSE(extract(c));
    EXPECT_EQ(entries(""), on_windows ? 2U : 3U); // header.imet too
    EXPECT_EQ(read("readme.TXT"), "later");
    EXPECT_EQ(read("Readme.txt"), on_windows ? "later" : "earlier");
}

// A file and a directory whose names meet give the fault of an exact clash.
TEST_F(TreeWriter, AFileMeetingADirectoryByCaseIsTheFaultOfAnExactClash)
{
    container exact;
    exact.root = {dir("data", {file("x", "x")}), file("data", "file")};
    const error clash = extract(exact);
    EXPECT_EQ(clash.message, "Cannot create data: Is a directory");
    fs::remove_all(dir_ / "out");

    container by_case;
    by_case.root = {dir("Data", {file("x", "x")}), file("data", "file")};
    const error met = extract(by_case);
    EXPECT_EQ(met.message, on_windows ? clash.message : "");
}

TEST_F(TreeWriter, AReadOnlyFileUnderAMembersNameIsReplaced)
{
    container c;
    c.root = {file("a.txt", "new")};
    fs::create_directories(dir_ / "out");
    std::ofstream(dir_ / "out" / "a.txt") << "old";
    fs::permissions(dir_ / "out" / "a.txt",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    ASSERT_FALSE(extract(c));
    EXPECT_EQ(read("a.txt"), "new");
    EXPECT_EQ(entries(""), 2U);
}

TEST_F(TreeWriter, ATreeDeeperThanWindowsOnceHeldIsWritten)
{
    entry leaf = file("member.bin", "deep");
    for (int k = 11; k >= 0; k--)
        leaf = dir(std::string(30, char('a' + k)), {leaf});
    container c;
    c.root = {leaf};
    ASSERT_FALSE(extract(c));
    fs::path deep;
    for (int k = 0; k < 12; k++)
        deep /= std::string(30, char('a' + k));
    EXPECT_GT((dir_ / "out" / deep).native().size(), 300U);
    EXPECT_EQ(read(deep / "member.bin"), "deep");
}

// Member names are bytes: Windows's names are UTF-16, which holds only those
// that are UTF-8. Such a name is unsafe there, refused before anything is
// made for it, and shown as the listing shows it.
TEST_F(TreeWriter, ANameThatIsNotUtf8CannotBeWrittenOnWindows)
{
    container c;
    c.root = {file("caf\xc3\xa9.txt", "utf-8"), file("x\xff.bin", "latin")};
    const error err = extract(c);
    EXPECT_EQ(err.message, on_windows ? "Unsafe name \"x\\xff.bin\": not UTF-8" : "");
    EXPECT_EQ(read(fs::path(u8"caf\u00e9.txt")), "utf-8");
}

} // namespace
