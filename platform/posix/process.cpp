// The process: the stop signals and the incomplete files they must find
// gone, the background writers' threads, and the setting up of a run of many
// threads.
#include "posix.h"
#include <bundle/lz77.h>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// The names a fault or a signal must remove: a new file made directly under
// a member's free name, or a hidden name, until it is put in place; one a
// slot, as files are made on several threads at once. An unnamed new file
// needs nothing: it goes with the process. A slot is filled while a signal
// waits (see making), together with the call that makes the file, so that
// the handler never misses a file just made; it is cleared by one store,
// which the handler sees whole.
struct noted_name {
    std::atomic<bool> taken{false};
    std::atomic<int> dir{-1};
    std::atomic<const char *> name{nullptr};
};
constexpr int noted_most = 32;
noted_name noted[noted_most];

void remove_own_files()
{
    for (noted_name &n : noted)
        if (const char *name = n.name.exchange(nullptr))
            unlinkat(n.dir.load(), name, 0);
}

// While a file is being made and its name noted, a signal waits for the
// note: taken at once, it could not tell whether the name was yet the run's
// own. A flag, not a signal mask, so that making a file costs no more calls.
// That is the thread's that takes the signals; the other threads that make
// files (their stop signals blocked) are counted, and the handler waits for
// them to note what they are making, while any of them that would begin to
// make a file once a signal has come waits for the end instead.
volatile sig_atomic_t making = 0;
volatile sig_atomic_t deferred_signal = 0;
std::atomic<int> making_elsewhere{0};
std::atomic<int> stopping{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<const char *>::is_always_lock_free);

// Set on a thread that leaves the stop signals to another.
thread_local bool signals_elsewhere = false;

// In the handler the signal stays blocked until it returns, and is delivered
// then with its default action.
void die_by(int sig)
{
    stopping.store(sig);
    while (making_elsewhere.load() != 0)
        sched_yield(); // on one core, the thread waited for must run
    remove_own_files();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

extern "C" void on_signal(int sig)
{
    stopping.store(sig);
    if (making != 0)
        deferred_signal = sig;
    else
        die_by(sig);
}

class signal_watch final : public posix::name_watch {
  public:
    void begin_making() override
    {
        if (signals_elsewhere) {
            making_elsewhere.fetch_add(1);
            if (stopping.load() != 0) {
                // The process is ending: nothing more is made, and this
                // thread waits for the end with its signals blocked.
                making_elsewhere.fetch_sub(1);
                for (;;)
                    pause();
            }
            return;
        }
        making = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }

    void end_making() override
    {
        if (signals_elsewhere) {
            making_elsewhere.fetch_sub(1);
            return;
        }
        std::atomic_signal_fence(std::memory_order_seq_cst);
        making = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (deferred_signal != 0)
            die_by(deferred_signal);
    }

    int own(int dir, const char *name) override
    {
        for (int k = 0; k < noted_most; k++) {
            noted_name &n = noted[k];
            if (n.taken.exchange(true))
                continue;
            n.dir.store(dir);
            n.name.store(name);
            return k;
        }
        return -1; // more files at once than there are threads to make them
    }

    void disown(int slot) override
    {
        if (slot < 0)
            return;
        noted[slot].name.store(nullptr);
        noted[slot].taken.store(false);
    }
};

class worker_pool {
  public:
    bundle::background_worker *take()
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (idle_.empty())
            // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): kept for its thread
            return new bundle::background_worker(block_stop_signals_here);
        bundle::background_worker *w = idle_.back();
        idle_.pop_back();
        return w;
    }
    void give_back(bundle::background_worker *w)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        idle_.push_back(w);
    }

    // A child of fork() has only the thread that forked: the idle workers'
    // threads are not in it, and a job handed to one would wait for ever
    // (a Python program's multiprocessing, say). The child forgets them,
    // never destroying one (its thread object would end the process), and
    // takes new ones; the pool's lock is held across the fork, so that the
    // child never finds it taken by a thread it does not have.
    void before_fork() { lock_.lock(); }
    void after_fork_in_parent() { lock_.unlock(); }
    void after_fork_in_child()
    {
        idle_.clear();
        lock_.unlock();
    }

  private:
    std::mutex lock_;
    std::vector<bundle::background_worker *> idle_;
};

worker_pool &writers()
{
    // never destroyed: threads may still wait in its workers
    static worker_pool *const pool = [] {
        auto *p = new worker_pool;
        pthread_atfork([] { writers().before_fork(); }, [] { writers().after_fork_in_parent(); },
                       [] { writers().after_fork_in_child(); });
        return p;
    }();
    return *pool;
}

} // namespace

namespace posix {

name_watch &stop_watch() noexcept
{
    static signal_watch watch;
    return watch;
}

bundle::background_worker *take_worker() { return writers().take(); }

void give_back(bundle::background_worker *w) { writers().give_back(w); }

bool give(bundle::background_worker &w, const bundle::background_job &job)
{
    if (!w.started()) {
        // Born with the stop signals blocked, so that only the thread that
        // handles them ever takes one, not even in its first instant.
        const sigset_t set = stop_signal_set();
        sigset_t old;
        pthread_sigmask(SIG_BLOCK, &set, &old);
        w.start();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    return w.give(job);
}

unsigned threads_on_cores()
{
    unsigned threads = bundle::default_threads();
#ifdef __linux__
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        threads = std::min(threads, unsigned(CPU_COUNT(&cores)));
#endif
    return threads;
}

sigset_t stop_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : stop_signals)
        sigaddset(&set, sig);
    return set;
}

} // namespace posix

void remove_incomplete_file() noexcept { remove_own_files(); }

namespace {

std::atomic<unsigned> interrupts{0};
struct sigaction before_counting {}; // the handler the count hands each SIGINT to
int counting = 0;

extern "C" void count_interrupt(int sig, siginfo_t *info, void *context)
{
    interrupts.fetch_add(1, std::memory_order_relaxed);
    if ((before_counting.sa_flags & SA_SIGINFO) != 0)
        before_counting.sa_sigaction(sig, info, context);
    else if (before_counting.sa_handler != SIG_DFL && before_counting.sa_handler != SIG_IGN)
        before_counting.sa_handler(sig);
}

} // namespace

bool count_interrupts()
{
    if (counting == 0) {
        struct sigaction ours {};
        if (sigaction(SIGINT, nullptr, &before_counting) != 0 || before_counting.sa_handler == SIG_DFL ||
            before_counting.sa_handler == SIG_IGN)
            return false;
        ours = before_counting;
        ours.sa_flags |= SA_SIGINFO;
        ours.sa_sigaction = count_interrupt;
        if (sigaction(SIGINT, &ours, nullptr) != 0)
            return false;
    }
    counting++;
    return true;
}

void stop_counting_interrupts()
{
    if (counting > 0 && --counting == 0)
        sigaction(SIGINT, &before_counting, nullptr);
}

unsigned interrupts_counted() { return interrupts.load(std::memory_order_relaxed); }

void catch_stop_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESTART;
    sa.sa_mask = posix::stop_signal_set();
    for (const int sig : posix::stop_signals) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
}

void hold_stop_signals()
{
    const sigset_t set = posix::stop_signal_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void block_stop_signals_here()
{
    const sigset_t set = posix::stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_elsewhere = true;
}

// The C library gives each thread a heap of its own, reserving 64 MiB of
// address space for each. Under a limit on the address space or the data
// segment that reservation can fail, and a thread without a heap then maps
// and unmaps memory for every allocation, 200 times slower on a tree of
// small files. All threads share the one heap there, which always grows by
// what it needs; their allocations are few, so they seldom wait for it. And
// each thread's stack would reserve as much as the main one's (8 MiB as a
// rule): with 15 threads that is 120 MiB of the limit, which then failed
// buffers that a lower limit, with fewer threads to be had, left room for.
// No thread here needs more than a little stack.
void fit_threads_to_a_memory_limit()
{
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            continue;
#ifdef M_ARENA_MAX
        mallopt(M_ARENA_MAX, 1);
#endif
#ifdef __GLIBC__
        constexpr size_t thread_stack = size_t{1} << 20;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            if (pthread_attr_setstacksize(&attr, thread_stack) == 0)
                pthread_setattr_default_np(&attr);
            pthread_attr_destroy(&attr);
        }
#endif
        return;
    }
}

// A fault's line would go into the new file, and /dev/stdout would lead
// nowhere, so that a link to it would pass for a dangling one and be
// replaced.
error open_closed_standard_streams(bool output_is_stdout)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO && output_is_stdout)
            return posix::with_code(
                fault(bundle::error_kind::write, "Cannot write standard output: %s", std::strerror(EBADF)),
                EBADF);
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    return {};
}

} // namespace platform
