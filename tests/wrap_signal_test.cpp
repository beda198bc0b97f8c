// Signals: the new file goes, the older one stays, the status says which
// signal; a signal ignored by the caller stays ignored, and one that comes
// once the container is in place is too late.
#include "packed.h"
#include "param_names.h"
#include "sandbox.h"
#include "wrap_helpers.h"

#ifndef _WIN32
#include "wrap_run.h"

#include <sys/stat.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace {

#ifndef _WIN32
// Packs a tree of 1 MiB files into dest/out.bin, over an older file there,
// and sends sig once the new file exists; a tree that packs too quickly to
// be caught is made larger and packed again. The run's wait status, or none
// when it was never caught. ignored: the run starts with sig ignored;
// hidden: its new file has a hidden name, as where there are no unnamed
// files.
struct signalled_run {
    int wstatus = 0;
    tree_map before; // dest/ before the run
    tree_map after;
};

std::optional<signalled_run> pack_and_signal(int sig, bool ignored, bool hidden = false)
{
    for (size_t files = 4; files <= 64; files *= 2) {
        sandbox sb;
        sb.write("in/header.imet", container::default_header());
        for (size_t k = 0; k < files; k++)
            sb.write("in/f" + std::to_string(k), word_text_bytes(size_t{1} << 20, u32(k)));
        sb.write("dest/out.bin", to_bytes("older\n"));
        signalled_run run;
        run.before = snapshot(sb.work() / "dest");
        const std::optional<int> wstatus = act_on_new_file(
            sb, [sig](pid_t pid) { kill(pid, sig); },
            [sig, ignored, hidden] {
                if (ignored)
                    std::signal(sig, SIG_IGN);
                if (hidden && !refuse_unnamed_files())
                    _exit(no_filter_status);
            });
        if (!wstatus)
            continue; // finished before the file was seen
        run.wstatus = *wstatus;
        if (WIFEXITED(run.wstatus) && WEXITSTATUS(run.wstatus) == no_filter_status)
            return std::nullopt;
        if (!ignored && WIFEXITED(run.wstatus) && WEXITSTATUS(run.wstatus) == 0)
            continue; // the signal came after the rename
        run.after = snapshot(sb.work() / "dest");
        return run;
    }
    return std::nullopt;
}

#endif

class Signalled : public testing::TestWithParam<int> {};

TEST_P(Signalled, RemovesTheNewFileAndKeepsTheOlderOne)
{
    SKIP_ON_WINDOWS("it stops and signals the packing run, which needs POSIX signals and /proc");
#ifndef _WIN32
    const std::optional<signalled_run> run = pack_and_signal(GetParam(), false);
    ASSERT_TRUE(run) << "never caught the run while the new file existed";
    ASSERT_TRUE(WIFSIGNALED(run->wstatus)) << "exit status " << WEXITSTATUS(run->wstatus);
    EXPECT_EQ(WTERMSIG(run->wstatus), GetParam());
    EXPECT_EQ(run->after, run->before);
#endif
}

// Where the new file has a name until it is complete, the signal removes it.
TEST_P(Signalled, RemovesTheNewFilesHiddenName)
{
    SKIP_ON_WINDOWS("it stops and signals the packing run, which needs POSIX signals and /proc");
#ifndef _WIN32
    // The emulator's own system calls would meet the filter.
    if (tool_is_emulated())
        GTEST_SKIP() << "no system call filter under the emulator";
    const std::optional<signalled_run> run = pack_and_signal(GetParam(), false, true);
    if (!run)
        GTEST_SKIP() << "no system call filter here, or the run was never caught";
    ASSERT_TRUE(WIFSIGNALED(run->wstatus)) << "exit status " << WEXITSTATUS(run->wstatus);
    EXPECT_EQ(WTERMSIG(run->wstatus), GetParam());
    EXPECT_EQ(run->after, run->before);
#endif
}

// Killed outright, the run can remove nothing: its new file has no name, so
// nothing is left of it either way.
TEST(WrapSignalled, KilledLeavesTheOlderFileAndNothingElse)
{
    SKIP_ON_WINDOWS("it stops and signals the packing run, which needs POSIX signals and /proc");
#ifndef _WIN32
    const std::optional<signalled_run> run = pack_and_signal(SIGKILL, false);
    ASSERT_TRUE(run) << "never caught the run while the new file existed";
    ASSERT_TRUE(WIFSIGNALED(run->wstatus)) << "exit status " << WEXITSTATUS(run->wstatus);
    EXPECT_EQ(run->after, run->before);
#endif
}

// As under nohup: a signal ignored by whoever started the run stays ignored,
// and the run packs to its end.
TEST_P(Signalled, IgnoredByTheCallerIsIgnored)
{
    SKIP_ON_WINDOWS("it stops and signals the packing run, which needs POSIX signals and /proc");
#ifndef _WIN32
    const std::optional<signalled_run> run = pack_and_signal(GetParam(), true);
    ASSERT_TRUE(run) << "never caught the run while the new file existed";
    ASSERT_TRUE(WIFEXITED(run->wstatus)) << "killed by signal " << WTERMSIG(run->wstatus);
    EXPECT_EQ(WEXITSTATUS(run->wstatus), 0);
    ASSERT_EQ(paths_of(run->after), std::vector<std::string>{"out.bin"});
    const packed_container got = read_packed(*run->after.at("out.bin"));
    EXPECT_EQ(got.faults, std::vector<std::string>{});
#endif
}

// Once the container has taken <file>'s name the run is done: a signal that
// comes then is too late to stop it, and the status says it succeeded. The
// run is stopped the moment <file> changes, before it can exit, then sent
// the signal and let go.
TEST_P(Signalled, AfterTheContainerIsInPlaceIsTooLate)
{
    SKIP_ON_WINDOWS("it stops and signals the packing run, which needs POSIX signals and /proc");
#ifndef _WIN32
    for (int attempt = 0; attempt < 200; attempt++) {
        sandbox sb;
        small_input(sb);
        sb.write("dest/out.bin", to_bytes("older\n"));
        const std::string out = (sb.work() / "dest/out.bin").string();
        struct stat older {};
        ASSERT_EQ(stat(out.c_str(), &older), 0);
        const auto replaced = [&](pid_t /*pid*/) {
            struct stat now {};
            return stat(out.c_str(), &now) == 0 && now.st_ino != older.st_ino;
        };
        // A run that ends before it is stopped is reaped here, and is no
        // case: the wait after act then finds no child.
        const auto signal_stopped = [](pid_t pid) {
            int stopped = 0;
            kill(pid, SIGSTOP);
            if (waitpid(pid, &stopped, WUNTRACED) == pid && WIFSTOPPED(stopped)) {
                kill(pid, GetParam());
                kill(pid, SIGCONT);
            }
        };
        // Asked without a pause: the moment between the rename and the exit
        // is short.
        const std::optional<int> wstatus = act_when(sb, replaced, signal_stopped, {}, 0);
        if (!wstatus)
            continue;
        ASSERT_TRUE(WIFEXITED(*wstatus)) << "killed by signal " << WTERMSIG(*wstatus);
        EXPECT_EQ(WEXITSTATUS(*wstatus), 0);
        EXPECT_EQ(read_packed(sb.read("dest/out.bin")).faults, std::vector<std::string>{});
        return;
    }
    GTEST_SKIP() << "every run ended before it could be stopped after the rename";
#endif
}

INSTANTIATE_TEST_SUITE_P(Stop, Signalled, testing::Values(SIGINT, SIGTERM, SIGHUP), signal_label);

} // namespace
