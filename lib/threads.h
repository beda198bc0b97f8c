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

#endif
