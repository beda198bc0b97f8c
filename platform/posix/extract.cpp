// Writing a container's tree into a directory: the header block to
// header.imet, every directory made and entered without following a link,
// every member written to a new file that takes its name only once the
// member is checked.
#include "posix.h"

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

namespace platform {

using bundle::member_info;
using posix::with_code;

namespace {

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

} // namespace

// A member's or the header block's new file, and the first fault making or
// writing it, which waits until the member is checked: the container's own
// fault, if it has one, comes first.
struct out_file {
    posix::new_file file;
    int err = 0;
    bool write_failed = false; // err is a write fault, not a create fault
};

struct tree_writer::state {
    explicit state(tree_writer::options o)
        : background(o.background ? posix::take_worker() : nullptr),
          maker("unwrap-bundle", posix::watch_if(o.watched))
    {
    }
    ~state()
    {
        wait_for_writer();
        maker.discard(file.file);
        for (int d = depth; d >= 0; d--)
            if (dir_fd[d] >= 0)
                close(dir_fd[d]);
        if (background != nullptr)
            posix::give_back(background);
    }
    state(const state &) = delete;
    state &operator=(const state &) = delete;

    void open_out(out_file &f, int dir, const char *name, bool checked_whole);
    static void write_out(out_file &f, const u8 *p, size_t size);
    error commit_out(out_file &f);
    error write_file(int at, const void *data, size_t size, const char *name);
    void wait_for_writer();

    int dir_fd[bundle::max_open_dirs + 1] = {-1};
    int depth = 0; // directories open below the output directory
    out_file file;
    bool in_background = false;
    bundle::background_worker *background;
    posix::file_maker maker;
};

namespace {

void run_piece(void *context, const u8 *p, size_t n, u64 /*at*/)
{
    tree_writer::state::write_out(static_cast<tree_writer::state *>(context)->file, p, n);
}

} // namespace

tree_writer::tree_writer(options o) : state_(std::make_unique<state>(o)) {}

tree_writer::~tree_writer() = default;

error tree_writer::open(const std::string &outdir)
{
    const char *path = outdir.c_str();
    if (mkdir(path, 0777) != 0 && errno != EEXIST) {
        const int err = errno;
        return with_code(fault(error_kind::write, "Cannot create directory %s: %s", path, std::strerror(err)),
                         err);
    }
    state_->dir_fd[0] = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (state_->dir_fd[0] < 0) {
        const int err = errno;
        return with_code(fault(error_kind::write, "Cannot enter directory %s: %s", path, std::strerror(err)),
                         err);
    }
    return {};
}

// A file read whole and checked may be made under its name directly when that
// name is free: one call instead of two, and the maker removes the name again
// if the run ends before the file is complete. The old file, a FIFO, a device
// or a hard link under the name is never opened, and stays as it was until
// the new file replaces it, whatever stops the run.
void tree_writer::state::open_out(out_file &f, int dir, const char *name, bool checked_whole)
{
    f.err = maker.create(f.file, dir, name, checked_whole);
    f.write_failed = false;
}

void tree_writer::state::write_out(out_file &f, const u8 *p, size_t size)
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
error tree_writer::state::commit_out(out_file &f)
{
    const char *name = f.file.name;
    if (f.err != 0) {
        maker.discard(f.file);
        if (f.write_failed)
            return cannot_write(name, f.err);
        if (is_symlink(f.file.dir, name))
            return refusing_link(name);
        return cannot_create(name, f.err);
    }
    const posix::placed placed = maker.place(f.file, false);
    switch (placed.fault) {
    case posix::place_fault::none: return {};
    case posix::place_fault::write: return cannot_write(name, placed.err);
    case posix::place_fault::link: return refusing_link(name);
    case posix::place_fault::cannot_place: break;
    }
    return cannot_create(name, placed.err);
}

// A whole buffer to a named file in the directory at.
error tree_writer::state::write_file(int at, const void *data, size_t size, const char *name)
{
    out_file f;
    open_out(f, at, name, true);
    write_out(f, static_cast<const u8 *>(data), size);
    return commit_out(f);
}

void tree_writer::state::wait_for_writer()
{
    if (in_background)
        background->wait();
    in_background = false;
}

error tree_writer::header(const u8 *block)
{
    return state_->write_file(state_->dir_fd[0], block, bundle::header_block_size,
                              bundle::header_file_name.data());
}

error tree_writer::enter_dir(std::string_view name, std::string_view /*path*/, int depth)
{
    // The name ends the string table's NUL-terminated entry, so data() is a C string.
    int fd = -1;
    if (error err = enter(state_->dir_fd[depth - 1], name.data(), fd))
        return err;
    state_->dir_fd[depth] = fd;
    state_->depth = depth;
    return {};
}

error tree_writer::leave_dir(int depth)
{
    close(state_->dir_fd[depth]);
    state_->dir_fd[depth] = -1;
    state_->depth = depth - 1;
    return {};
}

bundle::member_sink *tree_writer::member(const member_info & /*m*/) { return this; }

// A member read whole and checked may be made under its name directly.
void tree_writer::begin(const member_info &m)
{
    state &s = *state_;
    s.open_out(s.file, s.dir_fd[m.depth - 1], m.name.data(), m.read_whole);
    s.in_background = s.background != nullptr && !m.read_whole && !m.compressed;
}

// Handed over once the piece before it is written: the reader keeps a stored
// member's piece as it is until the next call. A write fault, like any, stays
// in the file's record until the member is checked.
void tree_writer::write(const u8 *p, size_t n)
{
    state &s = *state_;
    if (s.in_background)
        posix::give(*s.background, bundle::background_job{run_piece, &s, p, n, 0});
    else
        state::write_out(s.file, p, n);
}

error tree_writer::commit(const member_info & /*m*/, u64 /*expanded*/)
{
    state_->wait_for_writer();
    return state_->commit_out(state_->file);
}

void tree_writer::abort()
{
    state_->wait_for_writer();
    state_->maker.discard(state_->file.file);
}

} // namespace platform
