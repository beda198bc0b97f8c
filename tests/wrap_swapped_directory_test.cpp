// The directory of <file> swapped for another again and again while runs go
// on: a run checks the directory it makes its new file in, never the one its
// path named a moment before.
#include "packed.h"
#include "sandbox.h"
#include "wrap_helpers.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifndef _WIN32
// Exchanges two paths of the sandbox again and again on a thread of its own,
// until it goes out of scope. ok is false where the system cannot.
class path_swapper {
  public:
    path_swapper(const fs::path &a, const fs::path &b) : a_(a.string()), b_(b.string())
    {
        ok = swap() == 0;
        if (ok)
            thread_ = std::thread([this] {
                while (!done_)
                    swap();
            });
    }
    ~path_swapper()
    {
        done_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    path_swapper(const path_swapper &) = delete;
    path_swapper &operator=(const path_swapper &) = delete;
    path_swapper(path_swapper &&) = delete;
    path_swapper &operator=(path_swapper &&) = delete;

    bool ok = false;

  private:
    int swap() const { return renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE); }

    std::string a_, b_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};
#endif

// The directory <file> goes into, swapped for a link into the tree and back
// again and again while the runs go on: a run checks the directory it makes
// its new file in, never one its path named a moment before, so it packs
// into the real directory or is refused, and the tree is never written in.
TEST(WrapOutput, DirectorySwappedForALinkIntoTheTreeIsNeverWrittenIn)
{
    SKIP_ON_WINDOWS("Windows has no exchanging rename, and Wine cannot make a symbolic link");
#ifndef _WIN32
    sandbox sb;
    small_input(sb);
    fs::create_directory(sb.work() / "dest");
    fs::create_directory_symlink("in", sb.work() / "other");
    const tree_map before = snapshot(sb.work() / "in");
    std::optional<path_swapper> swapper;
    swapper.emplace(sb.work() / "dest", sb.work() / "other");
    if (!swapper->ok)
        GTEST_SKIP() << "no exchanging rename here";
    const int runs = tool_is_sanitized || tool_is_emulated() ? 40 : 200;
    int packed = 0;
    for (int run = 0; run < runs; run++) {
        const run_result r = sb.run_wrap({"in", "dest/header.imet"});
        if (r.status == 0)
            packed++;
        else
            EXPECT_EQ(r.err, "Refusing dest/header.imet: it lies inside in\n") << "run " << run;
        if (snapshot(sb.work() / "in") != before) {
            ADD_FAILURE() << "the tree was written in at run " << run;
            break;
        }
    }
    swapper.reset();
    // The runs that packed put their container in the real directory.
    const std::string real = fs::is_symlink(sb.work() / "dest") ? "other" : "dest";
    if (packed > 0 && !HasFailure()) {
        EXPECT_EQ(read_packed(sb.read(real + "/header.imet")).faults, std::vector<std::string>{});
    }
#endif
}

// The same for what stands at <file>: a FIFO in one of two directories
// swapped again and again under the name of <file>'s, and the runs check
// what stands in the directory they make their new file in, so the FIFO is
// refused or the run packs into the other directory, and the FIFO stays.
TEST(WrapOutput, FifoInADirectorySwappedIntoThePathIsNeverReplaced)
{
    SKIP_ON_WINDOWS("Windows has no FIFOs, nor an exchanging rename");
#ifndef _WIN32
    sandbox sb;
    small_input(sb);
    fs::create_directory(sb.work() / "dest");
    fs::create_directory(sb.work() / "other");
    if (!make_fifo(sb.work() / "other/out.bin"))
        GTEST_SKIP() << "no FIFO here";
    std::optional<path_swapper> swapper;
    swapper.emplace(sb.work() / "dest", sb.work() / "other");
    if (!swapper->ok)
        GTEST_SKIP() << "no exchanging rename here";
    const int runs = tool_is_sanitized || tool_is_emulated() ? 40 : 200;
    for (int run = 0; run < runs; run++) {
        const run_result r = sb.run_wrap({"in", "dest/out.bin"});
        if (r.status != 0) {
            EXPECT_EQ(r.err, "Refusing FIFO dest/out.bin\n") << "run " << run;
        }
    }
    swapper.reset();
    EXPECT_TRUE(fs::is_fifo(sb.work() / "dest/out.bin") || fs::is_fifo(sb.work() / "other/out.bin"));
#endif
}

} // namespace
