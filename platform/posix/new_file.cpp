#include "new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace platform::posix {

namespace {

// Written only: a file that takes a name is never read back.
constexpr int new_name_flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// A scratch file is read back too.
constexpr int scratch_flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The process's, so that two writers at once try different names first.
std::atomic<unsigned> hidden_counter;

const char *made_name(const new_file &f) { return f.direct ? f.name : f.hidden; }

void start(new_file &f, int dir, const char *name)
{
    f.dir = dir;
    f.name = name;
    f.fd = -1;
    f.unnamed = false;
    f.direct = false;
    f.owns_name = false;
}

} // namespace

file_maker::file_maker(const char *program, name_watch *watch) noexcept
    : program_(program), watch_(watch), try_unnamed_(access("/proc/self/fd", X_OK) == 0)
{
}

void file_maker::own(new_file &f, const char *name)
{
    f.owns_name = true;
    if (watch_ != nullptr)
        f.slot = watch_->own(f.dir, name);
}

void file_maker::disown(new_file &f)
{
    f.owns_name = false;
    if (watch_ != nullptr)
        watch_->disown(f.slot);
    f.slot = -1;
}

// Gives f a hidden name of its own: make(), which fails with EEXIST when the
// name is taken, is tried under fresh names until one is free. False, with
// errno set, when none could be had.
template <class Make> bool file_maker::take_hidden_name(new_file &f, Make make)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        // Written while a signal waits: the handler may read the name of
        // the file this one made before.
        if (watch_ != nullptr)
            watch_->begin_making();
        std::snprintf(f.hidden, sizeof f.hidden, ".%s.%ld.%u", program_, long(getpid()), hidden_counter++);
        const bool made = make();
        const int err = errno;
        if (made)
            own(f, f.hidden);
        if (watch_ != nullptr)
            watch_->end_making();
        if (made)
            return true;
        if (err != EEXIST) {
            errno = err;
            return false;
        }
    }
    return false;
}

int file_maker::create(new_file &f, int dir, const char *name, bool direct, mode_t mode)
{
    start(f, dir, name);
    if (direct && watch_ != nullptr) {
        watch_->begin_making();
        f.fd = openat(dir, name, new_name_flags, mode);
        const int err = errno;
        if (f.fd >= 0) {
            f.direct = true;
            own(f, name);
        }
        watch_->end_making();
        if (f.fd >= 0)
            return 0;
        if (err != EEXIST)
            return err;
    }
#ifdef O_TMPFILE
    if (try_unnamed_) {
        f.fd = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
        if (f.fd >= 0) {
            f.unnamed = true;
            return 0;
        }
        // The file system cannot, or the kernel knows no such flag.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            try_unnamed_ = false;
    }
#endif
    const auto make = [&] {
        f.fd = openat(dir, f.hidden, new_name_flags, mode);
        return f.fd >= 0;
    };
    return take_hidden_name(f, make) ? 0 : errno;
}

int file_maker::create_nameless(new_file &f, int dir, mode_t mode)
{
    start(f, dir, nullptr);
#ifdef O_TMPFILE
    f.fd = openat(dir, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, mode);
    if (f.fd >= 0) {
        f.unnamed = true;
        return 0;
    }
#endif
    const auto make = [&] {
        f.fd = openat(dir, f.hidden, scratch_flags, mode);
        return f.fd >= 0;
    };
    if (!take_hidden_name(f, make))
        return errno;
    unlinkat(dir, f.hidden, 0);
    disown(f);
    return 0;
}

void file_maker::discard(new_file &f)
{
    if (f.fd >= 0)
        close(f.fd);
    f.fd = -1;
    if (f.owns_name) {
        unlinkat(f.dir, made_name(f), 0);
        disown(f);
    }
}

// By the descriptor itself where the system lets this process, which
// spares the lookup of /proc's path (a third of the call); otherwise through
// that path.
bool file_maker::link_unnamed(const new_file &f, int dir, const char *name, const char *proc_path)
{
#ifdef AT_EMPTY_PATH
    if (try_by_descriptor_) {
        if (linkat(f.fd, "", dir, name, AT_EMPTY_PATH) == 0)
            return true;
        if (errno != ENOENT && errno != EPERM)
            return false;
        if (linkat(AT_FDCWD, proc_path, dir, name, AT_SYMLINK_FOLLOW) != 0)
            return false;
        try_by_descriptor_ = false;
        return true;
    }
#endif
    return linkat(AT_FDCWD, proc_path, dir, name, AT_SYMLINK_FOLLOW) == 0;
}

placed file_maker::place(new_file &f, bool replace_links)
{
    const auto fail = [&](place_fault fault, int err) {
        discard(f);
        return placed{fault, err};
    };
    if (f.direct) {
        const int closed = close(f.fd);
        const int err = errno;
        f.fd = -1;
        if (closed != 0)
            return fail(place_fault::write, err);
        disown(f);
        return {};
    }
    char proc_path[32];
    if (f.unnamed) {
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", f.fd);
        // Once a stop signal has come, no other thread puts a file in place:
        // what stands unlisted is at most the file each was putting there.
        if (watch_ != nullptr)
            watch_->begin_making();
        const bool linked = link_unnamed(f, f.dir, f.name, proc_path);
        const int link_err = errno;
        if (watch_ != nullptr)
            watch_->end_making();
        if (linked) {
            const int closed = close(f.fd);
            const int err = errno;
            f.fd = -1;
            if (closed != 0) {
                unlinkat(f.dir, f.name, 0);
                return {place_fault::write, err};
            }
            return {};
        }
        if (link_err != EEXIST)
            return fail(place_fault::cannot_place, link_err);
    }
    struct stat st {};
    if (fstatat(f.dir, f.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode) && !replace_links)
            return fail(place_fault::link, ELOOP);
        if (S_ISDIR(st.st_mode))
            return fail(place_fault::cannot_place, EISDIR);
    }
    if (f.unnamed) {
        // A hidden name first, renamed over the old one in a single step.
        const auto link = [&] {
            return linkat(AT_FDCWD, proc_path, f.dir, f.hidden, AT_SYMLINK_FOLLOW) == 0;
        };
        if (!take_hidden_name(f, link))
            return fail(place_fault::cannot_place, errno);
    }
    const int closed = close(f.fd);
    const int close_err = errno;
    f.fd = -1;
    if (closed != 0)
        return fail(place_fault::write, close_err);
    // Renamed, the hidden name is gone: a signal now would remove nothing.
    if (renameat(f.dir, f.hidden, f.dir, f.name) != 0)
        return fail(place_fault::cannot_place, errno);
    disown(f);
    return {};
}

} // namespace platform::posix
