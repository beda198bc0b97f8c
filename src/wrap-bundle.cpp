// wrap-bundle: packs a directory tree, as unwrap-bundle leaves it, back into
// a container: header.imet as the 1536-byte header block, then a U8 archive
// of every directory and file beside it, each file an IMD5-wrapped member,
// LZ77-compressed when that is smaller.
//
// The layout is canonical, so the same tree always gives the same bytes:
// entries sorted by the bytes of their names, nodes in preorder, identical
// names sharing one string, member data at 32-byte boundaries. Every fault is
// one line on standard error and exit status 1; the container is written to
// a new file beside <file> and renamed over it only once complete, so no
// partial container is ever left and an older one stays as it was.

#include "handoff.h"
#include "tools.h"
#include <bundle/format.h>
#include <bundle/lz77.h>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <nettle/md5.h>
#include <poll.h>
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
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifndef WRAP_BUNDLE_VERSION
#define WRAP_BUNDLE_VERSION "unknown"
#endif

// Our own choice, not the format's: members and the data area start at
// multiples of this, so the gaps stay below the reader's limit.
constexpr u64 member_alignment = 32;
static_assert(member_alignment <= max_gap + 1);
// Every archive offset and member length is a 32-bit field.
constexpr u64 max_archive_offset = UINT32_MAX;
// A member is the wrapper and the file's bytes, and its length is 32 bits.
constexpr u64 max_file_size = UINT32_MAX - imd5_wrapper_size;
// Bytes collected before they are written: small members cost one write per
// many, and a compressed stream that turns out longer than the stored bytes
// is dropped before it reaches the disk.
constexpr size_t stage_size = size_t{8} << 20;
constexpr size_t direct_size = size_t{1} << 20;
// Linux moves at most about 2 GiB in one read.
constexpr size_t read_piece = size_t{1} << 30;
constexpr const char *header_name = "header.imet";

static const char *out_name; // <file> as given
// "-": the container goes to standard output, made first in a file that has
// no name, since its tables are written last.
static bool to_stdout = false;
// The file the container is made in, or standard output when that is a
// regular file: the walk must not come to it. The check before the walk goes
// up from <file>'s directory, which a bind mount of a directory of the tree
// elsewhere passes by; the walk then meets the new file itself.
static struct stat own_output;
static bool own_output_known = false;
static const char *own_output_name = nullptr; // <file>, or "standard output"
// What a fault of the new file names: <file>, or that unnamed file.
static std::string write_name;
// The new file, for fault() and the signal handler: both remove it.
static char temp_path[4096];
static volatile sig_atomic_t temp_live = 0;

// Standard output first, as in every fault of this project. A path may hold
// a line feed or a terminal control: such bytes are shown as '?', so that a
// fault is always one line.
[[noreturn]] [[gnu::format(printf, 1, 0)]] static void report_fault(const char *fmt, va_list ap) noexcept
{
    std::fflush(stdout);
    if (temp_live != 0)
        unlink(temp_path);
    static char msg[3 * 4096];
    const int wanted = std::vsnprintf(msg, sizeof msg, fmt, ap);
    const size_t n = wanted < 1 ? 0 : std::min(size_t(wanted), sizeof msg - 1);
    for (size_t k = 0; k + 1 < n; k++)
        if (static_cast<unsigned char>(msg[k]) < 0x20 || msg[k] == 0x7F)
            msg[k] = '?';
    // Every message ends in a line feed; one cut short by the buffer still does.
    if (n > 0)
        msg[n - 1] = '\n';
    std::fwrite(msg, 1, n, stderr);
    std::exit(1);
}

// For main, which no fault kept for later may leave.
[[noreturn]] [[gnu::format(printf, 1, 2)]] static void final_fault(const char *fmt, ...) noexcept
{
    va_list ap;
    va_start(ap, fmt);
    report_fault(fmt, ap);
}

// A thread that prepares members ahead keeps its fault for this one, which
// reports it on coming to that member, as if it had met it itself.
struct deferred_fault {};
static thread_local std::string *kept_fault = nullptr;

[[noreturn]] [[gnu::format(printf, 1, 2)]] static void fault(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (kept_fault == nullptr)
        report_fault(fmt, ap);
    char kept[3 * 4096];
    std::vsnprintf(kept, sizeof kept, fmt, ap);
    va_end(ap);
    kept_fault->assign(kept);
    throw deferred_fault{};
}

// The new file goes, then the signal ends the process as it would have
// without the handler, so the caller sees 128 + the signal's number.
extern "C" void on_signal(int sig)
{
    if (temp_live != 0)
        unlink(temp_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Around the moments the new file comes into being and takes <file>'s name,
// so a signal never finds temp_live out of step with the disk.
static void block_stop_signals(bool block)
{
    const sigset_t set = signal_set(stop_signals);
    sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

static bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The container would be packed into the next one made from the tree, or
// would replace one of its files.
static void refuse_own_output(const struct stat &st, const std::string &root_path)
{
    if (own_output_known && S_ISREG(st.st_mode) && same_file(st, own_output))
        fault("Refusing %s: it lies inside %s\n", own_output_name, root_path.c_str());
}

static void refuse_unless_file_or_dir(mode_t mode, const std::string &path)
{
    if (S_ISLNK(mode))
        fault("Refusing symbolic link %s\n", path.c_str());
    if (S_ISFIFO(mode))
        fault("Refusing FIFO %s\n", path.c_str());
    if (S_ISSOCK(mode))
        fault("Refusing socket %s\n", path.c_str());
    if (!S_ISDIR(mode) && !S_ISREG(mode))
        fault("Refusing device %s\n", path.c_str());
}

// O_NOFOLLOW makes a link that appeared since it was looked at fail the call
// instead of being followed; the fault then says why.
static int open_at(int at, const char *name, int flags, const std::string &path)
{
    const int fd = openat(at, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            refuse_unless_file_or_dir(st.st_mode, path);
        fault("Cannot open %s: %s\n", path.c_str(), std::strerror(err));
    }
    return fd;
}

// Reads until n bytes are in or the file ends; returns the bytes read.
static size_t read_up_to(int fd, u8 *dst, size_t n, const std::string &path)
{
    size_t have = 0;
    while (have < n) {
        const ssize_t got = read(fd, dst + have, std::min(n - have, read_piece));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fault("Cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        if (got == 0)
            break;
        have += size_t(got);
    }
    return have;
}

// Exactly the size fstat gave, and nothing after it: a file that grows or
// shrinks while it is read would be packed cut short or in part.
static void read_whole(int fd, u8 *dst, size_t n, const std::string &path)
{
    u8 more = 0;
    if (read_up_to(fd, dst, n, path) != n || read_up_to(fd, &more, 1, path) != 0)
        fault("Changed while being packed: %s\n", path.c_str());
}

// ---- The walk: every name, sorted, checked before anything is written ----

struct tree_node {
    std::string name;
    bool is_dir = false;
    u16 name_offset = 0;
    u32 parent = 0; // directories: the index of the directory holding them
    u32 end = 0;    // directories: the index after their contents
    u32 data_offset = 0;
    u32 size = 0; // files: the member's length
    u64 seen = 0; // files: the size the walk saw, to plan the work ahead
};

struct tree_t {
    std::string root_path;        // <dir> as given, less its trailing slashes
    int max_depth = 0;            // levels of directories below the root
    std::vector<tree_node> nodes; // preorder; nodes[0] is the root
    std::string strings;          // the string table, the root's empty name first
    std::map<std::string, u16, std::less<>> offsets;
};

static std::string child_path(const std::string &path, const std::string &name) { return path + "/" + name; }

// Sorted by the bytes of the names, so nothing depends on the order in which
// the file system lists them.
static std::vector<std::string> sorted_names(int fd, const std::string &path)
{
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = own < 0 ? nullptr : fdopendir(own);
    if (dir == nullptr)
        fault("Cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent *e = readdir(dir);
        if (e == nullptr)
            break;
        const std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    if (errno != 0)
        fault("Cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    closedir(dir);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
        return c != 0 ? c < 0 : a.size() < b.size();
    });
    return names;
}

// Identical names share one string; a new one must start where a 16-bit
// offset reaches.
static u16 name_offset_of(tree_t &tree, const std::string &name, const std::string &path)
{
    const auto found = tree.offsets.find(name);
    if (found != tree.offsets.end())
        return found->second;
    if (tree.strings.size() >= name_offset_limit)
        fault("Too many names for the string table at %s\n", path.c_str());
    const u16 offset = u16(tree.strings.size());
    tree.strings.append(name).push_back('\0');
    tree.offsets.emplace(name, offset);
    return offset;
}

static void walk(tree_t &tree, int fd, const std::string &path, int depth, u32 self)
{
    for (const std::string &name : sorted_names(fd, path)) {
        // The header block is no member; a header.imet further down is one.
        if (depth == 0 && name == header_name)
            continue;
        const std::string here = child_path(path, name);
        if (!plain_name(name))
            fault("Unsafe name %s\n", here.c_str());
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            fault("Cannot open %s: %s\n", here.c_str(), std::strerror(errno));
        refuse_unless_file_or_dir(st.st_mode, here);
        refuse_own_output(st, tree.root_path);
        const u32 index = u32(tree.nodes.size());
        tree_node node;
        node.name = name;
        node.is_dir = S_ISDIR(st.st_mode);
        node.name_offset = name_offset_of(tree, name, here);
        node.parent = self;
        tree.nodes.push_back(std::move(node));
        if (S_ISDIR(st.st_mode)) {
            // unwrap-bundle holds at most this many directories open.
            if (depth == max_open_dirs)
                fault("Too many nested directories %s\n", here.c_str());
            const int sub = open_at(fd, name.c_str(), O_RDONLY | O_DIRECTORY, here);
            tree.max_depth = std::max(tree.max_depth, depth + 1);
            walk(tree, sub, here, depth + 1, index);
            close(sub);
            tree.nodes[index].end = u32(tree.nodes.size());
        } else if (u64(st.st_size) > max_file_size) {
            fault("File too large for the format: %s\n", here.c_str());
        } else {
            tree.nodes[index].seen = u64(st.st_size);
        }
    }
}

// ---- The output: staged, written at known offsets, patched at the end ----

struct output_t {
    int fd = -1;
    u64 flushed = 0;       // bytes on the disk, from the start of the file
    std::vector<u8> stage; // the bytes after them
};
static output_t out;

// 0, or the error that stopped the write.
static int put_at(const u8 *p, size_t n, u64 at)
{
    while (n > 0) {
        const ssize_t put = pwrite(out.fd, p, std::min(n, read_piece), off_t(at));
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

static void write_at(const u8 *p, size_t n, u64 at)
{
    const int err = put_at(p, n, at);
    if (err != 0)
        fault("Cannot write %s: %s\n", write_name.c_str(), std::strerror(err));
}

// A large stored payload is written by a second thread while this one hashes
// the same bytes, which neither changes. Its write error is kept until this
// thread has waited for it, and reported then.
static handoff writer;
static int background_error = 0;

static void write_payload(void *context, const u8 *p, size_t n, u64 at)
{
    *static_cast<int *>(context) = put_at(p, n, at);
}

// Until the payload handed over last is written: its bytes may then change.
static void wait_for_writer()
{
    handoff_wait(writer);
    if (background_error != 0)
        fault("Cannot write %s: %s\n", write_name.c_str(), std::strerror(background_error));
}

static void write_in_background(const u8 *p, size_t n, u64 at)
{
    wait_for_writer();
    // Written here after all when no thread could be had, and reported at once.
    if (!handoff_give(writer, handoff_job{write_payload, &background_error, p, n, at}, stop_signals))
        wait_for_writer();
}

static void flush_stage()
{
    write_at(out.stage.data(), out.stage.size(), out.flushed);
    out.flushed += out.stage.size();
    out.stage.clear();
}

static u64 out_end() { return out.flushed + out.stage.size(); }

// A large piece, a stored file's bytes, goes out from where it lies rather
// than through the stage.
static void append(const u8 *p, size_t n)
{
    if (n >= direct_size || out.stage.size() + n > stage_size)
        flush_stage();
    if (n >= direct_size) {
        write_at(p, n, out.flushed);
        out.flushed += n;
        return;
    }
    out.stage.insert(out.stage.end(), p, p + n);
}

static void append_zeros(u64 n)
{
    static const u8 zeros[64 * 1024] = {};
    for (; n > 0; n -= std::min<u64>(n, sizeof zeros))
        append(zeros, size_t(std::min<u64>(n, sizeof zeros)));
}

// Drops everything from the offset on: a compressed payload that lost to the
// stored one.
static void cut_back(u64 to)
{
    if (to >= out.flushed) {
        out.stage.resize(size_t(to - out.flushed));
        return;
    }
    out.stage.clear();
    if (ftruncate(out.fd, off_t(to)) != 0)
        fault("Cannot write %s: %s\n", write_name.c_str(), std::strerror(errno));
    out.flushed = to;
}

// Fills in bytes reserved earlier, on the disk or still in the stage.
static void patch(u64 at, const u8 *p, size_t n)
{
    if (at < out.flushed) {
        const size_t below = size_t(std::min<u64>(n, out.flushed - at));
        write_at(p, below, at);
        at += below;
        p += below;
        n -= below;
    }
    if (n > 0)
        std::memcpy(out.stage.data() + (at - out.flushed), p, n);
}

static u64 archive_end() { return out_end() - header_block_size; }

// ---- One member: the wrapper, then the stored or the compressed payload ----

struct file_buffer {
    u8 *data = nullptr;
    size_t capacity = 0;
};

static const u8 *read_file(file_buffer &buf, int fd, size_t n, const std::string &path)
{
    if (n > buf.capacity || buf.data == nullptr) {
        u8 *grown = static_cast<u8 *>(std::realloc(buf.data, std::max<size_t>(n, 1)));
        if (grown == nullptr)
            fault("Out of memory\n");
        // Only the new pages: the old ones are already there.
        prefault(grown + buf.capacity, std::max(n, buf.capacity) - buf.capacity);
        buf.data = grown;
        buf.capacity = std::max(n, buf.capacity);
    }
    read_whole(fd, buf.data, n, path);
    return buf.data;
}

constexpr int member_flags = O_RDONLY | O_NONBLOCK;

// The size of a member just opened, which must still be a regular file.
static size_t member_size(int fd, const std::string &path)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        fault("Cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    refuse_unless_file_or_dir(st.st_mode, path);
    if (!S_ISREG(st.st_mode))
        fault("Changed while being packed: %s\n", path.c_str());
    if (u64(st.st_size) > max_file_size)
        fault("File too large for the format: %s\n", path.c_str());
    return size_t(st.st_size);
}

// A member's file, opened and checked; returns its descriptor.
static int open_member(int at, const std::string &name, const std::string &path, size_t &n)
{
    const int fd = open_at(at, name.c_str(), member_flags, path);
    n = member_size(fd, path);
    return fd;
}

// The LZ77 payload, put in pieces: the tag word, the expanded length, the
// stream. True when it is kept; else what was put is to be dropped. A stored
// payload that began with the tag word would be read back as a stream: such
// a file is always compressed, with no limit, so the encoder never gives up.
// Otherwise it is kept only when the whole payload is strictly shorter than
// the file. Below the tag's size nothing is compressed.
static bool compress_payload(const u8 *data, size_t n, bool store, const lz77_put &put,
                             const lz77_options &options)
{
    const bool tagged = n >= lz77_tag_size && be32(data) == lz77_tag;
    if (!tagged && (store || n <= lz77_payload_head))
        return false;
    const size_t limit = tagged ? SIZE_MAX : n - lz77_payload_head;
    u8 head[lz77_payload_head];
    wbe32(head, lz77_tag);
    wbe32(head + lz77_tag_size, u32(n)); // never read back: the expanded length
    put(head, sizeof head);
    size_t stream = 0;
    const lz77_put counted = [&](const u8 *p, size_t k) {
        put(p, k);
        stream += k;
    };
    return compress_lz77(data, n, limit, counted, options) && (tagged || stream < limit);
}

static u64 aligned_archive_end()
{
    return (archive_end() + member_alignment - 1) / member_alignment * member_alignment;
}

// The gap up to the member's start, then room for its wrapper, which is
// written once the payload is in place; returns where the payload begins.
static u64 begin_member(u64 start)
{
    append_zeros(start - archive_end());
    append_zeros(imd5_wrapper_size);
    return out_end();
}

static void finish_member(tree_node &node, u64 start, u64 payload_at, const u8 (&digest)[MD5_DIGEST_SIZE],
                          const std::string &path)
{
    if (archive_end() > max_archive_offset)
        fault("Archive too large for the format at %s\n", path.c_str());
    const u64 payload_size = out_end() - payload_at;
    u8 wrapper[imd5_wrapper_size] = {};
    wbe32(wrapper + offsetof(imd5_header_t, imd5_tag), imd5_tag);
    wbe32(wrapper + offsetof(imd5_header_t, size), u32(payload_size));
    std::memcpy(wrapper + offsetof(imd5_header_t, md5), digest, MD5_DIGEST_SIZE);
    patch(payload_at - imd5_wrapper_size, wrapper, sizeof wrapper);
    node.data_offset = u32(start);
    node.size = u32(imd5_wrapper_size + payload_size);
}

static void pack_member(tree_node &node, int at, const std::string &path, bool store, file_buffer &buf)
{
    size_t n = 0;
    const int fd = open_member(at, node.name, path, n);
    if (n != node.seen)
        fault("Changed while being packed: %s\n", path.c_str());
    const u64 start = aligned_archive_end();
    // Only a payload that may be compressed can come out shorter than the file.
    const bool may_shrink = n >= lz77_tag_size && !store;
    if (!may_shrink && start + imd5_wrapper_size + n > max_archive_offset) {
        u8 head[lz77_tag_size] = {};
        if (n < lz77_tag_size || pread(fd, head, sizeof head, 0) != ssize_t(sizeof head) ||
            be32(head) != lz77_tag)
            fault("Archive too large for the format at %s\n", path.c_str());
    }
    wait_for_writer(); // it may still be writing the last file's bytes from buf
    const u8 *data = read_file(buf, fd, n, path);
    close(fd);

    const u64 payload_at = begin_member(start);
    md5_ctx ctx;
    md5_init(&ctx);
    const lz77_put put = [&](const u8 *p, size_t k) {
        md5_update(&ctx, k, p);
        append(p, k);
    };
    const bool compressed = compress_payload(data, n, store, put, lz77_options{});
    if (!compressed) {
        cut_back(payload_at);
        md5_init(&ctx);
    }
    if (!compressed && n >= direct_size) {
        flush_stage();
        write_in_background(data, n, out.flushed);
        out.flushed += n;
        md5_update(&ctx, n, data);
    } else if (!compressed) {
        md5_update(&ctx, n, data);
        append(data, n);
    }
    u8 digest[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof digest, digest);
    finish_member(node, start, payload_at, digest, path);
}

// ---- Members prepared ahead, on other threads ----

// Files of up to prepare_most bytes are read, compressed or not and hashed
// by up to prepare_threads threads ahead of this one, which places them in
// node order: many small files cost their opening, reading and the encoder's
// test more than their bytes, and MD5 of one file runs on one core. A
// thread's encoder runs in that thread alone, with one block's memory. At
// most prepare_budget bytes are on hand at once, for the files and room for
// their payloads, and a larger file waits, with the work after it, until
// this thread comes to it, so memory stays within the largest file and
// 64 MiB. A fault a thread meets ends the run once this one comes to that
// file, which it always does unless an earlier fault ends it first.
constexpr size_t prepare_most = size_t{4} << 20;
constexpr u64 prepare_budget = u64{32} << 20;
constexpr size_t prepare_ahead = 512; // files on hand at once
// Directories passed whose files are still on hand, each holding a
// descriptor until they are placed: with the open levels of both walks and
// the threads' files, about 130 descriptors at most, well within the usual
// limit of 1024 whatever the tree. Under a lower limit the work ahead takes
// only what this thread leaves over (see descriptors_to_spare).
constexpr size_t prepare_dirs_most = 64;
constexpr unsigned prepare_threads = 8;
// The most a prepared member can add to the archive: the gap, the wrapper,
// the tag and the word, and a stream of 9 bits a byte, rounded up. Files are
// prepared only while all of them surely fit, so that none can meet a fault
// that depends on where it lands.
static u64 stream_most(u64 n) { return lz77_payload_head + n + (n + 7) / 8; }
static u64 most_added(u64 n) { return member_alignment + imd5_wrapper_size + stream_most(n); }
// A file on hand holds its bytes and room for its payload.
static u64 on_hand_cost(u64 n) { return n + stream_most(n); }

struct prepared {
    u32 index = 0;
    int dir_fd = -1;
    std::string name;
    std::string path;
    bool store = false;
    u64 seen = 0;
    // Filled by the thread that prepares it.
    bool done = false;
    bool changed = false;      // not of the size the walk saw: a fault, in turn
    bool not_opened = false;   // no descriptor was to be had: placed as if never prepared
    std::string fault_message; // the fault it met, to be reported in turn
    std::unique_ptr<u8[]> data;
    size_t n = 0;
    std::vector<u8> payload; // the compressed payload, when kept
    bool compressed = false;
    u8 digest[MD5_DIGEST_SIZE] = {};
};

// Allocated once and never freed: a fault ends the process while the
// threads may still be at work, so nothing they touch is destroyed at exit.
struct prepare_pool {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    pthread_cond_t finished = PTHREAD_COND_INITIALIZER;
    std::deque<prepared *> queue;
    unsigned threads = 0;
};
static prepare_pool *pool;

// Its bytes, its payload and the digest, for a file of the size the walk saw.
static void fill_prepared(prepared &t, int fd)
{
    read_whole(fd, t.data.get(), t.n, t.path);
    const lz77_put put = [&](const u8 *p, size_t k) { t.payload.insert(t.payload.end(), p, p + k); };
    lz77_options options;
    options.threads = 1;
    t.compressed = compress_payload(t.data.get(), t.n, t.store, put, options);
    md5_ctx ctx;
    md5_init(&ctx);
    if (t.compressed)
        md5_update(&ctx, t.payload.size(), t.payload.data());
    else
        md5_update(&ctx, t.n, t.data.get());
    md5_digest(&ctx, MD5_DIGEST_SIZE, t.digest);
}

static void prepare(prepared &t)
{
    int fd = -1;
    try {
        kept_fault = &t.fault_message;
        // Out of descriptors is a lack of the threads ahead, which hold some
        // of their own, not a fault of the file: the placing thread packs it
        // as if it had never been prepared, and any fault is then its own.
        fd = openat(t.dir_fd, t.name.c_str(), member_flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            t.not_opened = true;
        } else {
            if (fd < 0)
                fd = open_at(t.dir_fd, t.name.c_str(), member_flags, t.path); // for its fault
            t.n = member_size(fd, t.path);
            t.changed = t.n != t.seen;
            if (!t.changed)
                fill_prepared(t, fd);
        }
    } catch (const deferred_fault &) {
    } catch (const std::bad_alloc &) {
        t.fault_message = "Out of memory\n";
    }
    kept_fault = nullptr;
    if (fd >= 0)
        close(fd);
}

static void *prepare_members(void * /*unused*/)
{
    pthread_mutex_lock(&pool->lock);
    for (;;) {
        while (pool->queue.empty())
            pthread_cond_wait(&pool->work, &pool->lock);
        prepared *t = pool->queue.front();
        pool->queue.pop_front();
        pthread_mutex_unlock(&pool->lock);
        prepare(*t);
        pthread_mutex_lock(&pool->lock);
        t->done = true;
        pthread_cond_broadcast(&pool->finished);
    }
}

static void start_pool(unsigned want)
{
    pool = new prepare_pool;
    while (pool->threads < want && start_thread(prepare_members, nullptr, stop_signals))
        pool->threads++;
}

// The files ahead of this thread handed out in node order, with their own
// descriptors of the directories on the way, opened again.
struct lookahead_t {
    u32 next = 1; // the node to look at next
    bool stopped = false;
    // Descriptors of its own: directories open or passed (above level 0,
    // which is this thread's), and the threads' files, one each at most.
    unsigned threads = 0;
    size_t dirs_most = 0;
    int depth = 0;
    int dir_fd[max_open_dirs + 1] = {};
    u32 dir_end[max_open_dirs + 1] = {};
    std::string dir_path[max_open_dirs + 1];
    u32 dir_files[max_open_dirs + 1] = {}; // files handed out from each open level
    std::vector<std::pair<u32, int>> left; // directories passed: closed once placed
    std::deque<std::unique_ptr<prepared>> on_hand;
    u64 bytes = 0;    // the files on hand, as the walk saw them
    u64 most_end = 0; // the archive's end once they are all placed, at most
};

static bool may_open_dir(const lookahead_t &la) { return size_t(la.depth) + la.left.size() < la.dirs_most; }

// Moves past node la.next: into it when it is a directory, and out of every
// directory it ends. A directory that will not open stops the work ahead:
// this thread reports it, in turn.
static void advance(lookahead_t &la, const tree_t &tree)
{
    const tree_node &node = tree.nodes[la.next];
    if (node.is_dir) {
        const int fd = openat(la.dir_fd[la.depth], node.name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            la.stopped = true;
            return;
        }
        la.depth++;
        la.dir_fd[la.depth] = fd;
        la.dir_end[la.depth] = node.end;
        la.dir_path[la.depth] = child_path(la.dir_path[la.depth - 1], node.name);
        la.dir_files[la.depth] = 0;
    }
    while (la.depth > 0 && la.dir_end[la.depth] == la.next + 1) {
        // No thread needs a directory none of whose files it was given.
        if (la.dir_files[la.depth] == 0)
            close(la.dir_fd[la.depth]);
        else
            la.left.emplace_back(la.dir_end[la.depth], la.dir_fd[la.depth]);
        la.depth--;
    }
    la.next++;
}

static void look_ahead(lookahead_t &la, const tree_t &tree, bool store)
{
    while (!la.stopped && la.next < tree.nodes.size() && la.on_hand.size() < prepare_ahead) {
        const tree_node &node = tree.nodes[la.next];
        if (node.is_dir && !may_open_dir(la))
            return; // until this thread has placed more, or comes to it
        if (!node.is_dir) {
            if (node.seen > prepare_most || la.bytes + on_hand_cost(node.seen) > prepare_budget ||
                la.left.size() >= prepare_dirs_most)
                return; // until this thread comes to it, or has placed more
            const u64 most = std::max(la.most_end, archive_end()) + most_added(node.seen);
            if (pool == nullptr)
                start_pool(la.threads);
            if (most > max_archive_offset || pool->threads == 0) {
                la.stopped = true;
                return;
            }
            auto t = std::make_unique<prepared>();
            t->index = la.next;
            t->dir_fd = la.dir_fd[la.depth];
            la.dir_files[la.depth]++;
            t->name = node.name;
            t->path = child_path(la.dir_path[la.depth], node.name);
            t->store = store;
            t->seen = node.seen;
            // Taken here, so that the memory comes back to this thread's heap
            // and is used again, and the stream never has to grow.
            t->data = std::make_unique_for_overwrite<u8[]>(std::max<size_t>(size_t(node.seen), 1));
            t->payload.reserve(size_t(stream_most(node.seen)));
            la.bytes += on_hand_cost(node.seen);
            la.most_end = most;
            // Held before it is handed out: an allocation that fails after
            // this destroys nothing a thread may be working on.
            la.on_hand.push_back(std::move(t));
            pthread_mutex_lock(&pool->lock);
            pool->queue.push_back(la.on_hand.back().get());
            pthread_cond_signal(&pool->work);
            pthread_mutex_unlock(&pool->lock);
        }
        advance(la, tree);
    }
}

// A file prepared ahead, placed as pack_member would have placed it.
static void place_prepared(tree_node &node, const prepared &t)
{
    if (!t.fault_message.empty())
        fault("%s", t.fault_message.c_str());
    const u64 start = aligned_archive_end();
    const u64 payload_at = begin_member(start);
    if (t.compressed)
        append(t.payload.data(), t.payload.size());
    else
        append(t.data.get(), t.n);
    finish_member(node, start, payload_at, t.digest, t.path);
}

// The descriptors the work ahead may take: what the open-file limit leaves
// beside those open now (the standard streams and any the run was started
// with among them), less what this thread will need, one per open level of
// the tree, a member and one to spare. The work ahead then never takes one
// this thread needs, and a tree that this thread alone can pack always packs.
static size_t descriptors_to_spare(size_t depth)
{
    // Counted by one poll over every slot below the limit; a limit beyond
    // this leaves more than the work ahead can use whatever is open.
    constexpr rlim_t counted_most = 1 << 16;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    const size_t slots = size_t(std::min(limit.rlim_cur, counted_most));
    std::vector<pollfd> fds(slots);
    for (size_t k = 0; k < slots; k++)
        fds[k].fd = int(k);
    if (poll(fds.data(), nfds_t(slots), 0) < 0)
        return 0;
    const size_t open = size_t(
        std::count_if(fds.begin(), fds.end(), [](const pollfd &p) { return (p.revents & POLLNVAL) == 0; }));
    const size_t needed = open + depth + 2;
    return slots > needed ? slots - needed : 0;
}

// The second pass opens the directories again, in node order, one descriptor
// per open level; every name was checked by the walk.
static void pack_members(tree_t &tree, int root_fd, const std::string &root_path, bool store)
{
    int dir_fd[max_open_dirs + 1] = {root_fd};
    u32 dir_end[max_open_dirs + 1] = {};
    std::string dir_path[max_open_dirs + 1] = {root_path};
    int depth = 0;
    file_buffer buf;
    lookahead_t la;
    la.dir_fd[0] = root_fd;
    la.dir_path[0] = root_path;
    // Its own open levels, at most the tree's depth, and at least one
    // directory passed, beside the threads' files.
    const size_t spare = descriptors_to_spare(size_t(tree.max_depth));
    const size_t least = size_t(tree.max_depth) + 1;
    la.threads =
        unsigned(std::min<size_t>(std::clamp(std::thread::hardware_concurrency(), 1U, prepare_threads),
                                  spare > least ? spare - least : 0));
    la.dirs_most = spare - la.threads;
    la.stopped = la.threads == 0;
    // Memory that runs out here ends the run at once: unwinding would destroy
    // files on hand that the threads ahead are still filling.
    try {
        for (u32 i = 1; i < tree.nodes.size(); i++) {
            tree_node &node = tree.nodes[i];
            const std::string here = child_path(dir_path[depth], node.name);
            if (node.is_dir) {
                const int fd = open_at(dir_fd[depth], node.name.c_str(), O_RDONLY | O_DIRECTORY, here);
                depth++;
                dir_fd[depth] = fd;
                dir_end[depth] = node.end;
                dir_path[depth] = here;
            } else {
                look_ahead(la, tree, store);
                if (!la.on_hand.empty() && la.on_hand.front()->index == i) {
                    const std::unique_ptr<prepared> t = std::move(la.on_hand.front());
                    la.on_hand.pop_front();
                    la.bytes -= on_hand_cost(t->seen);
                    pthread_mutex_lock(&pool->lock);
                    while (!t->done)
                        pthread_cond_wait(&pool->finished, &pool->lock);
                    pthread_mutex_unlock(&pool->lock);
                    if (t->not_opened)
                        pack_member(node, dir_fd[depth], here, store, buf);
                    else if (t->changed)
                        fault("Changed while being packed: %s\n", t->path.c_str());
                    else
                        place_prepared(node, *t);
                } else {
                    pack_member(node, dir_fd[depth], here, store, buf);
                    if (!la.stopped && la.next == i)
                        advance(la, tree);
                }
            }
            // The work ahead waits at a directory it has no descriptor for,
            // and never falls behind: once this thread has come to it too,
            // it goes on only if it may open it now.
            if (node.is_dir && !la.stopped && la.next == i) {
                if (may_open_dir(la))
                    advance(la, tree);
                else
                    la.stopped = true;
            }
            while (!la.left.empty() && la.left.front().first <= i + 1) {
                close(la.left.front().second);
                la.left.erase(la.left.begin());
            }
            while (depth > 0 && dir_end[depth] == i + 1) {
                close(dir_fd[depth]);
                depth--;
            }
        }
    } catch (const std::bad_alloc &) {
        fault("Out of memory\n");
    }
    wait_for_writer();
    std::free(buf.data);
}

// The U8 header, the node table and the string table, into the room left
// for them after the header block.
static void write_tables(const tree_t &tree, u64 data_offset)
{
    const size_t n = tree.nodes.size();
    std::vector<u8> tables(size_t(data_offset), 0);
    const u32 header_size = u32(sizeof(U8_node) * n + tree.strings.size());
    wbe32(tables.data() + offsetof(U8_archive_header, tag), u8_tag);
    wbe32(tables.data() + offsetof(U8_archive_header, rootnode_offset), rootnode_offset);
    wbe32(tables.data() + offsetof(U8_archive_header, header_size), header_size);
    wbe32(tables.data() + offsetof(U8_archive_header, data_offset), u32(data_offset));
    for (size_t i = 0; i < n; i++) {
        const tree_node &node = tree.nodes[i];
        u8 *p = tables.data() + rootnode_offset + sizeof(U8_node) * i;
        wbe16(p + offsetof(U8_node, type), node.is_dir ? type_directory : type_file);
        wbe16(p + offsetof(U8_node, name_offset), node.name_offset);
        // A directory's data offset, which no reader needs, names its parent.
        wbe32(p + offsetof(U8_node, data_offset), node.is_dir ? node.parent : node.data_offset);
        wbe32(p + offsetof(U8_node, size), node.is_dir ? node.end : node.size);
    }
    std::memcpy(tables.data() + rootnode_offset + sizeof(U8_node) * n, tree.strings.data(),
                tree.strings.size());
    patch(header_block_size, tables.data(), tables.size());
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

// No name, so nothing is left behind however the run ends, even by SIGKILL.
// Where the file system has no unnamed files, a named one is unlinked at
// once, the stop signals blocked until it is.
static void create_unnamed()
{
    const char *tmpdir = std::getenv("TMPDIR");
    const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    write_name = "a temporary file in " + dir;
#ifdef O_TMPFILE
    out.fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (out.fd >= 0)
        return;
#endif
    std::string path = dir + "/.wrap-bundle.XXXXXX";
    block_stop_signals(true);
    out.fd = mkostemp(path.data(), O_CLOEXEC);
    const int err = errno;
    if (out.fd >= 0)
        unlink(path.c_str());
    block_stop_signals(false);
    if (out.fd < 0)
        fault("Cannot create %s: %s\n", write_name.c_str(), std::strerror(err));
}

static void create_temp()
{
    if (to_stdout) {
        create_unnamed();
        return;
    }
    write_name = out_name;
    const std::string_view dir = output_dir();
    constexpr std::string_view pattern = ".wrap-bundle.XXXXXX";
    if (dir.size() + pattern.size() >= sizeof temp_path)
        fault("Cannot create %s: %s\n", out_name, std::strerror(ENAMETOOLONG));
    std::memcpy(temp_path, dir.data(), dir.size());
    std::memcpy(temp_path + dir.size(), pattern.data(), pattern.size());
    temp_path[dir.size() + pattern.size()] = '\0';
    block_stop_signals(true);
    out.fd = mkostemp(temp_path, O_CLOEXEC);
    const int err = errno;
    temp_live = out.fd >= 0 ? 1 : 0;
    block_stop_signals(false);
    if (out.fd < 0)
        fault("Cannot create %s: %s\n", out_name, std::strerror(err));
    own_output_known = fstat(out.fd, &own_output) == 0;
    own_output_name = out_name;
}

// The new file takes the mode any new file would have, not mkostemp's 0600.
static void finish_temp(mode_t mask)
{
    flush_stage();
    if (fchmod(out.fd, 0666 & ~mask) != 0)
        fault("Cannot write %s: %s\n", out_name, std::strerror(errno));
    if (close(out.fd) != 0) {
        out.fd = -1;
        fault("Cannot write %s: %s\n", out_name, std::strerror(errno));
    }
    out.fd = -1;
    block_stop_signals(true);
    if (rename(temp_path, out_name) != 0) {
        const int err = errno;
        block_stop_signals(false);
        fault("Cannot replace %s: %s\n", out_name, std::strerror(err));
    }
    // The container is in place and the run has done its work: a signal from
    // here on could only make a success look like an interruption, so it
    // stays blocked until the process ends.
    temp_live = 0;
}

// The finished container, from the unnamed file to standard output, through
// the stage's memory.
static void copy_to_stdout()
{
    flush_stage();
    out.stage.resize(stage_size);
    for (u64 at = 0; at < out.flushed;) {
        const ssize_t got =
            pread(out.fd, out.stage.data(), size_t(std::min<u64>(stage_size, out.flushed - at)), off_t(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            fault("Cannot read %s: %s\n", write_name.c_str(), std::strerror(got < 0 ? errno : EIO));
        for (ssize_t put = 0; put < got;) {
            const ssize_t k = write(STDOUT_FILENO, out.stage.data() + put, size_t(got - put));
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
// replace. A directory could not be replaced at all.
static void check_output_name()
{
    if (*out_name == '\0')
        fault("Cannot create %s: %s\n", out_name, std::strerror(ENOENT));
    struct stat st {};
    if (to_stdout) {
        own_output_known = fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
        own_output = st;
        own_output_name = "standard output";
        return;
    }
    if (lstat(out_name, &st) != 0) {
        // Free, or in a directory that is missing, which the creation reports.
        if (errno == ENOENT)
            return;
        // A name too long, say, which the rename at the end would meet.
        fault("Cannot create %s: %s\n", out_name, std::strerror(errno));
    }
    const bool link = S_ISLNK(st.st_mode);
    if (link && stat(out_name, &st) != 0)
        return; // a dangling link is replaced like a link to a file
    if (S_ISDIR(st.st_mode))
        fault("Cannot replace %s: %s\n", out_name, std::strerror(EISDIR));
    refuse_unless_file_or_dir(st.st_mode, out_name);
    // Such as /dev/stdout with standard output redirected to a file: the
    // rename would replace the system's link, not write to the stream.
    for (int fd = STDIN_FILENO; link && fd <= STDERR_FILENO; fd++) {
        struct stat stream {};
        if (fstat(fd, &stream) == 0 && same_file(stream, st))
            fault("Refusing descriptor %s\n", out_name);
    }
}

// The directory <file> goes into, and every one above it up to the file
// system's root, by device and inode: neither spelling nor links hide the
// tree. A <file> inside it would be packed into itself on the next run, or
// replace the tree's own header block or a member.
static void refuse_output_inside(int root_fd, const std::string &root_path)
{
    struct stat root {};
    if (to_stdout || fstat(root_fd, &root) != 0)
        return;
    const std::string dir(output_dir().empty() ? "." : output_dir());
#ifdef O_PATH
    constexpr int search = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int search = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    // Where it cannot be opened the new file cannot be made either, and the
    // creation says why.
    int fd = open(dir.c_str(), search);
    struct stat here {};
    while (fd >= 0 && fstat(fd, &here) == 0) {
        if (same_file(here, root)) {
            close(fd);
            fault("Refusing %s: it lies inside %s\n", out_name, root_path.c_str());
        }
        const int up = openat(fd, "..", search);
        close(fd);
        fd = up;
        struct stat above {};
        if (fd >= 0 && fstat(fd, &above) == 0 && same_file(above, here))
            break; // the file system's root is its own parent
    }
    if (fd >= 0)
        close(fd);
}

static void pack(const char *dir_arg, bool store)
{
    check_output_name();

    // Paths in messages are <dir> as given, then the names below it.
    std::string root_path = dir_arg;
    while (root_path.size() > 1 && root_path.back() == '/')
        root_path.pop_back();
    // Opened without its trailing slashes: "link/" would be followed.
    const int root_fd = open_at(AT_FDCWD, root_path.c_str(), O_RDONLY | O_DIRECTORY, root_path);
    refuse_output_inside(root_fd, root_path);
    // Made before the walk, so that every fault of <file> comes before the
    // work; any fault or stop signal from here on removes it.
    const mode_t mask = umask(0);
    umask(mask);
    create_temp();

    struct stat st {};
    const std::string header_path = child_path(root_path, header_name);
    if (fstatat(root_fd, header_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        fault("Cannot open %s: %s\n", header_path.c_str(), std::strerror(errno));
    refuse_unless_file_or_dir(st.st_mode, header_path);
    const int header_fd = open_at(root_fd, header_name, O_RDONLY | O_NONBLOCK, header_path);
    const bool header_stat = fstat(header_fd, &st) == 0;
    if (header_stat)
        refuse_own_output(st, root_path);
    if (!header_stat || !S_ISREG(st.st_mode) || u64(st.st_size) != header_block_size)
        fault("Header block %s is not a regular file of 1536 bytes\n", header_path.c_str());
    u8 header[header_block_size];
    read_whole(header_fd, header, sizeof header, header_path);
    close(header_fd);

    tree_t tree;
    tree.root_path = root_path;
    tree.nodes.emplace_back(); // the root: a directory with the empty name
    tree.nodes[0].is_dir = true;
    tree.strings.push_back('\0');
    walk(tree, root_fd, root_path, 0, 0);
    tree.nodes[0].end = u32(tree.nodes.size());

    const u64 tables_end = rootnode_offset + u64(sizeof(U8_node)) * tree.nodes.size() + tree.strings.size();
    const u64 data_offset = (tables_end + member_alignment - 1) / member_alignment * member_alignment;
    if (data_offset > max_archive_offset)
        fault("Archive too large for the format at %s\n", root_path.c_str());

    out.stage.reserve(stage_size);
    append(header, sizeof header);
    append_zeros(data_offset); // the archive's tables, once the members are placed
    // On the disk at once: the new file is empty until the walk is over.
    flush_stage();
    pack_members(tree, root_fd, root_path, store);
    write_tables(tree, data_offset);
    close(root_fd);
    if (to_stdout)
        copy_to_stdout();
    else
        finish_temp(mask);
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
            final_fault("Cannot write standard output: %s\n", std::strerror(EBADF));
        const int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

[[noreturn]] static void usage_fault() { final_fault("Usage: wrap-bundle [--store] <dir> <file>\n"); }

// The help and the version are all a run prints: a script must not take
// them as given when they were not.
static int output_written()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        final_fault("Cannot write standard output: %s\n", std::strerror(errno));
    return 0;
}

int main(int argc, char **argv)
{
    bool store = false;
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
        } else if (arg == "--help") {
            std::printf("Usage: wrap-bundle [--store] <dir> <file>\n"
                        "Packs <dir>, a tree with header.imet at its top, into the container <file>\n"
                        "(- for standard output), which must lie outside <dir>.\n"
                        "  --store    store every member as it is, except a file that begins with\n"
                        "             the LZ77 tag, which is always compressed\n"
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
    if (operands.size() != 2)
        usage_fault();
    out_name = operands[1];
    to_stdout = std::string_view(out_name) == "-";

    // A file-size limit becomes a failed write, reported and cleaned up.
    std::signal(SIGXFSZ, SIG_IGN);
    fit_threads_to_a_memory_limit();
    open_closed_standard_streams();
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (const int sig : stop_signals) {
        struct sigaction old {};
        // A signal ignored by whoever started the run (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }

    try {
        pack(operands[0], store);
    } catch (const std::bad_alloc &) {
        final_fault("Out of memory\n");
    } catch (const deferred_fault &) {
        std::abort(); // kept only by the threads that prepare members
    }
    return 0;
}
