// The threads every part of the project takes, in one place: the encoder's
// and the packer's workers, and the background writer that the tree writer
// and the container's output write large payloads on. Threads are taken
// where they can be had and never needed: where the system gives none (or a
// build has none, as a browser's without shared memory), the caller's own
// thread does the work, with the same results.
#ifndef BUNDLE_THREADS_H
#define BUNDLE_THREADS_H

#include <bundle/export.h>
#include <bundle/format.h>

#include <functional>
#include <memory>

namespace bundle {

// Threads started together and joined however their owner's scope is left,
// an exception included (a thread still joinable when destroyed would end
// the process).
class BUNDLE_API thread_group {
  public:
    // thread_start, if given, runs first on every thread (to block signals
    // that the caller's thread takes, say).
    explicit thread_group(void (*thread_start)() = nullptr);
    ~thread_group();
    thread_group(const thread_group &) = delete;
    thread_group &operator=(const thread_group &) = delete;

    // Starts up to n more threads, the k-th of them running body(k), and
    // returns how many started: fewer where the system gives no more, and
    // the caller then does what they do not. body is copied for each.
    size_t start(size_t n, const std::function<void(size_t)> &body);
    size_t size() const;
    // Every thread has returned.
    void join();

  private:
    struct state;
    std::unique_ptr<state> state_;
};

// A job for a background worker: run(context, p, n, at), with no memory of
// its own to take, as jobs come for every piece of a large payload. Its
// faults go into its context, for the caller to report once it has waited.
struct background_job {
    void (*run)(void *context, const u8 *p, size_t n, u64 at) = nullptr;
    void *context = nullptr;
    const u8 *p = nullptr;
    size_t n = 0;
    u64 at = 0;
};

// One thread beside the caller's for work that only overlaps the caller's
// own (a payload written while the caller hashes the same bytes): the caller
// hands a job over, goes on, and waits for it before it touches what the job
// uses. Jobs run one at a time, in order. The thread starts with the first
// job and ends with the worker.
class BUNDLE_API background_worker {
  public:
    explicit background_worker(void (*thread_start)() = nullptr);
    ~background_worker();
    background_worker(const background_worker &) = delete;
    background_worker &operator=(const background_worker &) = delete;

    // Starts the thread now, as the first job would: it is born with the
    // calling thread's signal mask. False where no thread can be had.
    bool start();
    // start() was called, or a job given: the thread runs, or cannot be had.
    bool started() const;
    // Hands job over once the one before it is done. Where no thread can be
    // had, job runs here, now, and false is returned.
    bool give(const background_job &job);
    // Until the job handed over last is done.
    void wait();

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace bundle

#endif
