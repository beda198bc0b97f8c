// wrap-bundle: packs a directory tree, as unwrap-bundle leaves it, back into
// a container: header.imet as the 1536-byte header block, then a U8 archive
// of every directory and file beside it, each file an IMD5-wrapped member,
// LZ77-compressed when that is smaller.
//
// The layout is canonical, so the same tree always gives the same bytes:
// entries sorted by the bytes of their names, nodes in preorder, identical
// names sharing one string, member data at 32-byte boundaries. With --like
// ORIGINAL the layout is the original's instead, and only what differs from
// it changes (like_tree.h). Every fault is one line on standard error and
// exit status 1; the container is written to a new file beside <file> and
// renamed over it only once complete, so no partial container is ever left
// and an older one stays as it was.

#include "handoff.h"
#include "like_tree.h"
#include "pack_tree.h"
#include "run.h"
#include "tools.h"
#include <bundle/format.h>
#include <bundle/pack.h>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef WRAP_BUNDLE_VERSION
#define WRAP_BUNDLE_VERSION "unknown"
#endif

// Bytes copied at once from the new file to standard output.
constexpr size_t copy_size = size_t{8} << 20;
using pack_tree::fault;
using pack_tree::most_at_once;
using pack_tree::refuse_unless_file_or_dir;
using pack_tree::same_file;
using run::stop_signals;

static const char *out_name; // <file> as given
// "-": the container goes to standard output, made first in a file that has
// no name, since its tables are written last.
static bool to_stdout = false;
// The file the container is made in, or standard output when that is a
// regular file, and the directory <file> goes into: the walk must not come to
// either. The check before the walk goes up from <file>'s directory, which a
// bind mount of a directory of the tree elsewhere passes by; the walk then
// meets that directory, or the file.
static struct stat own_output;
static bool own_output_known = false;
static struct stat own_output_dir;
static bool own_output_dir_known = false;
static const char *own_output_name = nullptr; // <file>, or "standard output"
// What a fault of the new file names: <file>, or that unnamed file.
static std::string write_name;
// The directory <file> goes into, opened once, so that the check that it lies
// outside the tree and the new file are made in the very same directory,
// whatever is renamed or linked into its path meanwhile; -1, and why, where
// it cannot be opened, which the creation reports.
static int out_dir_fd = -1;
static int out_dir_err = 0;
// The container is made in a new file, which a fault or a stop signal removes.
static run::file_maker maker("wrap-bundle", &run::stop_watch());
static run::new_file out;

#ifdef O_PATH
constexpr int search_dir = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int search_dir = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

[[noreturn]] [[gnu::format(printf, 1, 2)]] static void fault(const char *fmt, ...) noexcept
{
    va_list ap;
    va_start(ap, fmt);
    run::vfault(fmt, ap);
}

[[noreturn]] static void fault(const error &err) { fault("%s\n", err.message.c_str()); }

// ---- The output: the new file, at known offsets ----

// 0, or the error that stopped the write.
static int put_at(const u8 *p, size_t n, u64 at)
{
    while (n > 0) {
        const ssize_t put = pwrite(out.fd, p, std::min(n, most_at_once), off_t(at));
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

static error write_fault(int err)
{
    return fault(error_kind::write, "Cannot write %s: %s", write_name.c_str(), std::strerror(err));
}

// A large stored payload is written by a second thread while the packer
// hashes the same bytes, which neither changes. Its write error is kept until
// the packer's next call, and reported then. The thread never ends: what it
// waits on lives as long as the process, never in a frame that returns.
static handoff writer;
static int background_error = 0;

class file_sink final : public container_sink {
  public:
    error write_at(u64 offset, const u8 *p, size_t n, bool lasting) override
    {
        if (error err = sync())
            return err;
        if (lasting) {
            // Written here after all when no thread could be had, and reported at once.
            if (handoff_give(writer, handoff_job{write_payload, &background_error, p, n, offset},
                             stop_signals))
                return {};
            return sync();
        }
        const int err = put_at(p, n, offset);
        return err != 0 ? write_fault(err) : error{};
    }

    error truncate(u64 size) override
    {
        if (error err = sync())
            return err;
        if (ftruncate(out.fd, off_t(size)) != 0)
            return write_fault(errno);
        return {};
    }

    error sync() override
    {
        handoff_wait(writer);
        const int err = background_error;
        background_error = 0;
        return err != 0 ? write_fault(err) : error{};
    }

  private:
    static void write_payload(void *context, const u8 *p, size_t n, u64 at)
    {
        *static_cast<int *>(context) = put_at(p, n, at);
    }
};

// Only the packer's own thread takes the stop signals.
static void block_signals_here()
{
    const sigset_t set = signal_set(stop_signals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// ---- The new file beside <file>, or the unnamed one behind "-" ----

// The directory <file> goes into, as given ("" for the current one): the new
// file is made there, so that the rename never crosses file systems.
static std::string_view output_dir()
{
    const std::string_view file = out_name;
    const size_t slash = file.rfind('/');
    return slash == std::string_view::npos ? "" : file.substr(0, slash + 1);
}

// The container goes to standard output once complete: until then it is
// made in a file of no name in $TMPDIR, which nothing outlives.
static void create_nameless()
{
    const char *tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    write_name = "a temporary file in " + dir;
    const int dir_fd = open(dir.c_str(), search_dir);
    const int err = dir_fd < 0 ? errno : maker.create_nameless(out, dir_fd, 0600);
    if (dir_fd >= 0)
        close(dir_fd);
    if (err != 0)
        fault("Cannot create %s: %s\n", write_name.c_str(), std::strerror(err));
}

static void create_new_file()
{
    if (to_stdout) {
        create_nameless();
        return;
    }
    write_name = out_name;
    const char *name = out_name + output_dir().size();
    const int err = out_dir_fd < 0 ? out_dir_err : maker.create(out, out_dir_fd, name, false);
    if (err != 0)
        fault("Cannot create %s: %s\n", out_name, std::strerror(err));
    own_output_known = fstat(out.fd, &own_output) == 0;
    own_output_dir_known = fstat(out_dir_fd, &own_output_dir) == 0;
    own_output_name = out_name;
}

// The container takes <file>'s name, and the run has then done its work.
static void put_in_place()
{
    run::hold_stop_signals();
    const run::placed placed = maker.place(out, true);
    if (placed.fault == run::place_fault::write)
        fault("Cannot write %s: %s\n", out_name, std::strerror(placed.err));
    if (placed.fault != run::place_fault::none)
        fault("Cannot replace %s: %s\n", out_name, std::strerror(placed.err));
}

// The finished container, from the unnamed file to standard output.
static void copy_to_stdout()
{
    struct stat st {};
    if (fstat(out.fd, &st) != 0)
        fault("Cannot read %s: %s\n", write_name.c_str(), std::strerror(errno));
    std::vector<u8> buffer(copy_size);
    const u64 size = u64(st.st_size);
    for (u64 at = 0; at < size;) {
        const ssize_t got =
            pread(out.fd, buffer.data(), size_t(std::min<u64>(copy_size, size - at)), off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fault("Cannot read %s: %s\n", write_name.c_str(), std::strerror(got < 0 ? errno : EIO));
        for (ssize_t put = 0; put < got;) {
            const ssize_t k = write(STDOUT_FILENO, buffer.data() + put, size_t(got - put));
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0)
                fault("Cannot write standard output: %s\n", std::strerror(k < 0 ? errno : EIO));
            put += k;
        }
        at += u64(got);
    }
    close(out.fd);
    out.fd = -1;
}

// The container is renamed over <file>: over a FIFO, a socket or a device
// that would remove the node itself, which is never what was meant, and
// neither is it through a symbolic link to one, which the rename would
// replace. A directory could not be replaced at all. What stands at name in
// the directory at: <file> itself, and once more in the directory opened for
// the new file, which a rename in its path may have made another since.
static void check_what_stands(int at, const char *name)
{
    struct stat st {};
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Free, or in a directory that is missing, which the creation reports.
        if (errno == ENOENT)
            return;
        // A name too long, say, which the rename at the end would meet.
        fault("Cannot create %s: %s\n", out_name, std::strerror(errno));
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && fstatat(at, name, &st, 0) != 0)
        return; // a dangling link is replaced like a link to a file
    if (S_ISDIR(st.st_mode))
        fault("Cannot replace %s: %s\n", out_name, std::strerror(EISDIR));
    if (error err = refuse_unless_file_or_dir(st.st_mode, std::string(out_name)))
        fault(err);
    // Such as /dev/stdout with standard output redirected to a file: the
    // rename would replace the system's link, not write to the stream.
    for (int fd = STDIN_FILENO; link && fd <= STDERR_FILENO; fd++) {
        struct stat stream {};
        if (fstat(fd, &stream) == 0 && same_file(stream, st))
            fault("Refusing descriptor %s\n", out_name);
    }
}

static void check_output_name()
{
    if (*out_name == '\0')
        fault("Cannot create %s: %s\n", out_name, std::strerror(ENOENT));
    if (to_stdout) {
        struct stat st {};
        own_output_known = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
        own_output = st;
        own_output_name = "standard output";
        return;
    }
    check_what_stands(AT_FDCWD, out_name);
}

// The directory <file> goes into, opened once, and what stands at <file>
// looked at again there.
static void open_output_dir()
{
    const std::string dir(output_dir().empty() ? "." : output_dir());
    out_dir_fd = open(dir.c_str(), search_dir);
    out_dir_err = out_dir_fd < 0 ? errno : 0;
    const char *name = out_name + output_dir().size();
    if (out_dir_fd >= 0 && *name != '\0')
        check_what_stands(out_dir_fd, name);
}

// The directory <file> goes into, the very one the new file is made in, and
// every one above it up to the file system's root, by device and inode:
// neither spelling nor links hide the tree. A <file> inside it would be
// packed into itself on the next run, or replace the tree's own header block
// or a member.
static void refuse_output_inside(int root_fd, const std::string &root_path)
{
    struct stat root {};
    if (to_stdout || fstat(root_fd, &root) != 0)
        return;
    // Where it cannot be opened the new file cannot be made either, and the
    // creation says why.
    int fd = out_dir_fd < 0 ? -1 : fcntl(out_dir_fd, F_DUPFD_CLOEXEC, 0);
    struct stat here {};
    while (fd >= 0 && fstat(fd, &here) == 0) {
        if (same_file(here, root)) {
            close(fd);
            fault("Refusing %s: it lies inside %s\n", out_name, root_path.c_str());
        }
        const int up = openat(fd, "..", search_dir);
        close(fd);
        fd = up;
        struct stat above {};
        if (fd >= 0 && fstat(fd, &above) == 0 && same_file(above, here))
            break; // the file system's root is its own parent
    }
    if (fd >= 0)
        close(fd);
}

// like: the container the tree was unpacked from, or nullptr.
static void pack(const char *dir_arg, bool store, const char *like)
{
    check_output_name();
    // Read through before any work, so that a container unwrap-bundle could
    // not extract fails the run first.
    like_tree::original original;
    if (like != nullptr)
        if (error err = like_tree::open(like, original))
            fault(err);

    // Paths in messages are <dir> as given, then the names below it.
    std::string root_path = dir_arg;
    while (root_path.size() > 1 && root_path.back() == '/')
        root_path.pop_back();
    // Opened without its trailing slashes: "link/" would be followed.
    int root_fd = -1;
    if (error err = pack_tree::open_root(root_path, root_fd))
        fault(err);
    if (!to_stdout)
        open_output_dir();
    refuse_output_inside(root_fd, root_path);
    // Made before the walk, so that every fault of <file> comes before the
    // work; any fault or stop signal from here on removes it.
    create_new_file();

    pack_tree::own_file own;
    own.known = own_output_known;
    own.st = own_output;
    own.dir_known = own_output_dir_known;
    own.dir = own_output_dir;
    own.name = own_output_name;
    u8 header[header_block_size];
    if (error err = pack_tree::read_header(root_fd, root_path, own, header))
        fault(err);
    pack_plan plan(root_path);
    if (error err = pack_tree::walk(plan, root_fd, root_path, own))
        fault(err);
    if (error err = plan.finish())
        fault(err);

    pack_tree::tree_input in(root_fd);
    file_sink sink;
    pack_options options;
    options.store = store;
    options.threads_ahead = pack_tree::threads_ahead(plan.max_depth());
    options.thread_start = block_signals_here;
    if (like != nullptr) {
        if (error err = like_tree::compare(original, plan, root_fd, header))
            fault(err);
        original.edit.show_paths_under(root_path);
        if (error err = original.edit.write(sink))
            fault(err);
    } else if (error err = bundle::pack(plan, header, in, sink, options)) {
        fault(err);
    }
    close(root_fd);
    if (to_stdout)
        copy_to_stdout();
    else
        put_in_place();
}

// The C library gives each thread a heap of its own, reserving 64 MiB of
// address space for each. Under a limit on the address space or the data
// segment that reservation can fail, and a thread without a heap then maps
// and unmaps memory for every allocation, 200 times slower on a tree of
// small files. All threads share the one heap there, which always grows by
// what it needs; their allocations are few, so they seldom wait for it. And
// each thread's stack would reserve as much as the main one's (8 MiB as a
// rule): with 15 threads that is 120 MiB of the limit, which then failed
// buffers that a lower limit, with fewer threads to be had, left room for.
// No thread here needs more than a little stack.
static void fit_threads_to_a_memory_limit()
{
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            continue;
#ifdef M_ARENA_MAX
        mallopt(M_ARENA_MAX, 1);
#endif
#ifdef __GLIBC__
        constexpr size_t thread_stack = size_t{1} << 20;
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) == 0) {
            if (pthread_attr_setstacksize(&attr, thread_stack) == 0)
                pthread_setattr_default_np(&attr);
            pthread_attr_destroy(&attr);
        }
#endif
        return;
    }
}

// A standard stream closed when the run began would be the next descriptor
// opened: a fault's line would go into the new file, and /dev/stdout would
// lead nowhere, so that a link to it would pass for a dangling one and be
// replaced. Each is opened on /dev/null instead, once a closed standard
// output given as "-" has been told.
static void open_closed_standard_streams()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO && to_stdout)
            fault("Cannot write standard output: %s\n", std::strerror(EBADF));
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

[[noreturn]] static void usage_fault()
{
    fault("Usage: wrap-bundle [--store | --like ORIGINAL] <dir> <file>\n");
}

// The help and the version are all a run prints: a script must not take
// them as given when they were not.
static int output_written()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        fault("Cannot write standard output: %s\n", std::strerror(errno));
    return 0;
}

int main(int argc, char **argv)
{
    bool store = false;
    const char *like = nullptr;
    bool options_done = false;
    std::vector<const char *> operands;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(argv[i]);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--store") {
            store = true;
        } else if (arg == "--like" && i + 1 < argc && like == nullptr) {
            like = argv[++i];
        } else if (arg == "--help") {
            std::printf("Usage: wrap-bundle [--store | --like ORIGINAL] <dir> <file>\n"
                        "Packs <dir>, a tree with header.imet at its top, into the container <file>\n"
                        "(- for standard output), which must lie outside <dir>.\n"
                        "  --store    store every member as it is, except a file that begins with\n"
                        "             the LZ77 tag, which is always compressed\n"
                        "  --like ORIGINAL\n"
                        "             repack like ORIGINAL, the container <dir> was unpacked from:\n"
                        "             its layout is kept and only what differs changes, so that an\n"
                        "             unchanged tree gives ORIGINAL back, byte for byte\n"
                        "  --help     print this help and exit\n"
                        "  --version  print the version and exit\n");
            return output_written();
        } else if (arg == "--version") {
            std::printf("wrap-bundle %s\n", WRAP_BUNDLE_VERSION);
            return output_written();
        } else {
            usage_fault();
        }
    }
    if (operands.size() != 2 || (store && like != nullptr))
        usage_fault();
    out_name = operands[1];
    to_stdout = std::string_view(out_name) == "-";

    fit_threads_to_a_memory_limit();
    open_closed_standard_streams();
    run::catch_stop_signals();

    try {
        pack(operands[0], store, like);
    } catch (const std::bad_alloc &) {
        fault("Out of memory\n");
    }
    return 0;
}
