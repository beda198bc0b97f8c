// The container's new file, as every system's platform layer makes it:
// beside <file>, taking its name only once complete, so that a fault, an
// abandoned run or a file held elsewhere leaves <file> as it was.
#include "container.h"
#include "scratch.h"

#include <platform/platform.h>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class OutputFile : public ::testing::Test {
  protected:
    std::string path(const char *name) const { return scratch_dir::utf8(dir_ / name); }
    void write(const char *name, std::string_view text) const
    {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string read(const char *name) const
    {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_))
            out.push_back(e.path().filename().string());
        return out;
    }

    // check, open_dir and create, as the programs call them.
    static error begin(platform::output_file &out, const std::string &name)
    {
        if (error err = out.check(name))
            return err;
        if (error err = out.open_dir())
            return err;
        return out.create();
    }
    static error put(platform::output_file &out, std::string_view text)
    {
        return out.write_at(0, reinterpret_cast<const u8 *>(text.data()), text.size(), false);
    }

    scratch_dir scratch_{"output-file-test"};
    const fs::path &dir_ = scratch_.path();
};

TEST_F(OutputFile, ReplacesAnOlderFileOnlyOnceComplete)
{
    write("c.bin", "older");
    platform::output_file out({});
    ASSERT_FALSE(begin(out, path("c.bin")));
    ASSERT_FALSE(put(out, "newer, and longer"));
    EXPECT_EQ(read("c.bin"), "older");
    ASSERT_FALSE(out.finish());
    EXPECT_EQ(read("c.bin"), "newer, and longer");
    EXPECT_EQ(names(), std::vector<std::string>{"c.bin"});
    // No longer hidden, nor read-only: as any file the program makes.
    EXPECT_NE(fs::status(dir_ / "c.bin").permissions() & fs::perms::owner_write, fs::perms::none);
#ifdef _WIN32
    EXPECT_EQ(GetFileAttributesW((dir_ / "c.bin").wstring().c_str()) & FILE_ATTRIBUTE_HIDDEN, 0U);
#endif
}

// Linux renames over a read-only file, the directory's permissions being
// the only ones that count; Windows is made to do the same.
TEST_F(OutputFile, AReadOnlyFileIsReplaced)
{
    write("c.bin", "older");
    fs::permissions(dir_ / "c.bin", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    platform::output_file out({});
    ASSERT_FALSE(begin(out, path("c.bin")));
    ASSERT_FALSE(put(out, "newer"));
    ASSERT_FALSE(out.finish());
    EXPECT_EQ(read("c.bin"), "newer");
    EXPECT_EQ(names(), std::vector<std::string>{"c.bin"});
}

TEST_F(OutputFile, AnAbandonedFileLeavesNothingBehind)
{
    write("c.bin", "older");
    {
        platform::output_file out({});
        ASSERT_FALSE(begin(out, path("c.bin")));
        ASSERT_FALSE(put(out, "never finished"));
    }
    EXPECT_EQ(read("c.bin"), "older");
    EXPECT_EQ(names(), std::vector<std::string>{"c.bin"});
}

// What the new file could not replace, or should not: with the lines of
// the same faults on either system.
TEST_F(OutputFile, ADirectoryOrADeviceAtTheNameIsRefused)
{
    fs::create_directory(dir_ / "d");
    platform::output_file to_dir({});
    EXPECT_EQ(begin(to_dir, path("d")).message, "Cannot replace " + path("d") + ": Is a directory");

    const std::string null_device = on_windows ? "NUL" : "/dev/null";
    platform::output_file to_device({});
    EXPECT_EQ(begin(to_device, null_device).message, "Refusing device " + null_device);
    EXPECT_EQ(names(), std::vector<std::string>{"d"});
}

// A file another process holds open: Linux replaces it under the reader,
// who keeps the older bytes; Windows cannot while the holder forbids it, and
// then the run says so and nothing is lost.
TEST_F(OutputFile, AFileHeldOpenElsewhereIsReplacedOrLeftWhole)
{
    write("c.bin", "older");
#ifdef _WIN32
    const std::wstring held_name = (dir_ / "c.bin").wstring();
    const HANDLE held = CreateFileW(held_name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
    std::ifstream held(dir_ / "c.bin", std::ios::binary);
#endif
    platform::output_file out({});
    ASSERT_FALSE(begin(out, path("c.bin")));
    ASSERT_FALSE(put(out, "newer"));
    const error err = out.finish();
#ifdef _WIN32
    CloseHandle(held);
    EXPECT_EQ(err.message, "Cannot replace " + path("c.bin") + ": Device or resource busy");
    EXPECT_EQ(read("c.bin"), "older");
#else
    EXPECT_FALSE(err) << err.message;
    EXPECT_EQ(read("c.bin"), "newer");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(held), {}), "older");
#endif
    EXPECT_EQ(names(), std::vector<std::string>{"c.bin"});
}

} // namespace
