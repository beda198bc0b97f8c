// A second thread for work that only overlaps the caller's: both programs
// write a large stored payload on one while they hash the same bytes, since
// MD5 is most of the time such members take and in one thread the copy into
// the file only adds to it. Only the calling thread hands jobs over, waits
// for them, reports faults and takes the signals.
#ifndef BUNDLE_PLATFORM_HANDOFF_H
#define BUNDLE_PLATFORM_HANDOFF_H

#include <bundle/format.h>

#include <pthread.h>

#include <csignal>
#include <cstddef>

namespace platform::posix {

using bundle::u64;
using bundle::u8;

template <size_t count> sigset_t signal_set(const int (&signals)[count])
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : signals)
        sigaddset(&set, sig);
    return set;
}

// Starts a detached thread with the given signals blocked, so that they are
// taken by the threads that handle them. False when no thread could be had.
template <size_t count> bool start_thread(void *(*run)(void *), void *arg, const int (&signals)[count])
{
    const sigset_t set = signal_set(signals);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    pthread_t thread{};
    const bool started = pthread_create(&thread, nullptr, run, arg) == 0;
    if (started)
        pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// One job: run(context, p, n, at). The job's own faults go into its context,
// for the caller to report once it has waited for the job.
struct handoff_job {
    void (*run)(void *context, const u8 *p, size_t n, u64 at) = nullptr;
    void *context = nullptr;
    const u8 *p = nullptr;
    size_t n = 0;
    u64 at = 0;
};

struct handoff {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    bool started = false;
    bool busy = false; // a job is handed over and not yet done
    handoff_job job;
};

inline void *handoff_loop(void *arg)
{
    handoff &h = *static_cast<handoff *>(arg);
    pthread_mutex_lock(&h.lock);
    for (;;) {
        while (!h.busy)
            pthread_cond_wait(&h.changed, &h.lock);
        const handoff_job j = h.job;
        pthread_mutex_unlock(&h.lock);
        j.run(j.context, j.p, j.n, j.at);
        pthread_mutex_lock(&h.lock);
        h.busy = false;
        pthread_cond_broadcast(&h.changed);
    }
}

// Until the job handed over last is done: what it used, its bytes and its
// context, is the caller's again.
inline void handoff_wait(handoff &h)
{
    if (!h.started)
        return;
    pthread_mutex_lock(&h.lock);
    while (h.busy)
        pthread_cond_wait(&h.changed, &h.lock);
    pthread_mutex_unlock(&h.lock);
}

// Hands the job over once the one before it is done, the thread started with
// the given signals blocked the first time. Where no thread can be had, the
// job runs here and false is returned.
template <size_t count> bool handoff_give(handoff &h, const handoff_job &job, const int (&signals)[count])
{
    if (!h.started)
        h.started = start_thread(handoff_loop, &h, signals);
    if (!h.started) {
        job.run(job.context, job.p, job.n, job.at);
        return false;
    }
    pthread_mutex_lock(&h.lock);
    while (h.busy)
        pthread_cond_wait(&h.changed, &h.lock);
    h.job = job;
    h.busy = true;
    pthread_cond_broadcast(&h.changed);
    pthread_mutex_unlock(&h.lock);
    return true;
}

} // namespace platform::posix

#endif
