// The platform layer's own promises, where no run of a program shows them:
// the descriptors a packing leaves behind, and the end of a file read at
// random.
#include "sandbox.h"
#include "scratch.h"

#include <bundle/pack.h>
#include <platform/platform.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using bundle::u8;

#ifndef _WIN32
size_t open_descriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd"))
        n++;
    return n;
}
#endif

// A packing that stops at a fault leaves the directories it had entered;
// the tree closes them, so that a caller that packs again and again (a
// Python program) runs out of nothing.
TEST(TreeReader, ClosesTheDirectoriesAPackingLeftOpen)
{
    SKIP_ON_WINDOWS("the tree there holds no directory open: it reads each file by its path");
#ifndef _WIN32
    sandbox sb;
    sb.write("t/header.imet", bytes(bundle::header_block_size, 0));
    sb.write("t/a/b/c.txt", to_bytes("c"));
    const size_t before = open_descriptors();
    {
        platform::tree_reader tree;
        ASSERT_FALSE(tree.open((sb.work() / "t").string()));
        u8 header[bundle::header_block_size];
        ASSERT_FALSE(tree.read_header(header, nullptr));
        bundle::pack_plan plan(tree.path());
        ASSERT_FALSE(tree.walk(plan, nullptr));
        ASSERT_FALSE(plan.finish());
        // As the packer enters a and a/b, then meets a fault in c.txt.
        ASSERT_FALSE(tree.input().enter_dir(plan, 1));
        ASSERT_FALSE(tree.input().enter_dir(plan, 2));
        EXPECT_EQ(open_descriptors(), before + 3);
    }
    EXPECT_EQ(open_descriptors(), before);
#endif
}

// A file's end is where seeking to it says, as a block device's size is not
// in its status, and nothing is read past it: /dev/zero has no end to seek
// to and gives no bytes, as it never ends.
TEST(RandomFile, EndsWhereSeekingToTheEndSays)
{
    sandbox sb;
    sb.write("f.bin", to_bytes("0123456789"));
    bundle::result<std::unique_ptr<platform::random_file>> opened =
        platform::random_file::open((sb.work() / "f.bin").string());
    ASSERT_TRUE(opened) << opened.fault().message;
    platform::random_file &f = **opened;
    EXPECT_EQ(f.size(), 10U);
    u8 buf[16] = {};
    const auto read_at = [&](platform::random_file &file, bundle::u64 offset) {
        const bundle::result<size_t> got = file.read_at(offset, buf, sizeof buf);
        EXPECT_TRUE(got) << got.fault().message;
        return got ? *got : ~size_t{0};
    };
    EXPECT_EQ(read_at(f, 6), 4U);
    EXPECT_EQ(read_at(f, 10), 0U);
    EXPECT_EQ(read_at(f, 11), 0U);

    if (on_windows)
        return; // the null device there ends at once, as any empty file does
    bundle::result<std::unique_ptr<platform::random_file>> zero = platform::random_file::open("/dev/zero");
    ASSERT_TRUE(zero) << zero.fault().message;
    EXPECT_EQ((*zero)->size(), 0U);
    EXPECT_EQ(read_at(**zero, 0), 0U);
}

// What a size says nothing of is read in order: a FIFO, a character
// device, a file of /proc, an empty file; the rest at random, a directory
// too, so that random_file::open names its fault.
TEST(StreamFile, TakesWhatHasNoSizeThatSaysItsBytes)
{
    SKIP_ON_WINDOWS("a container read in order is the Python module's, which Windows builds have not");
#ifndef _WIN32
    sandbox sb;
    sb.write("f.bin", to_bytes("0123456789"));
    sb.write("empty.bin", {});
    ASSERT_EQ(mkfifo((sb.work() / "fifo").c_str(), 0600), 0);
    const struct {
        std::string path;
        bool random;
    } cases[] = {
        {(sb.work() / "f.bin").string(), true},
        {sb.work().string(), true},
        {(sb.work() / "empty.bin").string(), false},
        {(sb.work() / "fifo").string(), false},
        {"/dev/zero", false},
        {"/proc/self/status", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::reads_at_random(c.path), c.random);
    }

    // A FIFO opens at once, and its bytes come whole however they arrive.
    const int held = open((sb.work() / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    const int writer = open((sb.work() / "fifo").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    bundle::result<std::unique_ptr<platform::stream_file>> fifo =
        platform::stream_file::open((sb.work() / "fifo").string());
    ASSERT_TRUE(fifo) << fifo.fault().message;
    ASSERT_EQ(::write(writer, "01234", 5), 5);
    ASSERT_EQ(::write(writer, "56789", 5), 5);
    close(writer);
    u8 buf[16] = {};
    const bundle::result<size_t> got = (*fifo)->read(buf, sizeof buf);
    ASSERT_TRUE(got) << got.fault().message;
    EXPECT_EQ(bytes(buf, buf + *got), to_bytes("0123456789"));
    close(held);

    bundle::result<std::unique_ptr<platform::stream_file>> zero = platform::stream_file::open("/dev/zero");
    ASSERT_TRUE(zero);
    const bundle::result<size_t> zeros = (*zero)->read(buf, sizeof buf);
    ASSERT_TRUE(zeros);
    EXPECT_EQ(*zeros, sizeof buf);
    const bundle::result<std::unique_ptr<platform::stream_file>> missing =
        platform::stream_file::open((sb.work() / "no-such").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.fault().message,
              "Cannot open " + (sb.work() / "no-such").string() + ": No such file or directory");
#endif
}

// A loop device over a file of 8 KiB: its status says 0 bytes, its end 8192.
TEST(RandomFile, ABlockDeviceHasItsWholeSize)
{
    SKIP_ON_WINDOWS("Windows has no loop devices");
#ifndef _WIN32
    sandbox sb;
    sb.write("img.bin", bytes(8192, 7));
    const std::string image = (sb.work() / "img.bin").string();
    const std::string name = (sb.work() / "loop").string();
    const std::string attach = "losetup -f --show " + image + " >" + name + " 2>/dev/null";
    // NOLINTNEXTLINE(cert-env33-c): the test's own command, of its own paths
    if (geteuid() != 0 || std::system(attach.c_str()) != 0)
        GTEST_SKIP() << "no loop device to be had here";
    const bytes said = sb.read("loop");
    const std::string device(said.begin(), said.end() - (said.empty() ? 0 : 1));
    const bundle::result<std::unique_ptr<platform::random_file>> f = platform::random_file::open(device);
    std::system(("losetup -d " + device).c_str()); // NOLINT(cert-env33-c): as above
    ASSERT_TRUE(f) << f.fault().message;
    EXPECT_EQ((*f)->size(), 8192U);
#endif
}

} // namespace

#ifndef _WIN32
namespace {
std::atomic<int> handled{0};
extern "C" void note_interrupt(int /*sig*/) { handled.fetch_add(1); }
} // namespace
#endif

// A SIGINT while counting reaches the handler that stood before and the
// count; a default or ignored SIGINT is no handler of the caller's, and
// nothing is counted then.
TEST(CountInterrupts, CountsAndHandsOnOnlyWhileACallerHandlerStands)
{
    SKIP_ON_WINDOWS("the count of interrupts is the Python module's, which Windows builds have not");
#ifndef _WIN32
    struct sigaction was {};
    ASSERT_EQ(sigaction(SIGINT, nullptr, &was), 0);
    for (const auto handler : {SIG_DFL, SIG_IGN}) {
        ASSERT_NE(std::signal(SIGINT, handler), SIG_ERR);
        EXPECT_FALSE(platform::count_interrupts());
    }
    ASSERT_NE(std::signal(SIGINT, note_interrupt), SIG_ERR);
    handled = 0;
    ASSERT_TRUE(platform::count_interrupts());
    ASSERT_TRUE(platform::count_interrupts()); // nested
    const unsigned before = platform::interrupts_counted();
    std::raise(SIGINT);
    EXPECT_EQ(platform::interrupts_counted(), before + 1);
    EXPECT_EQ(handled.load(), 1);
    platform::stop_counting_interrupts();
    std::raise(SIGINT); // still counting: one count_interrupts is left
    EXPECT_EQ(platform::interrupts_counted(), before + 2);
    platform::stop_counting_interrupts();
    std::raise(SIGINT); // the caller's handler alone
    EXPECT_EQ(platform::interrupts_counted(), before + 2);
    EXPECT_EQ(handled.load(), 3);
    ASSERT_EQ(sigaction(SIGINT, &was, nullptr), 0);
#endif
}
