// unwrap-bundle: unpacks a container, a 1536-byte header block followed by a
// U8 archive whose file members are IMD5-wrapped and may be LZ77-compressed,
// into a directory tree, listing what it writes as it goes.
//
// Every fault is fatal: one line on standard error, exit status 1. The input
// is read once, front to back, so it may be a pipe.

#include "handoff.h"
#include "tools.h"
#include <bundle/format.h>
#include <bundle/lz77.h>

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

static std::FILE *fp;
static const char *in_name;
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

static void *grow(void *p, size_t n)
{
    void *q = std::realloc(p, n != 0 ? n : 1);
    if (q == nullptr)
        fault("Out of memory\n");
    return q;
}

[[noreturn]] static void read_fault()
{
    if (std::ferror(fp))
        fault("Cannot read %s: %s\n", in_name, std::strerror(errno));
    fault("Unexpected end of file\n");
}

static void read_exact(void *dst, size_t n)
{
    if (std::fread(dst, 1, n, fp) != n)
        read_fault();
}

// The buffer grows only as bytes arrive: a length field claiming gigabytes on
// a small file costs about the file's own bytes, then ends as a short read.
// Returns a buffer from malloc, which the caller frees.
static u8 *read_block(size_t n)
{
    u8 *data = static_cast<u8 *>(grow(nullptr, 0)); // an empty block still has an address
    size_t capacity = 0;
    size_t have = 0;
    while (have < n) {
        if (have == capacity) {
            capacity = std::min(n, std::max(capacity * 2, size_t{64} * 1024));
            data = static_cast<u8 *>(grow(data, capacity));
        }
        const size_t want = std::min(n, capacity) - have;
        prefault(data + have, want);
        if (std::fread(data + have, 1, want, fp) != want)
            read_fault();
        have += want;
    }
    return data;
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

// Members up to this size are read whole and checked before their file is
// made; larger ones pass through in pieces of this size, read, hashed,
// expanded and written while they are still in the cache.
constexpr size_t piece_size = size_t{256} << 10;
static u8 *piece;
static u8 *spare_piece; // the piece being written while the next is read
static lz77_decoder decoder;

// A stored member read in pieces is written by a second thread while this one
// hashes each piece and reads the next. MD5 alone is two thirds of the work
// on such members, and the copies out of and into the page cache most of the
// rest; in one thread they only add up, so the run could never be faster than
// hashing the input and copying it apart.
static handoff writer;

static void write_piece(void *context, const u8 *p, size_t n, u64 /*at*/)
{
    write_out(*static_cast<out_file *>(context), p, n);
}

// Hands the piece over once the one before it is written. Its write fault,
// like any, stays in the file's record until the member is checked.
static void write_in_background(out_file &f, const u8 *p, size_t n)
{
    handoff_give(writer, handoff_job{write_piece, &f, p, n, 0}, cleanup_signals);
}

static void skip_input(u64 n)
{
    while (n > 0) {
        const size_t k = size_t(std::min<u64>(n, piece_size));
        read_exact(piece, k);
        n -= k;
    }
}

// Tag, size and digest come first, then the stream, then making and writing
// the file: a member at fault gets the first of these faults, whatever else is
// wrong with it, and leaves no file. A member read in pieces is hashed,
// expanded and written as it goes, and only its last byte decides; its line
// is begun once that byte has been read, so a short read leaves none.
static void write_imd5_lz77(int at, u32 size, const char *outname, int depth)
{
    const auto begin_line = [&] { std::printf("%*s %s (%u bytes", depth, "", outname, size); };
    const size_t first = std::min<size_t>(size, piece_size);
    read_exact(piece, first);
    const bool whole = first == size;

    imd5_header_t header{};
    std::memcpy(&header, piece, std::min(first, sizeof header));
    const bool tag_ok = size >= sizeof header.imd5_tag && be32(header.imd5_tag) == imd5_tag;
    const u32 size_in_imd5 = be32(header.size);
    const bool size_ok = size >= imd5_wrapper_size && size_in_imd5 == size - imd5_wrapper_size;
    if (!tag_ok || !size_ok) {
        skip_input(size - first);
        begin_line();
        if (!tag_ok)
            fault("No IMD5 tag\n");
        fault("Size mismatch\n");
    }
    const bool compressed = size_in_imd5 >= lz77_tag_size && be32(header.payload_tag) == lz77_tag;
    // The tag and the word after it are not part of the compressed stream.
    const size_t data_start = compressed ? std::min<size_t>(size, sizeof header) : imd5_wrapper_size;

    md5_ctx ctx;
    md5_init(&ctx);
    const auto check_digest = [&] {
        u8 md5_calc[MD5_DIGEST_SIZE];
        md5_digest(&ctx, sizeof md5_calc, md5_calc);
        if (std::memcmp(md5_calc, header.md5, sizeof md5_calc) != 0)
            fault("MD5 mismatch\n");
    };
    if (whole) {
        md5_update(&ctx, size_in_imd5, piece + imd5_wrapper_size);
        begin_line();
        check_digest();
    }

    out_file f = open_out(at, outname, whole);
    u64 expanded = 0;
    const lz77_output to_file = [&](const u8 *p, size_t n) {
        write_out(f, p, n);
        expanded += n;
        return true;
    };
    lz77_status lz = compressed ? lz77_decode_start(decoder) : lz77_status::ok;
    u64 done = first;
    size_t n = first;
    size_t from = imd5_wrapper_size; // where this piece's payload starts
    size_t data_from = data_start;
    const bool in_background = !whole && !compressed;
    if (in_background && spare_piece == nullptr)
        spare_piece = static_cast<u8 *>(grow(nullptr, piece_size));
    for (;;) {
        const size_t d = std::min(n, data_from);
        if (in_background)
            write_in_background(f, piece + d, n - d);
        if (!whole)
            md5_update(&ctx, n - std::min(n, from), piece + std::min(n, from));
        if (!compressed && !in_background)
            write_out(f, piece + d, n - d);
        else if (compressed && lz == lz77_status::ok)
            lz = lz77_decode_piece(decoder, piece + d, n - d, to_file);
        if (done == size)
            break;
        // The other piece was handed over before this one, so it is written.
        if (in_background)
            std::swap(piece, spare_piece);
        n = size_t(std::min<u64>(size - done, piece_size));
        read_exact(piece, n);
        done += n;
        from = 0;
        data_from = 0;
    }
    if (in_background)
        handoff_wait(writer);
    if (compressed && lz == lz77_status::ok)
        lz = lz77_decode_end(decoder, to_file);
    if (!whole) {
        begin_line();
        check_digest();
    }
    if (lz == lz77_status::bad_reference)
        fault("Inconsistency in LZ77 encoding\n");
    if (lz == lz77_status::out_of_memory)
        fault("Out of memory\n");
    commit_out(f);
    if (compressed)
        std::printf(", uncompressed %" PRIu64 " bytes, md5 ok)\n", expanded);
    else
        std::printf(", md5 ok)\n");
    // Once its line is out, the member is complete on disk, whatever comes next.
    std::fflush(stdout);
}

static void do_imet_header(int at)
{
    imet_data_t header;
    read_exact(&header, sizeof header);
    write_file(at, &header, sizeof header, "header.imet");
}

// Checked when the node is decoded, before anything is printed or created for it.
static const char *node_name(const u8 *string_table, size_t rest_size, u16 name_offset)
{
    if (name_offset >= rest_size)
        fault("Archive inconsistency, name outside string table\n");
    const u8 *start = string_table + name_offset;
    if (std::memchr(start, 0, rest_size - name_offset) == nullptr)
        fault("Archive inconsistency, unterminated name\n");
    const char *name = reinterpret_cast<const char *>(start);
    if (!plain_name(name))
        fault("Unsafe name \"%s\"\n", name);
    return name;
}

static int enter_dir(int at, const char *name)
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

static void do_U8_archive(int out_fd)
{
    U8_archive_header header;
    read_exact(&header, sizeof header);
    if (be32(header.tag) != u8_tag)
        fault("No U8 tag\n");
    U8_node root;
    read_exact(&root, sizeof root);
    const u32 num_nodes = be32(root.size);
    const u32 data_offset = be32(header.data_offset);
    if (num_nodes == 0)
        fault("Archive inconsistency, no root node\n");
    // Widened, so a huge node count cannot wrap around into a small table.
    const u64 tables_start = sizeof header + u64(sizeof root) * num_nodes;
    if (tables_start > data_offset)
        fault("Archive inconsistency, node table overlaps member data\n");
    std::printf("Number of files: %u\n", num_nodes - 1);

    u8 *const nodes = read_block(sizeof(U8_node) * size_t(num_nodes - 1));
    const size_t rest_size = size_t(data_offset - tables_start);
    u8 *const string_table = read_block(rest_size);
    u32 current_offset = data_offset;

    // End indices at full width: cut to 16 bits, a directory in an archive of
    // more than 65,535 nodes would be left at the wrong node.
    u32 dir_stack[max_open_dirs + 1] = {};
    int dir_fd[max_open_dirs + 1] = {out_fd};
    int dir_index = 0;

    for (u32 i = 1; i < num_nodes;) {
        U8_node node;
        std::memcpy(&node, nodes + sizeof node * size_t(i - 1), sizeof node);
        const u16 type = be16(node.type);
        const u16 name_offset = be16(node.name_offset);
        const u32 my_data_offset = be32(node.data_offset);
        const u32 size = be32(node.size);
        const char *name = node_name(string_table, rest_size, name_offset);
        // The header block's copy is the run's own file at the top.
        if (dir_index == 0 && std::string_view(name) == "header.imet")
            fault("Refusing header.imet at the top of the archive\n");

        if (type == type_directory) {
            if (dir_index == max_open_dirs)
                fault("Too many nested directories\n");
            const int fd = enter_dir(dir_fd[dir_index], name);
            dir_index++;
            dir_fd[dir_index] = fd;
            dir_stack[dir_index] = size;
            std::printf("%*s%s/\n", dir_index, "", name);
            std::fflush(stdout);
        } else if (type == type_file) {
            // The walk never seeks back: a member below the running offset is
            // read from where the stream stands and meets the wrapper's checks.
            if (my_data_offset > current_offset) {
                const u32 diff = my_data_offset - current_offset;
                u8 padding[max_gap];
                if (diff > sizeof padding)
                    fault("Archive inconsistency, too much padding\n");
                read_exact(padding, diff);
                current_offset += diff;
            }
            write_imd5_lz77(dir_fd[dir_index], size, name, dir_index);
            current_offset += size;
        } else {
            fault("Unknown type\n");
        }

        i++;
        while (dir_index > 0 && dir_stack[dir_index] == i) {
            close(dir_fd[dir_index]);
            dir_index--;
        }
    }
    std::free(nodes);
    std::free(string_table);
}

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

    in_name = argv[1];
    fp = std::fopen(argv[1], "rb");
    if (fp == nullptr)
        fault("Cannot open %s: %s\n", argv[1], std::strerror(errno));
    // The directory the user names is taken as it is, even when it is a link.
    if (mkdir(outdir, 0777) != 0 && errno != EEXIST)
        fault("Cannot create directory %s: %s\n", outdir, std::strerror(errno));
    const int out_fd = open(outdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out_fd < 0)
        fault("Cannot enter directory %s: %s\n", outdir, std::strerror(errno));

    piece = static_cast<u8 *>(grow(nullptr, piece_size));
    try_unnamed = access("/proc/self/fd", X_OK) == 0;

    do_imet_header(out_fd);
    do_U8_archive(out_fd);
    lz77_decode_free(decoder);
    std::free(piece);
    // The writer, if started, waits for a piece that never comes: exit ends it.
    std::free(spare_piece);
    std::fclose(fp);
    // A listing that could not be written is no success either.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fault("Cannot write standard output: %s\n", std::strerror(errno));
    return 0;
}
