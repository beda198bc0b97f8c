// What the POSIX implementation's parts share: the stop watch, the
// background writers, and the few rules of the file system that more than
// one of them states.
#ifndef BUNDLE_PLATFORM_POSIX_H
#define BUNDLE_PLATFORM_POSIX_H

#include "new_file.h"
#include <bundle/error.h>
#include <bundle/format.h>
#include <bundle/threads.h>
#include <platform/platform.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using bundle::error_kind;
using bundle::fault;
using bundle::u32;
using bundle::u64;
using bundle::u8;

} // namespace platform

namespace platform::posix {

// The system's error number goes with the line, for a caller that tells
// faults apart by it (the Python module's OSError).
inline error with_code(error err, int code)
{
    err.code = code;
    return err;
}

// The signals that end a run early but let it clean up first.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The process's watch over its incomplete file (signals.cpp).
name_watch &stop_watch() noexcept;

inline name_watch *watch_if(bool watched) { return watched ? &stop_watch() : nullptr; }

// A thread for a writer's large payloads, taken while the writer lives,
// with the stop signals blocked. Its thread never ends, so a worker is never
// freed: an idle one waits for the next writer.
bundle::background_worker *take_worker();
void give_back(bundle::background_worker *w);
// Hands the job to w, whose thread, the first time, is started with the stop
// signals blocked. False where it ran here.
bool give(bundle::background_worker &w, const bundle::background_job &job);

// bundle::default_threads(), but no more than the cores this process may
// run on (taskset, a cpuset), where threads beyond them only take turns.
unsigned threads_on_cores();

// The signals as a set, for a mask.
sigset_t stop_signal_set();

// Linux moves at most about 2 GiB in one read or write.
constexpr size_t most_at_once = size_t{1} << 30;

#ifdef O_PATH
constexpr int search_dir = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int search_dir = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

inline bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Only a regular file or a directory is packed, and only those may stand
// where a container goes: path, as its fault names it, is made only when a
// fault needs it.
template <class Path> error refuse_unless_file_or_dir(mode_t mode, const Path &path)
{
    if (S_ISLNK(mode))
        return with_code(fault(error_kind::read, "Refusing symbolic link %s", path().c_str()), ELOOP);
    if (S_ISFIFO(mode))
        return fault(error_kind::read, "Refusing FIFO %s", path().c_str());
    if (S_ISSOCK(mode))
        return fault(error_kind::read, "Refusing socket %s", path().c_str());
    if (!S_ISDIR(mode) && !S_ISREG(mode))
        return fault(error_kind::read, "Refusing device %s", path().c_str());
    return {};
}

// Pages about to be filled at once: taking them in one call costs about a
// third less than a fault for every page as the bytes land, which is a good
// part of the time a buffer of many megabytes takes. Only a hint: when the
// call fails, the pages come by faults as before.
inline void prefault(u8 *p, size_t n)
{
#ifdef MADV_POPULATE_WRITE
    constexpr size_t worth_it = size_t{1} << 20;
    constexpr size_t page = 4096;
    const size_t lead = (page - reinterpret_cast<uintptr_t>(p) % page) % page;
    if (n >= worth_it)
        madvise(p + lead, (n - lead) / page * page, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

// The container being made, when it is a file a walk could come to, and the
// directory it goes into: a walk refuses either, by device and inode. The
// new file may have no name until it is complete, so the walk finds the
// directory where it could not find the file.
struct own_output {
    bool known = false;
    struct stat st {};
    bool dir_known = false;
    struct stat dir {};
    const char *name = nullptr; // as its fault names it
};

// The container would be packed into the next one made from the tree, or
// would replace one of its files: what the check of <file>'s directory and
// the walk both say when they meet it.
inline error lies_inside(const char *output, const std::string &root_path)
{
    return fault(error_kind::format, "Refusing %s: it lies inside %s", output, root_path.c_str());
}

// What the walk must refuse for this output; nothing for none (output.cpp).
const own_output &own_of(const output_file *out);

// The tree's directory, opened (tree.cpp).
int root_fd_of(const tree_reader &tree);

} // namespace platform::posix

#endif
