#include "threads.h"

#include <bundle/threads.h>

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#if BUNDLE_THREADS && defined(__MINGW32__)
// With mingw-w64's g++ and its POSIX threads, a thread's thread_local
// objects live in emulated storage, which its own thread-exit hook frees,
// and their destructors are run by another hook, the C++ runtime's; the
// hooks run in the order they were first needed. A thread_local object is
// stored (the first hook) before its destructor is noted (the second), so
// by default the destructors of the library's kept buffers ran on freed
// memory when a thread ended, and corrupted the heap. Noting a destructor
// that does nothing before any thread_local is stored puts the hooks the
// other way round.
extern "C" int __cxa_thread_atexit(void (*destructor)(void *), void *object, void *dso);
extern "C" void *__dso_handle;
namespace {
void nothing_at_thread_exit(void * /*object*/) {}
const int destructors_before_storage = __cxa_thread_atexit(nothing_at_thread_exit, nullptr, &__dso_handle);
} // namespace
#endif

namespace bundle {

#if BUNDLE_THREADS

struct BUNDLE_LOCAL thread_group::state {
    void (*thread_start)();
    std::vector<std::thread> threads;
};

thread_group::thread_group(void (*thread_start)()) : state_(std::make_unique<state>(state{thread_start, {}}))
{
}

thread_group::~thread_group() { join(); }

size_t thread_group::start(size_t n, const std::function<void(size_t)> &body)
{
    std::vector<std::thread> &threads = state_->threads;
    size_t started = 0;
    try {
        // Reserved first, so that only the threads themselves can fail to start.
        threads.reserve(threads.size() + n);
        for (; started < n; started++)
            threads.emplace_back([hook = state_->thread_start, body, k = started] {
                if (hook != nullptr)
                    hook();
                body(k);
            });
    } catch (const std::system_error &) {
        // Fewer threads: the caller does what they do not.
    } catch (const std::bad_alloc &) {
        // Likewise when a thread's own state could not be had: unwinding
        // would destroy threads still running, which ends the process.
    } catch (const std::length_error &) {
        // And when more were asked for than could ever be held.
    }
    return started;
}

size_t thread_group::size() const { return state_->threads.size(); }

void thread_group::join()
{
    for (std::thread &t : state_->threads)
        if (t.joinable())
            t.join();
    state_->threads.clear();
}

struct BUNDLE_LOCAL background_worker::state {
    void (*thread_start)();
    std::mutex lock;
    std::condition_variable changed;
    background_job job;
    bool busy = false; // a job is handed over and not yet done
    bool quit = false;
    bool tried = false; // the thread was started, or could not be
    std::thread thread;

    void run()
    {
        if (thread_start != nullptr)
            thread_start();
        std::unique_lock hold(lock);
        for (;;) {
            changed.wait(hold, [&] { return busy || quit; });
            if (!busy)
                return;
            const background_job j = job;
            hold.unlock();
            j.run(j.context, j.p, j.n, j.at);
            hold.lock();
            busy = false;
            changed.notify_all();
        }
    }
};

background_worker::background_worker(void (*thread_start)()) : state_(std::make_unique<state>())
{
    state_->thread_start = thread_start;
}

background_worker::~background_worker()
{
    state &s = *state_;
    {
        const std::lock_guard hold(s.lock);
        s.quit = true;
    }
    s.changed.notify_all();
    if (s.thread.joinable())
        s.thread.join();
}

bool background_worker::start()
{
    state &s = *state_;
    if (!s.tried) {
        s.tried = true;
        try {
            s.thread = std::thread([&s] { s.run(); });
        } catch (const std::system_error &) {
        } catch (const std::bad_alloc &) {
        }
    }
    return s.thread.joinable();
}

bool background_worker::started() const { return state_->tried; }

bool background_worker::give(const background_job &job)
{
    state &s = *state_;
    if (!start()) {
        job.run(job.context, job.p, job.n, job.at);
        return false;
    }
    std::unique_lock hold(s.lock);
    s.changed.wait(hold, [&] { return !s.busy; });
    s.job = job;
    s.busy = true;
    hold.unlock();
    s.changed.notify_all();
    return true;
}

void background_worker::wait()
{
    state &s = *state_;
    if (!s.thread.joinable())
        return;
    std::unique_lock hold(s.lock);
    s.changed.wait(hold, [&] { return !s.busy; });
}

#else

// Built without threads, every job runs on the caller's.
struct thread_group::state {};

thread_group::thread_group(void (*)()) {}
thread_group::~thread_group() = default;
size_t thread_group::start(size_t, const std::function<void(size_t)> &) { return 0; }
size_t thread_group::size() const { return 0; }
void thread_group::join() {}

struct background_worker::state {};

background_worker::background_worker(void (*)()) {}
background_worker::~background_worker() = default;
bool background_worker::start() { return false; }
bool background_worker::started() const { return true; }

bool background_worker::give(const background_job &job)
{
    job.run(job.context, job.p, job.n, job.at);
    return false;
}

void background_worker::wait() {}

#endif

} // namespace bundle
