#include "run.h"

#include "handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace run {

namespace {

// The name a fault or a signal must remove: a new file made directly under a
// member's free name, or a hidden name, until it is put in place. An unnamed
// new file needs nothing: it goes with the process. Set while a signal waits
// (see making), together with the call that makes the file, so that the
// handler never misses a file just made; cleared by one store, which the
// handler sees whole.
volatile int remove_dir = -1;
const char *volatile remove_name = nullptr;

void remove_own_file()
{
    if (remove_name != nullptr)
        unlinkat(remove_dir, remove_name, 0);
    remove_name = nullptr;
}

// While a file is being made and its name noted, a signal waits for the
// note: taken at once, it could not tell whether the name was yet the run's
// own. A flag, not a signal mask, so that making a file costs no more calls.
volatile sig_atomic_t making = 0;
volatile sig_atomic_t deferred_signal = 0;

// In the handler the signal stays blocked until it returns, and is delivered
// then with its default action.
void die_by(int sig)
{
    remove_own_file();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

extern "C" void on_signal(int sig)
{
    if (making != 0)
        deferred_signal = sig;
    else
        die_by(sig);
}

class signal_watch final : public name_watch {
  public:
    void begin_making() override
    {
        making = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }

    void end_making() override
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        making = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (deferred_signal != 0)
            die_by(deferred_signal);
    }

    void own(int dir, const char *name) override
    {
        remove_dir = dir;
        remove_name = name;
    }

    void disown() override { remove_name = nullptr; }
};

} // namespace

name_watch &stop_watch() noexcept
{
    static signal_watch watch;
    return watch;
}

void vfault(const char *fmt, va_list ap) noexcept
{
    remove_own_file();
    std::fflush(stdout);
    // A name from an archive may be 64 KiB long: the line is as long as it
    // takes, and cut short, still ending in its line feed, only where memory
    // for it ran out.
    static char fallback[4096];
    va_list again;
    va_copy(again, ap);
    const int wanted = std::vsnprintf(nullptr, 0, fmt, ap);
    char *msg = wanted > 0 ? static_cast<char *>(std::malloc(size_t(wanted) + 1)) : nullptr;
    size_t n = 0;
    if (msg != nullptr) {
        // The analyzer does not follow va_copy from a parameter.
        std::vsnprintf(msg, size_t(wanted) + 1, fmt, again); // NOLINT(clang-analyzer-valist.Uninitialized)
        n = size_t(wanted);
    } else if (wanted > 0) {
        msg = fallback;
        std::vsnprintf(msg, sizeof fallback, fmt, again); // NOLINT(clang-analyzer-valist.Uninitialized)
        n = std::min(size_t(wanted), sizeof fallback - 1);
    }
    va_end(again);
    for (size_t k = 0; k + 1 < n; k++)
        if (static_cast<unsigned char>(msg[k]) < 0x20 || msg[k] == 0x7F)
            msg[k] = '?';
    if (n > 0) {
        msg[n - 1] = '\n';
        std::fwrite(msg, 1, n, stderr);
    }
    std::exit(1);
}

void catch_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sa.sa_mask = signal_set(stop_signals);
    for (const int sig : stop_signals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

void hold_stop_signals()
{
    const sigset_t set = signal_set(stop_signals);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

} // namespace run
