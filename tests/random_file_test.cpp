// A container file opened for random access, as every system's platform
// layer opens it: read at any offset by many threads at once, under a name
// in UTF-8 whatever the system's own names are, however long its path, and
// with the same line for the same fault.
#include "container.h"
#include "scratch.h"

#include <platform/platform.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A directory of the test's own, removed after it.
class RandomFileOnEverySystem : public ::testing::Test {
  protected:
    static std::string utf8(const fs::path &p) { return scratch_dir::utf8(p); }
    static fs::path from_utf8(const std::string &s) { return {std::u8string(s.begin(), s.end())}; }

    std::string write(const fs::path &name, const bytes &data) const
    {
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        out.close();
        EXPECT_TRUE(out) << utf8(dir_ / name);
        return utf8(dir_ / name);
    }

    static bytes read_all(platform::random_file &f, u64 offset, size_t n)
    {
        bytes got(n);
        const bundle::result<size_t> k = f.read_at(offset, got.data(), n);
        EXPECT_TRUE(k) << k.fault().message;
        got.resize(k ? *k : 0);
        return got;
    }

    scratch_dir scratch_{"random-file-test"};
    const fs::path &dir_ = scratch_.path();
};

TEST_F(RandomFileOnEverySystem, ReadsAtAnyOffsetOnManyThreadsAtOnce)
{
    const bytes data = noise_bytes(size_t{1} << 20, 3);
    auto opened = platform::random_file::open(write("c.bin", data));
    ASSERT_TRUE(opened) << opened.fault().message;
    platform::random_file &f = **opened;
    ASSERT_EQ(f.size(), data.size());
    std::vector<std::thread> readers;
    std::vector<int> wrong(4, 0);
    for (size_t t = 0; t < wrong.size(); t++)
        readers.emplace_back([&, t] {
            for (size_t k = 0; k < 200; k++) {
                const size_t offset = (k * 7919 + t * 104729) % data.size();
                const bytes got = read_all(f, offset, 3000);
                const size_t n = std::min<size_t>(3000, data.size() - offset);
                if (got !=
                    bytes(data.begin() + std::ptrdiff_t(offset), data.begin() + std::ptrdiff_t(offset + n)))
                    wrong[t]++;
            }
        });
    for (std::thread &r : readers)
        r.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
    EXPECT_TRUE(read_all(f, data.size(), 10).empty());
}

// A name is UTF-8 on every system, Windows's UTF-16 names included.
TEST_F(RandomFileOnEverySystem, OpensANameInUtf8)
{
    const std::string name = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bin";
    const std::string path = write(from_utf8(name), to_bytes("accented"));
    auto opened = platform::random_file::open(path);
    ASSERT_TRUE(opened) << opened.fault().message;
    EXPECT_EQ(read_all(**opened, 0, 100), to_bytes("accented"));
}

// Deeper than the 260 characters a Windows path once held.
TEST_F(RandomFileOnEverySystem, OpensAPathLongerThanWindowsOnceHeld)
{
    fs::path deep;
    for (int k = 0; k < 12; k++)
        deep /= std::string(30, char('a' + k));
    std::error_code ec;
    fs::create_directories(dir_ / deep, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::string path = write(deep / "member.bin", to_bytes("deep"));
    ASSERT_GT(path.size(), 300U);
    auto opened = platform::random_file::open(path);
    ASSERT_TRUE(opened) << opened.fault().message;
    EXPECT_EQ(read_all(**opened, 1, 100), to_bytes("eep"));
}

// The line names the path as given. Bytes that are not UTF-8 cannot name
// a file on Windows; elsewhere they are a name like any other, here of no
// file.
TEST_F(RandomFileOnEverySystem, TheFaultNamesThePathAsGiven)
{
    const std::string missing = utf8(dir_ / "missing.bin");
    auto opened = platform::random_file::open(missing);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.fault().message, "Cannot open " + missing + ": No such file or directory");
    EXPECT_EQ(opened.fault().code, ENOENT);

    const std::string not_utf8 = utf8(dir_) + "/x\xff.bin";
    opened = platform::random_file::open(not_utf8);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.fault().message, "Cannot open " + not_utf8 + ": " +
                                          (on_windows ? "Invalid or incomplete multibyte or wide character"
                                                      : "No such file or directory"));
}

} // namespace
