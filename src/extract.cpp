#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace extract {

using bundle::error_kind;

namespace {

using run::fault;
using run::with_code;

error cannot_create(const char *name, int err)
{
    return with_code(fault(error_kind::write, "Cannot create %s: %s", name, std::strerror(err)), err);
}

error cannot_write(const char *name, int err)
{
    return with_code(fault(error_kind::write, "Cannot write %s: %s", name, std::strerror(err)), err);
}

// A link where a file or a directory goes is the file system's state, not
// the container's: a write fault, with the number O_NOFOLLOW gives.
error refusing_link(const char *name)
{
    return with_code(fault(error_kind::write, "Refusing symbolic link %s", name), ELOOP);
}

bool is_symlink(int at, const char *name)
{
    struct stat st {};
    return fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

error enter(int at, const char *name, int &fd)
{
    if (mkdirat(at, name, 0777) != 0 && errno != EEXIST) {
        const int err = errno;
        return with_code(fault(error_kind::write, "Cannot create directory %s: %s", name, std::strerror(err)),
                         err);
    }
    fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (is_symlink(at, name))
            return refusing_link(name);
        return with_code(fault(error_kind::write, "Cannot enter directory %s: %s", name, std::strerror(err)),
                         err);
    }
    return {};
}

void run_piece(void *context, const u8 *p, size_t n, u64 /*at*/)
{
    static_cast<tree_writer *>(context)->write_piece(p, n);
}

} // namespace

error open_output_dir(const char *path, int &fd)
{
    if (mkdir(path, 0777) != 0 && errno != EEXIST) {
        const int err = errno;
        return with_code(fault(error_kind::write, "Cannot create directory %s: %s", path, std::strerror(err)),
                         err);
    }
    fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        return with_code(fault(error_kind::write, "Cannot enter directory %s: %s", path, std::strerror(err)),
                         err);
    }
    return {};
}

tree_writer::tree_writer(int out_fd, handoff *background, name_watch *watch)
    : background_(background), watch_(watch), try_unnamed_(access("/proc/self/fd", X_OK) == 0)
{
    dir_fd_[0] = out_fd;
}

tree_writer::~tree_writer()
{
    wait_for_writer();
    discard_out(file_);
    for (int d = depth_; d >= 0; d--)
        close(dir_fd_[d]);
}

void tree_writer::own(int dir, const char *name)
{
    owned_dir_ = dir;
    owned_name_ = name;
    if (watch_ != nullptr)
        watch_->own(dir, name);
}

void tree_writer::disown()
{
    owned_name_ = nullptr;
    if (watch_ != nullptr)
        watch_->disown();
}

void tree_writer::remove_own()
{
    if (owned_name_ != nullptr)
        unlinkat(owned_dir_, owned_name_, 0);
    disown();
}

// Gives f a hidden name of its own: make(), which fails with EEXIST when the
// name is taken, is tried under fresh names until one is free. False, with
// errno set, when none could be had. The counter is the process's, so that
// two writers at once try different names first.
template <class Make> bool tree_writer::take_hidden_name(out_file &f, Make make)
{
    static std::atomic<unsigned> counter;
    for (int attempt = 0; attempt < 100; attempt++) {
        std::snprintf(hidden_, sizeof hidden_, ".unwrap-bundle.%ld.%u", long(getpid()), counter++);
        if (watch_ != nullptr)
            watch_->begin_making();
        const bool made = make();
        const int err = errno;
        if (made)
            own(f.dir, hidden_);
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

void tree_writer::make_hidden(out_file &f)
{
    const auto create = [&] {
        f.fd = openat(f.dir, hidden_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return f.fd >= 0;
    };
    if (!take_hidden_name(f, create))
        f.err = errno;
}

// A file read whole and checked may be made under its name directly when that
// name is free: one call instead of two. Its name is removed again by a fault,
// or by the watch's signal handler, before it is complete; with no watch,
// there would be none to remove it. The old file, a FIFO, a device or a hard
// link under the name is never opened, and stays as it was until the new
// file replaces it, whatever stops the run.
out_file tree_writer::open_out(int dir, const char *name, bool checked_whole)
{
    out_file f;
    f.dir = dir;
    f.name = name;
    if (checked_whole && watch_ != nullptr) {
        if (watch_ != nullptr)
            watch_->begin_making();
        f.fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        const int err = errno;
        if (f.fd >= 0)
            own(dir, name);
        if (watch_ != nullptr)
            watch_->end_making();
        if (f.fd >= 0) {
            f.direct = true;
            return f;
        }
        if (err != EEXIST) {
            f.err = err;
            return f;
        }
    }
    if (try_unnamed_) {
        f.fd = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
        if (f.fd >= 0) {
            f.unnamed = true;
            return f;
        }
        // The file system cannot, or the platform knows no such flag.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            try_unnamed_ = false;
    }
    make_hidden(f);
    return f;
}

void tree_writer::write_out(out_file &f, const u8 *p, size_t size)
{
    if (f.err != 0)
        return; // the member is still read and checked; its fault comes after theirs
    while (size > 0) {
        const ssize_t n = ::write(f.fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            f.err = n < 0 ? errno : EIO;
            f.write_failed = true;
            return;
        }
        p += n;
        size -= size_t(n);
    }
}

void tree_writer::discard_out(out_file &f)
{
    if (f.fd >= 0)
        close(f.fd);
    f.fd = -1;
    remove_own();
}

// The new file takes the name: linked in when the name is free, otherwise
// renamed over what stands there, which is never opened. A symbolic link or a
// directory there is refused, as a file could not be created through them.
error tree_writer::commit_out(out_file &f)
{
    if (f.err != 0) {
        const int err = f.err;
        discard_out(f);
        if (f.write_failed)
            return cannot_write(f.name, err);
        if (is_symlink(f.dir, f.name))
            return refusing_link(f.name);
        return cannot_create(f.name, err);
    }
    if (f.direct) {
        const int closed = close(f.fd);
        const int err = errno;
        f.fd = -1;
        if (closed != 0) {
            discard_out(f);
            return cannot_write(f.name, err);
        }
        disown();
        return {};
    }
    char proc_path[32];
    if (f.unnamed) {
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", f.fd);
        if (linkat(AT_FDCWD, proc_path, f.dir, f.name, AT_SYMLINK_FOLLOW) == 0) {
            const int closed = close(f.fd);
            const int err = errno;
            f.fd = -1;
            if (closed != 0) {
                unlinkat(f.dir, f.name, 0);
                return cannot_write(f.name, err);
            }
            return {};
        }
        if (errno != EEXIST) {
            const int err = errno;
            discard_out(f);
            return cannot_create(f.name, err);
        }
    }
    struct stat st {};
    if (fstatat(f.dir, f.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            discard_out(f);
            return refusing_link(f.name);
        }
        if (S_ISDIR(st.st_mode)) {
            discard_out(f);
            return cannot_create(f.name, EISDIR);
        }
    }
    if (f.unnamed) {
        // A hidden name first, renamed over the old one in a single step.
        const auto link = [&] { return linkat(AT_FDCWD, proc_path, f.dir, hidden_, AT_SYMLINK_FOLLOW) == 0; };
        if (!take_hidden_name(f, link)) {
            const int err = errno;
            discard_out(f);
            return cannot_create(f.name, err);
        }
    }
    const int closed = close(f.fd);
    int err = errno;
    f.fd = -1;
    if (closed != 0) {
        discard_out(f);
        return cannot_write(f.name, err);
    }
    // Renamed, the hidden name is gone: a signal now would remove nothing.
    const int renamed = renameat(f.dir, hidden_, f.dir, f.name);
    err = errno;
    if (renamed != 0) {
        discard_out(f);
        return cannot_create(f.name, err);
    }
    disown();
    return {};
}

// A whole buffer to a named file in the directory at.
error tree_writer::write_file(int at, const void *data, size_t size, const char *name)
{
    out_file f = open_out(at, name, true);
    write_out(f, static_cast<const u8 *>(data), size);
    return commit_out(f);
}

error tree_writer::header(const u8 *block)
{
    return write_file(dir_fd_[0], block, bundle::header_block_size, "header.imet");
}

error tree_writer::archive(u32 /*entries*/) { return {}; }

error tree_writer::enter_dir(std::string_view name, std::string_view /*path*/, int depth)
{
    // The name ends the string table's NUL-terminated entry, so data() is a C string.
    int fd = -1;
    if (error err = enter(dir_fd_[depth - 1], name.data(), fd))
        return err;
    dir_fd_[depth] = fd;
    depth_ = depth;
    return {};
}

error tree_writer::leave_dir(int depth)
{
    close(dir_fd_[depth]);
    depth_ = depth - 1;
    return {};
}

bundle::member_sink *tree_writer::member(const member_info & /*m*/) { return this; }

void tree_writer::listed(const member_info & /*m*/) {}

// A member read whole and checked may be made under its name directly.
void tree_writer::begin(const member_info &m)
{
    file_ = open_out(dir_fd_[m.depth - 1], m.name.data(), m.read_whole);
    in_background_ = background_ != nullptr && !m.read_whole && !m.compressed;
}

// Handed over once the piece before it is written: the reader keeps a stored
// member's piece as it is until the next call. A write fault, like any, stays
// in the file's record until the member is checked.
void tree_writer::write(const u8 *p, size_t n)
{
    if (in_background_)
        handoff_give(*background_, handoff_job{run_piece, this, p, n, 0}, stop_signals);
    else
        write_out(file_, p, n);
}

void tree_writer::write_piece(const u8 *p, size_t n) { write_out(file_, p, n); }

error tree_writer::commit(const member_info & /*m*/, u64 /*expanded*/)
{
    wait_for_writer();
    return commit_out(file_);
}

void tree_writer::abort()
{
    wait_for_writer();
    discard_out(file_);
}

void tree_writer::wait_for_writer()
{
    if (in_background_)
        handoff_wait(*background_);
    in_background_ = false;
}

} // namespace extract
