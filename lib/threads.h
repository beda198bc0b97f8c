// Threads are optional: a build for a platform that has none (a browser
// without shared memory) does all its work on the caller's thread, with the
// same results. BUNDLE_THREADS may be set by the build; it is 1 wherever the
// platform has threads.
#ifndef BUNDLE_LIB_THREADS_H
#define BUNDLE_LIB_THREADS_H

#ifndef BUNDLE_THREADS
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
#define BUNDLE_THREADS 0
#else
#define BUNDLE_THREADS 1
#endif
#endif

#if BUNDLE_THREADS
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#endif

#include <cstddef>
#include <cstdlib>

namespace bundle::detail {

// What threads take beside the work one thread does (their stacks, their
// working memory, what they read ahead) is taken after what one thread
// needs, and only while this much more could be had beside it. Under a
// limit on memory the threads would otherwise take all there is, and the
// work that goes on as one thread does it would then fail at its next small
// need: a line of the listing, a file's name, the output's buffer.
constexpr size_t thread_margin = size_t{2} << 20;

// Held while the threads take memory, and given back once they have: its
// bytes are left for everything else. Never written; volatile, so that the
// allocation is made rather than assumed.
class margin {
  public:
    margin() : p_(std::malloc(thread_margin)) {}
    ~margin() { std::free(p_); }
    margin(const margin &) = delete;
    margin &operator=(const margin &) = delete;
    explicit operator bool() const { return p_ != nullptr; }

  private:
    void *volatile p_;
};

} // namespace bundle::detail

#endif
