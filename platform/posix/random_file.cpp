// A container file read at any offset, with pread: any number of threads may
// read it at once, and nothing of it is held in memory but what a call asks
// for.
#include "posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

using posix::with_code;

namespace {

error read_fault(const std::string &path, int code)
{
    return with_code(fault(error_kind::read, "Cannot read %s: %s", path.c_str(), std::strerror(code)), code);
}

// n bytes, fewer only where the file ends, by calls of at most
// most_at_once bytes each (call(have, k) reads k bytes after have). A call
// that was interrupted, or found no bytes yet (EAGAIN), is made again where
// again(code) gives 0, and fails with the number it gives otherwise.
template <class Call, class Again>
bundle::result<size_t> read_fully(const std::string &name, size_t n, Call call, Again again)
{
    size_t have = 0;
    while (have < n) {
        const ssize_t k = call(have, std::min(n - have, posix::most_at_once));
        int code = k < 0 ? errno : 0;
        if (code == EINTR || code == EAGAIN || code == EWOULDBLOCK)
            code = again(code);
        if (k < 0 && code == 0)
            continue;
        if (k < 0)
            return read_fault(name, code);
        if (k == 0)
            break;
        have += size_t(k);
    }
    return have;
}

template <class Call> bundle::result<size_t> read_fully(const std::string &name, size_t n, Call call)
{
    return read_fully(name, n, call, [](int code) { return code == EINTR ? 0 : code; });
}

error open_fault(const std::string &path, int code)
{
    return with_code(fault(error_kind::read, "Cannot open %s: %s", path.c_str(), std::strerror(code)), code);
}

// Without O_NONBLOCK, opening a FIFO would wait for a writer, maybe for ever.
// Reads wait for their bytes, as the descriptor is made blocking once open.
bundle::result<int> open_for_reading(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return open_fault(path, errno);
    return fd;
}

} // namespace

random_file::random_file(std::intptr_t handle, u64 size, std::string name)
    : handle_(handle), size_(size), name_(std::move(name))
{
}

random_file::~random_file() { close(int(handle_)); }

bundle::result<std::unique_ptr<random_file>> random_file::open(const std::string &path)
{
    // What arrives in order only cannot be read at any offset.
    bundle::result<int> opened = open_for_reading(path);
    if (!opened)
        return std::move(opened).fault();
    const int fd = *opened;
    struct stat st {};
    int code = fstat(fd, &st) != 0 ? errno : 0;
    if (code == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        code = ESPIPE;
    if (code == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        code = errno;
    // Its end, where the bytes stop: a block device's size is not in its
    // status, and a file such as /dev/zero, which never ends, has none.
    const off_t end = code == 0 ? lseek(fd, 0, SEEK_END) : 0;
    if (code == 0 && end < 0)
        code = errno;
    if (code != 0) {
        close(fd);
        return read_fault(path, code);
    }
    return std::unique_ptr<random_file>(new random_file(fd, u64(end), path));
}

bundle::result<size_t> random_file::read_at(u64 offset, u8 *dst, size_t n)
{
    // Nothing past the end it had when opened: a file that grows meanwhile
    // is read as it was.
    n = size_t(std::min<u64>(n, size_ - std::min(offset, size_)));
    return read_fully(name_, n, [&](size_t have, size_t k) {
        return pread(int(handle_), dst + have, k, off_t(offset + have));
    });
}

bool reads_at_random(const std::string &path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return true; // random_file::open names the fault
    return S_ISBLK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size > 0) || S_ISDIR(st.st_mode);
}

stream_file::stream_file(std::intptr_t handle, std::string name) : handle_(handle), name_(std::move(name)) {}

stream_file::~stream_file() { close(int(handle_)); }

bundle::result<std::unique_ptr<stream_file>> stream_file::open(const std::string &path)
{
    // Left without blocking: see read.
    bundle::result<int> opened = open_for_reading(path);
    if (!opened)
        return std::move(opened).fault();
    std::unique_ptr<stream_file> file(new stream_file(*opened, path));
    struct stat st {};
    file->awaiting_writer_ = fstat(*opened, &st) == 0 && S_ISFIFO(st.st_mode);
    return file;
}

bundle::result<size_t> stream_file::read(u8 *dst, size_t n)
{
    // A pipe whose writer stays silent would hold a blocking read for ever,
    // and a caller's Ctrl-C with it (a counted interrupt is handed on, and
    // the read made again): its bytes are awaited a tenth of a second at a
    // time, and an interrupt counted meanwhile ends the read.
    const int fd = int(handle_);
    const unsigned seen = interrupts_counted();
    const auto again = [&](int code) {
        if (interrupts_counted() != seen)
            return EINTR;
        if (code != EINTR) {
            pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
            poll(&ready, 1, 100);
        }
        return 0;
    };
    // A FIFO opened without waiting reads as empty until a writer opens it,
    // where unwrap-bundle's open waits for one: until a writer is seen (its
    // bytes, or none yet while it holds the FIFO open) an end is taken for
    // one only once a writer has come and gone, which poll reports. The wait
    // goes a tenth of a second at a time, as above.
    const auto read_some = [&](size_t have, size_t k) -> ssize_t {
        for (;;) {
            const ssize_t got = ::read(fd, dst + have, k);
            if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                awaiting_writer_ = false;
            if (got != 0 || !awaiting_writer_)
                return got;
            pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
            if (poll(&ready, 1, 100) > 0 && (ready.revents & POLLHUP) != 0)
                awaiting_writer_ = false; // its bytes, if any, are read next
            if (interrupts_counted() != seen) {
                errno = EINTR;
                return -1;
            }
        }
    };
    return read_fully(name_, n, read_some, again);
}

} // namespace platform
