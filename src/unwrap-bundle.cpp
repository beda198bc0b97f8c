// unwrap-bundle: unpacks a container, a 1536-byte header block followed by a
// U8 archive whose file members are IMD5-wrapped and may be LZ77-compressed,
// into a directory tree, listing what it writes as it goes.
//
// Every fault is fatal: one line on standard error, exit status 1. The input
// is read once, front to back, so it may be a pipe.

#include "handoff.h"
#include "tools.h"
#include <bundle/format.h>
#include <bundle/reader.h>

#include <fcntl.h>
#include <nettle/md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

static const char *outdir;

// A name of the run's own that a fault or a signal must remove: a new file
// made directly under a member's free name, or a hidden name, until it is put
// in place. An unnamed new file (O_TMPFILE) needs nothing: it goes with the
// process. Set while a signal waits (see making), together with the call that
// makes the file, so that the handler never misses a file just made; cleared
// by one store, which the handler sees whole.
static volatile int remove_dir = -1;
static const char *volatile remove_name = nullptr;

static void remove_own_file()
{
    if (remove_name != nullptr)
        unlinkat(remove_dir, remove_name, 0);
    remove_name = nullptr;
}

// Standard output first, so a half-written listing line shows above the fault.
// A name from the archive may hold a line feed or a terminal control: such
// bytes are shown as '?', so that a fault is always one line.
[[noreturn]] [[gnu::format(printf, 1, 2)]] static void fault(const char *fmt, ...)
{
    remove_own_file();
    std::fflush(stdout);
    va_list ap;
    va_list again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char *msg = n > 0 ? static_cast<char *>(std::malloc(size_t(n) + 1)) : nullptr;
    if (msg == nullptr) {
        std::vfprintf(stderr, fmt, again);
    } else {
        std::vsnprintf(msg, size_t(n) + 1, fmt, again);
        for (int k = 0; k + 1 < n; k++)
            if (static_cast<unsigned char>(msg[k]) < 0x20 || msg[k] == 0x7F)
                msg[k] = '?';
        std::fwrite(msg, 1, size_t(n), stderr);
        std::free(msg);
    }
    va_end(again);
    std::exit(1);
}

// The signals that end a run early but let it clean up first.
constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

// While a file is being made and its name noted, a signal waits for the
// note: taken at once, it could not tell whether the name was yet the run's
// own. A flag, not a signal mask, so that making a file costs no more calls.
static volatile sig_atomic_t making = 0;
static volatile sig_atomic_t deferred_signal = 0;

// Takes the run's incomplete file away, then dies by the same signal, so the
// shell sees 128 + n. In the handler the signal stays blocked until it
// returns, and is delivered then with its default action.
static void die_by(int sig)
{
    remove_own_file();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

static void on_signal(int sig)
{
    if (making != 0)
        deferred_signal = sig;
    else
        die_by(sig);
}

static void begin_making()
{
    making = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

static void end_making()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    making = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (deferred_signal != 0)
        die_by(deferred_signal);
}

static void catch_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // A deferred signal returns from the handler: the call it came in goes on.
    sa.sa_flags = SA_RESTART;
    sa.sa_mask = signal_set(cleanup_signals);
    for (const int sig : cleanup_signals) {
        struct sigaction old {};
        // A signal ignored by whoever started the run (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
    // A file size limit is then a write fault like any other, with its
    // message and nothing partial left, instead of a silent death.
    std::signal(SIGXFSZ, SIG_IGN);
}

static void own_name(int dir, const char *name)
{
    remove_dir = dir;
    remove_name = name;
}

static bool is_symlink(int at, const char *name)
{
    struct stat st {};
    return fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A new output file. It is written beside whatever stands under its name and
// put in its place only once complete and checked: the old file, a FIFO, a
// device or a hard link there is never opened, and stays as it was until
// then, whatever stops the run.
struct out_file {
    int dir = -1;
    const char *name = nullptr;
    int fd = -1;
    bool unnamed = false;      // O_TMPFILE: linked in under its name at the end
    bool direct = false;       // made under its own name, which was free
    char *hidden = nullptr;    // the name it has until renamed into place, if any
    int err = 0;               // the first fault making or writing it
    bool write_failed = false; // err is a write fault, not a create fault
};

// One output file is made at a time: its hidden name lives here, where the
// signal handler may find it whatever becomes of the record.
static char hidden_name[48];

// Unnamed files are linked in through /proc; without either, hidden names.
static bool try_unnamed = true;

// Gives f a hidden name of its own: make(), which fails with EEXIST when the
// name is taken, is tried under fresh names until one is free. False, with
// errno set, when none could be had.
template <class Make> static bool take_hidden_name(out_file &f, Make make)
{
    static unsigned counter;
    for (int attempt = 0; attempt < 100; attempt++) {
        std::snprintf(f.hidden, sizeof hidden_name, ".unwrap-bundle.%ld.%u", long(getpid()), counter++);
        begin_making();
        const bool made = make();
        if (made)
            own_name(f.dir, f.hidden);
        end_making();
        if (made)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

static void make_hidden(out_file &f)
{
    const auto create = [&] {
        f.fd = openat(f.dir, f.hidden, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return f.fd >= 0;
    };
    if (!take_hidden_name(f, create))
        f.err = errno;
}

// A file read whole and checked may be made under its name directly when that
// name is free: one call instead of two. Its name is removed again by a fault
// or a signal before it is complete.
static out_file open_out(int dir, const char *name, bool checked_whole)
{
    out_file f;
    f.hidden = hidden_name;
    f.dir = dir;
    f.name = name;
    if (checked_whole) {
        begin_making();
        f.fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (f.fd >= 0)
            own_name(dir, name);
        end_making();
        if (f.fd >= 0) {
            f.direct = true;
            return f;
        }
        if (errno != EEXIST) {
            f.err = errno;
            return f;
        }
    }
    if (try_unnamed) {
        f.fd = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
        if (f.fd >= 0) {
            f.unnamed = true;
            return f;
        }
        // The file system cannot, or the platform knows no such flag.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            try_unnamed = false;
    }
    make_hidden(f);
    return f;
}

static void write_out(out_file &f, const u8 *p, size_t size)
{
    if (f.err != 0)
        return; // the member is still read and checked; its fault comes after theirs
    while (size > 0) {
        const ssize_t n = write(f.fd, p, size);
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

static void discard_out(out_file &f)
{
    if (f.fd >= 0)
        close(f.fd);
    f.fd = -1;
    remove_own_file();
}

// The new file takes the name: linked in when the name is free, otherwise
// renamed over what stands there, which is never opened. A symbolic link or a
// directory there is refused, as a file could not be created through them.
static void commit_out(out_file &f)
{
    if (f.err != 0) {
        const int err = f.err;
        discard_out(f);
        if (f.write_failed)
            fault("Cannot write %s: %s\n", f.name, std::strerror(err));
        if (is_symlink(f.dir, f.name))
            fault("Refusing symbolic link %s\n", f.name);
        fault("Cannot create %s: %s\n", f.name, std::strerror(err));
    }
    if (f.direct) {
        const int closed = close(f.fd);
        const int err = errno;
        f.fd = -1;
        if (closed != 0) {
            discard_out(f);
            fault("Cannot write %s: %s\n", f.name, std::strerror(err));
        }
        remove_name = nullptr;
        return;
    }
    char proc_path[32];
    if (f.unnamed) {
        std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", f.fd);
        if (linkat(AT_FDCWD, proc_path, f.dir, f.name, AT_SYMLINK_FOLLOW) == 0) {
            if (close(f.fd) != 0) {
                const int err = errno;
                unlinkat(f.dir, f.name, 0);
                fault("Cannot write %s: %s\n", f.name, std::strerror(err));
            }
            f.fd = -1;
            return;
        }
        if (errno != EEXIST) {
            const int err = errno;
            discard_out(f);
            fault("Cannot create %s: %s\n", f.name, std::strerror(err));
        }
    }
    struct stat st {};
    if (fstatat(f.dir, f.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            discard_out(f);
            fault("Refusing symbolic link %s\n", f.name);
        }
        if (S_ISDIR(st.st_mode)) {
            discard_out(f);
            fault("Cannot create %s: %s\n", f.name, std::strerror(EISDIR));
        }
    }
    if (f.unnamed) {
        // A hidden name first, renamed over the old one in a single step.
        const auto link = [&] {
            return linkat(AT_FDCWD, proc_path, f.dir, f.hidden, AT_SYMLINK_FOLLOW) == 0;
        };
        if (!take_hidden_name(f, link)) {
            const int err = errno;
            discard_out(f);
            fault("Cannot create %s: %s\n", f.name, std::strerror(err));
        }
    }
    const int closed = close(f.fd);
    int err = errno;
    f.fd = -1;
    if (closed != 0) {
        discard_out(f);
        fault("Cannot write %s: %s\n", f.name, std::strerror(err));
    }
    // Renamed, the hidden name is gone: a signal now would remove nothing.
    const int renamed = renameat(f.dir, f.hidden, f.dir, f.name);
    err = errno;
    if (renamed == 0)
        remove_name = nullptr;
    if (renamed != 0) {
        discard_out(f);
        fault("Cannot create %s: %s\n", f.name, std::strerror(err));
    }
}

// A whole buffer to a named file in the directory at.
static void write_file(int at, const void *data, size_t size, const char *name)
{
    out_file f = open_out(at, name, true);
    write_out(f, static_cast<const u8 *>(data), size);
    commit_out(f);
}

// A stored member read in pieces is written by a second thread while the
// reader hashes each piece and reads the next. MD5 alone is two thirds of the
// work on such members, and the copies out of and into the page cache most
// of the rest; in one thread they only add up, so the run could never be
// faster than hashing the input and copying it apart.
static handoff writer;

static void write_piece(void *context, const u8 *p, size_t n, u64 /*at*/)
{
    write_out(*static_cast<out_file *>(context), p, n);
}

// The reader's events become the tree and the listing: every directory is
// made and entered, every member written to a new file that takes its name
// once the member is checked.
class tree_writer final : public reader_events, public member_sink {
  public:
    explicit tree_writer(int out_fd) { dir_fd_[0] = out_fd; }

    error header(const u8 *block) override
    {
        write_file(dir_fd_[0], block, header_block_size, "header.imet");
        return {};
    }

    error archive(u32 entries) override
    {
        std::printf("Number of files: %u\n", entries);
        return {};
    }

    error enter_dir(std::string_view name, std::string_view /*path*/, int depth) override
    {
        dir_fd_[depth] = enter(dir_fd_[depth - 1], name.data());
        std::printf("%*s%s/\n", depth, "", name.data());
        std::fflush(stdout);
        return {};
    }

    error leave_dir(int depth) override
    {
        close(dir_fd_[depth]);
        return {};
    }

    member_sink *member(const member_info & /*m*/) override { return this; }

    void listed(const member_info &m) override
    {
        std::printf("%*s %s (%u bytes", m.depth - 1, "", m.name.data(), m.size);
    }

    // A member read whole and checked may be made under its name directly.
    void begin(const member_info &m) override
    {
        file_ = open_out(dir_fd_[m.depth - 1], m.name.data(), m.read_whole);
        in_background_ = !m.read_whole && !m.compressed;
    }

    // Handed over once the piece before it is written. A write fault, like
    // any, stays in the file's record until the member is checked.
    void write(const u8 *p, size_t n) override
    {
        if (in_background_)
            handoff_give(writer, handoff_job{write_piece, &file_, p, n, 0}, cleanup_signals);
        else
            write_out(file_, p, n);
    }

    error commit(const member_info &m, u64 expanded) override
    {
        wait_for_writer();
        commit_out(file_);
        if (m.compressed)
            std::printf(", uncompressed %" PRIu64 " bytes, md5 ok)\n", expanded);
        else
            std::printf(", md5 ok)\n");
        // Once its line is out, the member is complete on disk, whatever comes next.
        std::fflush(stdout);
        return {};
    }

    void abort() override
    {
        wait_for_writer();
        discard_out(file_);
    }

  private:
    void wait_for_writer()
    {
        if (in_background_)
            handoff_wait(writer);
        in_background_ = false;
    }

    static int enter(int at, const char *name)
    {
        if (mkdirat(at, name, 0777) != 0 && errno != EEXIST)
            fault("Cannot create directory %s: %s\n", name, std::strerror(errno));
        const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (is_symlink(at, name))
                fault("Refusing symbolic link %s\n", name);
            fault("Cannot enter directory %s: %s\n", name, std::strerror(err));
        }
        return fd;
    }

    int dir_fd_[max_open_dirs + 1] = {};
    out_file file_;
    bool in_background_ = false;
};

// The last component, so the default directory is made where the tool runs,
// never beside the input or at the root ("/" gives ".out").
static const char *last_component(const char *path, char (&scratch)[128])
{
    std::string_view p(path);
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    if (slash != std::string_view::npos)
        p.remove_prefix(slash + 1);
    const size_t n = std::min(p.size(), sizeof scratch - 1);
    std::memcpy(scratch, p.data(), n);
    scratch[n] = '\0';
    return scratch;
}

int main(int argc, char **argv)
{
    // Static: outdir points into it for the whole run.
    static char outdir_name[128];
    if (argc == 3) {
        outdir = argv[2];
    } else if (argc == 2) {
        char base[128];
        // A long name is cut to 127 characters, the suffix first: that is the rule.
        const int wanted =
            std::snprintf(outdir_name, sizeof outdir_name, "%s.out", last_component(argv[1], base));
        if (wanted < 0)
            fault("Cannot build the output directory name\n");
        outdir_name[127] = '\0';
        outdir = outdir_name;
    } else {
        fault("Usage: unwrap-bundle <file> [<outdir>]\n");
    }
    std::printf("Extracting files to %s.\n", outdir);
    catch_signals();

    std::FILE *fp = std::fopen(argv[1], "rb");
    if (fp == nullptr)
        fault("Cannot open %s: %s\n", argv[1], std::strerror(errno));
    // The directory the user names is taken as it is, even when it is a link.
    if (mkdir(outdir, 0777) != 0 && errno != EEXIST)
        fault("Cannot create directory %s: %s\n", outdir, std::strerror(errno));
    const int out_fd = open(outdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out_fd < 0)
        fault("Cannot enter directory %s: %s\n", outdir, std::strerror(errno));
    try_unnamed = access("/proc/self/fd", X_OK) == 0;

    stdio_source in(fp, argv[1]);
    tree_writer tree(out_fd);
    if (const error err = read_container(in, tree))
        fault("%s\n", err.message.c_str());
    // The writer, if started, waits for a piece that never comes: exit ends it.
    std::fclose(fp);
    // A listing that could not be written is no success either.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fault("Cannot write standard output: %s\n", std::strerror(errno));
    return 0;
}
