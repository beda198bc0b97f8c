#include "extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    : background_(background), maker_("unwrap-bundle", watch)
{
    dir_fd_[0] = out_fd;
}

tree_writer::~tree_writer()
{
    wait_for_writer();
    maker_.discard(file_.file);
    for (int d = depth_; d >= 0; d--)
        close(dir_fd_[d]);
}

// A file read whole and checked may be made under its name directly when that
// name is free: one call instead of two, and the maker removes the name again
// if the run ends before the file is complete. The old file, a FIFO, a device
// or a hard link under the name is never opened, and stays as it was until
// the new file replaces it, whatever stops the run.
void tree_writer::open_out(out_file &f, int dir, const char *name, bool checked_whole)
{
    f.err = maker_.create(f.file, dir, name, checked_whole);
    f.write_failed = false;
}

void tree_writer::write_out(out_file &f, const u8 *p, size_t size)
{
    if (f.err != 0)
        return; // the member is still read and checked; its fault comes after theirs
    while (size > 0) {
        const ssize_t n = ::write(f.file.fd, p, size);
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

// The new file takes the name. A symbolic link or a directory there is
// refused, as a file could not be created through them.
error tree_writer::commit_out(out_file &f)
{
    const char *name = f.file.name;
    if (f.err != 0) {
        maker_.discard(f.file);
        if (f.write_failed)
            return cannot_write(name, f.err);
        if (is_symlink(f.file.dir, name))
            return refusing_link(name);
        return cannot_create(name, f.err);
    }
    const run::placed placed = maker_.place(f.file, false);
    switch (placed.fault) {
    case run::place_fault::none: return {};
    case run::place_fault::write: return cannot_write(name, placed.err);
    case run::place_fault::link: return refusing_link(name);
    case run::place_fault::cannot_place: break;
    }
    return cannot_create(name, placed.err);
}

// A whole buffer to a named file in the directory at.
error tree_writer::write_file(int at, const void *data, size_t size, const char *name)
{
    out_file f;
    open_out(f, at, name, true);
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
    open_out(file_, dir_fd_[m.depth - 1], m.name.data(), m.read_whole);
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
    maker_.discard(file_.file);
}

void tree_writer::wait_for_writer()
{
    if (in_background_)
        handoff_wait(*background_);
    in_background_ = false;
}

} // namespace extract
