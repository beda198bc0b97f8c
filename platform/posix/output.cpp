// The container's new file: made beside <file> and renamed over it once
// complete, or made with no name and copied to standard output.
#include "posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using posix::most_at_once;
using posix::own_output;
using posix::same_file;
using posix::with_code;

// Bytes copied at once from the new file to standard output.
constexpr size_t copy_size = size_t{8} << 20;

struct output_file::state {
    explicit state(const options &o) : opts(o), maker(o.program, posix::watch_if(o.watched)) {}
    ~state()
    {
        if (writer != nullptr) {
            writer->wait();
            posix::give_back(writer);
        }
        maker.discard(file);
        if (dir_fd >= 0)
            close(dir_fd);
    }
    state(const state &) = delete;
    state &operator=(const state &) = delete;

    error cannot_create(int err) const
    {
        return with_code(fault(error_kind::write, "Cannot create %s: %s", name.c_str(), std::strerror(err)),
                         err);
    }
    error cannot_replace(int err) const
    {
        return with_code(fault(error_kind::write, "Cannot replace %s: %s", name.c_str(), std::strerror(err)),
                         err);
    }
    error write_fault(int err) const
    {
        return with_code(
            fault(error_kind::write, "Cannot write %s: %s", write_name.c_str(), std::strerror(err)), err);
    }
    error check_what_stands(int at, const char *base) const;
    std::string_view dir_part() const;
    error create_nameless();
    error copy_to_stdout();

    options opts;
    std::string name;       // <file> as given
    bool to_stdout = false; // "-", with dash_is_stdout
    // What a fault of the new file names: <file>, or that unnamed file.
    std::string write_name;
    // The directory <file> goes into, opened once, so that the check that it
    // lies outside the tree and the new file are made in the very same
    // directory, whatever is renamed or linked into its path meanwhile; -1,
    // and why, where it cannot be opened, which the creation reports.
    int dir_fd = -1;
    int dir_err = 0;
    own_output own;
    posix::file_maker maker;
    posix::new_file file;
    // A large stored payload is written by a second thread while the packer
    // hashes the same bytes, which neither changes. Its write error is kept
    // until the packer's next call, and reported then.
    bundle::background_worker *writer = nullptr;
    int background_error = 0;
};

namespace {

// 0, or the error that stopped the write.
int put_at(int fd, const u8 *p, size_t n, u64 at)
{
    while (n > 0) {
        const ssize_t put = pwrite(fd, p, std::min(n, most_at_once), off_t(at));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return put < 0 ? errno : EIO;
        p += put;
        at += u64(put);
        n -= size_t(put);
    }
    return 0;
}

void write_payload(void *context, const u8 *p, size_t n, u64 at)
{
    auto &s = *static_cast<output_file::state *>(context);
    s.background_error = put_at(s.file.fd, p, n, at);
}

const own_output no_output;

} // namespace

const own_output &posix::own_of(const output_file *out)
{
    return out != nullptr ? out->inside().own : no_output;
}

output_file::output_file(options o) : state_(std::make_unique<state>(o)) {}

output_file::~output_file() = default;

// The directory <file> goes into, as given ("" for the current one): the new
// file is made there, so that the rename never crosses file systems.
std::string_view output_file::state::dir_part() const
{
    const std::string_view given = name;
    const size_t slash = given.rfind('/');
    return slash == std::string_view::npos ? "" : given.substr(0, slash + 1);
}

// The container is renamed over <file>: over a FIFO, a socket or a device
// that would remove the node itself, which is never what was meant, and
// neither is it through a symbolic link to one, which the rename would
// replace. A directory could not be replaced at all. What stands at base in
// the directory at: <file> itself, and once more in the directory opened for
// the new file, which a rename in its path may have made another since.
error output_file::state::check_what_stands(int at, const char *base) const
{
    struct stat st {};
    if (fstatat(at, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Free, or in a directory that is missing, which the creation reports.
        if (errno == ENOENT)
            return {};
        // A name too long, say, which the rename at the end would meet.
        return cannot_create(errno);
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && fstatat(at, base, &st, 0) != 0)
        return {}; // a dangling link is replaced like a link to a file
    if (S_ISDIR(st.st_mode))
        return cannot_replace(EISDIR);
    if (error err = posix::refuse_unless_file_or_dir(st.st_mode, [&] { return name; }))
        return err;
    // Such as /dev/stdout with standard output redirected to a file: the
    // rename would replace the system's link, not write to the stream.
    for (int fd = STDIN_FILENO; link && fd <= STDERR_FILENO; fd++) {
        struct stat stream {};
        if (fstat(fd, &stream) == 0 && same_file(stream, st))
            return fault(error_kind::write, "Refusing descriptor %s", name.c_str());
    }
    return {};
}

error output_file::check(const std::string &name)
{
    state &s = *state_;
    s.name = name;
    s.to_stdout = s.opts.dash_is_stdout && name == "-";
    if (name.empty())
        return s.cannot_create(ENOENT);
    if (s.to_stdout) {
        struct stat st {};
        s.own.known = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
        s.own.st = st;
        s.own.name = "standard output";
        return {};
    }
    return s.check_what_stands(AT_FDCWD, name.c_str());
}

error output_file::open_dir()
{
    state &s = *state_;
    if (s.to_stdout)
        return {};
    const std::string dir(s.dir_part().empty() ? "." : s.dir_part());
    s.dir_fd = ::open(dir.c_str(), posix::search_dir);
    s.dir_err = s.dir_fd < 0 ? errno : 0;
    const char *base = s.name.c_str() + s.dir_part().size();
    if (s.dir_fd >= 0 && *base != '\0')
        return s.check_what_stands(s.dir_fd, base);
    return {};
}

// The directory <file> goes into, the very one the new file is made in, and
// every one above it up to the file system's root, by device and inode:
// neither spelling nor links hide the tree.
error output_file::refuse_inside(const tree_reader &tree)
{
    const state &s = *state_;
    struct stat root {};
    if (s.to_stdout || fstat(posix::root_fd_of(tree), &root) != 0)
        return {};
    // Where it cannot be opened the new file cannot be made either, and the
    // creation says why.
    int fd = s.dir_fd < 0 ? -1 : fcntl(s.dir_fd, F_DUPFD_CLOEXEC, 0);
    struct stat here {};
    while (fd >= 0 && fstat(fd, &here) == 0) {
        if (same_file(here, root)) {
            close(fd);
            return posix::lies_inside(s.name.c_str(), tree.path());
        }
        const int up = openat(fd, "..", posix::search_dir);
        close(fd);
        fd = up;
        struct stat above {};
        if (fd >= 0 && fstat(fd, &above) == 0 && same_file(above, here))
            break; // the file system's root is its own parent
    }
    if (fd >= 0)
        close(fd);
    return {};
}

// The container goes to standard output once complete: until then it is
// made in a file of no name in $TMPDIR, which nothing outlives.
error output_file::state::create_nameless()
{
    const char *tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    write_name = "a temporary file in " + dir;
    const int tmp_fd = ::open(dir.c_str(), posix::search_dir);
    const int err = tmp_fd < 0 ? errno : maker.create_nameless(file, tmp_fd, 0600);
    if (tmp_fd >= 0)
        close(tmp_fd);
    if (err != 0)
        return with_code(
            fault(error_kind::write, "Cannot create %s: %s", write_name.c_str(), std::strerror(err)), err);
    return {};
}

// Made before the walk, so that every fault of <file> comes before the work.
error output_file::create()
{
    state &s = *state_;
    if (s.to_stdout)
        return s.create_nameless();
    s.write_name = s.name;
    const char *base = s.name.c_str() + s.dir_part().size();
    const int err = s.dir_fd < 0 ? s.dir_err : s.maker.create(s.file, s.dir_fd, base, false);
    if (err != 0)
        return s.cannot_create(err);
    s.own.known = fstat(s.file.fd, &s.own.st) == 0;
    s.own.dir_known = fstat(s.dir_fd, &s.own.dir) == 0;
    s.own.name = s.name.c_str();
    return {};
}

error output_file::write_at(u64 offset, const u8 *p, size_t n, bool lasting)
{
    if (error err = sync())
        return err;
    state &s = *state_;
    if (lasting) {
        if (s.writer == nullptr)
            s.writer = posix::take_worker();
        // Written here after all when no thread could be had, and reported at once.
        if (posix::give(*s.writer, bundle::background_job{write_payload, &s, p, n, offset}))
            return {};
        return sync();
    }
    const int err = put_at(s.file.fd, p, n, offset);
    return err != 0 ? s.write_fault(err) : error{};
}

error output_file::truncate(u64 size)
{
    if (error err = sync())
        return err;
    if (ftruncate(state_->file.fd, off_t(size)) != 0)
        return state_->write_fault(errno);
    return {};
}

error output_file::sync()
{
    state &s = *state_;
    if (s.writer != nullptr)
        s.writer->wait();
    const int err = s.background_error;
    s.background_error = 0;
    return err != 0 ? s.write_fault(err) : error{};
}

// The finished container, from the unnamed file to standard output.
error output_file::state::copy_to_stdout()
{
    struct stat st {};
    if (fstat(file.fd, &st) != 0) {
        const int err = errno;
        return with_code(
            fault(error_kind::read, "Cannot read %s: %s", write_name.c_str(), std::strerror(err)), err);
    }
    std::vector<u8> buffer(copy_size);
    const u64 size = u64(st.st_size);
    for (u64 at = 0; at < size;) {
        const ssize_t got =
            pread(file.fd, buffer.data(), size_t(std::min<u64>(copy_size, size - at)), off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            const int err = got < 0 ? errno : EIO;
            return with_code(
                fault(error_kind::read, "Cannot read %s: %s", write_name.c_str(), std::strerror(err)), err);
        }
        for (ssize_t put = 0; put < got;) {
            const ssize_t k = ::write(STDOUT_FILENO, buffer.data() + put, size_t(got - put));
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                const int err = k < 0 ? errno : EIO;
                return with_code(
                    fault(error_kind::write, "Cannot write standard output: %s", std::strerror(err)), err);
            }
            put += k;
        }
        at += u64(got);
    }
    close(file.fd);
    file.fd = -1;
    return {};
}

// The container takes <file>'s name, and the run has then done its work: a
// stop signal that a watched run takes from here on waits for the end.
error output_file::finish()
{
    state &s = *state_;
    if (error err = sync())
        return err;
    if (s.to_stdout)
        return s.copy_to_stdout();
    if (s.opts.watched)
        hold_stop_signals();
    const posix::placed placed = s.maker.place(s.file, true);
    if (placed.fault == posix::place_fault::write)
        return s.write_fault(placed.err);
    if (placed.fault != posix::place_fault::none)
        return s.cannot_replace(placed.err);
    return {};
}

} // namespace platform
