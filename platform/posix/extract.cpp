// Writing a container's tree into a directory: the header block to
// header.imet, every directory made and entered without following a link,
// every member written to a new file that takes its name only once the
// member is checked.
#include "posix.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What a file made ahead of its turn may meet where the same file made in
// its turn would not: a want of what the files beside it hold (descriptors,
// blocks, inodes, memory).
bool may_pass_in_turn(int err)
{
    switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case ENOMEM: return true;
    default: return false;
    }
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

// A member read whole on its way to its name, made and written on one of the
// threads beside the reader's and put in place in archive order; or a part
// of the listing that waits for the members before it.
struct queued {
    queued() = default;
    queued(const queued &) = delete;
    queued &operator=(const queued &) = delete;

    bool has_file = false;
    int dir = -1;
    std::string name; // the reader's names last only as long as its reading
    std::vector<u8> data;
    std::string text; // shown once the file, if any, is in place
    bool whole = false;
    bool made = false; // the file is made and written, or its fault kept
    out_file file;
};

// The threads that make, write and put in place the members read whole,
// which are many small files where each costs system calls on one core
// after another. The reader's thread hands each over once it is checked
// and goes on; a thread makes it as an unnamed file (so that nothing of
// it stands anywhere until it is put in place, whatever ends the run) and
// writes it; whichever thread finds the oldest member made puts it in
// place, then shows its text of the listing, and so on in archive order.
// The first fault of putting one in place is kept, and nothing after it
// is put in place or shown: the reader's thread reports it at its next
// call that can, or at the end. A directory, or a member too large to be
// read whole, is made only once every member before it is in place, and a
// directory left is closed once the members in it are.
//
// A file made ahead of its turn shares what the files made after it hold:
// under a limit on descriptors, or on a full disk, it may fail where one
// thread, with nothing made ahead, succeeds. Such a fault is not final:
// what was made ahead goes, the member is made again in its turn, and so
// is every member after it, one after another, so that the run fails, or
// not, exactly where one thread does.
struct side_by_side {
    // Enough in line that the threads never wait for the reader, little
    // enough that what it holds stays small beside the reader's own. A
    // directory's members all fit, where they are a few hundred small
    // files: the reader then hands over every one of them without waiting
    // for room, and waits only where the next directory must be made.
    static constexpr size_t line_most = 512;
    static constexpr size_t bytes_most = size_t{8} << 20;
    // Where each name is added under one lock of its directory, more
    // threads only wait for it.
    static constexpr unsigned threads_most = 4;
    // The threads pay for their start, and for the two calls that an
    // unnamed file costs more than one made under its name, only over many
    // files: the first ones are made on the reader's thread.
    static constexpr unsigned made_here_first = 48;

    explicit side_by_side(posix::name_watch *w) : watch(w), placer("unwrap-bundle", w), line(line_most)
    {
        for (std::unique_ptr<queued> &q : line)
            q = std::make_unique<queued>();
    }
    side_by_side(const side_by_side &) = delete;
    side_by_side &operator=(const side_by_side &) = delete;

    posix::name_watch *watch;
    posix::file_maker placer; // whoever puts files in place, one at a time
    std::vector<std::unique_ptr<queued>> line;
    std::mutex lock;
    std::condition_variable work; // a member to make, or the end
    std::condition_variable room; // the line has room
    std::condition_variable done; // members put in place
    u64 next = 0;                 // entries taken, the reader's open one included
    u64 closed = 0;               // entries the reader is done with
    u64 claimed = 0;              // entries a thread has taken to make
    u64 head = 0;                 // the oldest entry not yet put in place
    size_t bytes = 0;
    size_t files_most = line_most; // files made and not yet in place, at most
    unsigned making = 0;           // threads making a file
    bool held_by_bound = false;    // a thread waits for fewer files in flight
    bool placing = false;
    bool quit = false;
    bool in_turn = false;         // each member made by whoever puts it in place
    std::condition_variable idle; // no thread making a file
    std::atomic<bool> failed{false};
    error late; // the first fault of putting in place
    // Directories left, each with the entry that came after its last: it
    // is closed once the head reaches that one.
    std::vector<std::pair<u64, int>> left_dirs;
    size_t left_closed = 0;
    bundle::thread_group threads{block_stop_signals_here};

    queued &at(u64 k) { return *line[k % line_most]; }
    // The oldest entry may be put in place now (made, or to be made by
    // whoever places it).
    bool head_ready() { return head < closed && (at(head).made || (in_turn && at(head).has_file)); }
    void close_left_dirs(u64 up_to)
    {
        for (; left_closed < left_dirs.size() && left_dirs[left_closed].first <= up_to; left_closed++)
            close(left_dirs[left_closed].second);
    }
};

struct tree_writer::state {
    explicit state(tree_writer::options o, tree_writer *w)
        : owner(w), background(o.background ? posix::take_worker() : nullptr),
          maker("unwrap-bundle", posix::watch_if(o.watched)), watched(o.watched),
          may_go_side_by_side(o.side_by_side)
    {
    }
    ~state()
    {
        wait_for_writer();
        maker.discard(file.file);
        stop_side_by_side();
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
    static error commit_out(posix::file_maker &with, out_file &f);
    error write_file(int at, const void *data, size_t size, const char *name);
    void wait_for_writer();

    // Side by side, once the first member read whole comes.
    bool start_side_by_side();
    void stop_side_by_side();
    void make_members(size_t k) const;
    static void make_one(posix::file_maker &with, queued &q);
    void drop_ahead(std::unique_lock<std::mutex> &held) const;
    void put_in_place(std::unique_lock<std::mutex> &held) const;
    void wait_for_room(std::unique_lock<std::mutex> &held) const;
    error wait_until_placed() const;
    error late_fault() const;
    void show(std::string text, bool whole) const;
    error commit_member(bool has_text, std::string text);

    tree_writer *owner;
    int dir_fd[bundle::max_open_dirs + 1] = {-1};
    int depth = 0; // directories open below the output directory
    out_file file;
    bool in_background = false;
    bundle::background_worker *background;
    posix::file_maker maker;
    bool watched;
    bool may_go_side_by_side;
    std::unique_ptr<side_by_side> side;
    queued *member_in_line = nullptr; // the member read whole that the reader is at
    // Members read whole made on the reader's thread: all of them until the
    // threads start, then those of the directory the reader is in.
    unsigned read_whole_seen = 0;
    // Each directory, and each member not read whole, waits for the line to
    // drain. Where that comes before the threads have had as many members as
    // pay for them, the threads only cost: they stop, and the members are
    // made in turn until a directory holds as many again.
    bool gone_in_turn = false;
    unsigned handed_since_drain = 0;
    void line_drained();
    dev_t unnamed_dev = 0; // a file system found to make unnamed files
};

namespace {

void run_piece(void *context, const u8 *p, size_t n, u64 /*at*/)
{
    tree_writer::state::write_out(static_cast<tree_writer::state *>(context)->file, p, n);
}

// The threads beside the reader's that the run may take: the cores it may
// use, less the reader's own.
unsigned threads_beside()
{
    const unsigned threads = std::min(posix::threads_on_cores(), side_by_side::threads_most + 1) - 1;
    // One thread alone would make, write and put in place every file, in
    // more calls than the reader's thread makes them in: slower.
    return threads >= 2 ? threads : 0;
}

// Under a limit on memory, the reader's threads take what can be had and
// leave the rest to one thread; the members read whole then stay with it.
bool memory_is_limited()
{
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            return true;
    }
    return false;
}

// The files the threads may hold at once, made and not yet in place, under a
// limit on descriptors: what the limit leaves over those open now, less the
// directories that may yet be entered. Past it a file would only be made
// again in turn.
size_t files_in_flight_most(int depth)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > (rlim_t{1} << 12))
        return side_by_side::line_most;
    const int most = int(limit.rlim_cur);
    int open_now = 0;
    for (int fd = 0; fd < most; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            open_now++;
    const int left = most - open_now - (bundle::max_open_dirs - depth) - 1;
    return left > 0 ? std::min(size_t(left), side_by_side::line_most) : 0;
}

// Files made ahead of their turn are unnamed until they take their names, so
// that a stop, SIGKILL included, leaves nothing of them. Where the output
// directory has none, each would stand under a hidden name all the while it
// waits: every file is then made on the reader's thread, in turn.
bool makes_unnamed_in(int dir)
{
#ifdef O_TMPFILE
    const int fd = openat(dir, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        return true;
    }
#else
    static_cast<void>(dir);
#endif
    return false;
}

} // namespace

tree_writer::tree_writer(options o) : state_(std::make_unique<state>(o, this)) {}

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
error tree_writer::state::commit_out(posix::file_maker &with, out_file &f)
{
    const char *name = f.file.name;
    if (f.err != 0) {
        with.discard(f.file);
        if (f.write_failed)
            return cannot_write(name, f.err);
        if (is_symlink(f.file.dir, name))
            return refusing_link(name);
        return cannot_create(name, f.err);
    }
    const posix::placed placed = with.place(f.file, false);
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
    return commit_out(maker, f);
}

void tree_writer::state::wait_for_writer()
{
    if (in_background)
        background->wait();
    in_background = false;
}

// ---- Side by side ----

bool tree_writer::state::start_side_by_side()
{
    if (side != nullptr)
        return true;
    const unsigned threads = may_go_side_by_side ? threads_beside() : 0;
    const size_t files_most = threads == 0 ? 0 : files_in_flight_most(depth);
    // Fewer files in flight than threads: the threads would wait for each other.
    if (files_most < threads || memory_is_limited() || !maker.makes_unnamed() ||
        !makes_unnamed_in(dir_fd[depth])) {
        may_go_side_by_side = false;
        return false;
    }
    struct stat st {};
    unnamed_dev = fstat(dir_fd[depth], &st) == 0 ? st.st_dev : 0;
    side = std::make_unique<side_by_side>(posix::watch_if(watched));
    side->files_most = files_most;
    // Born with the stop signals blocked, so that only this thread ever
    // takes one, not even in a thread's first instant.
    const sigset_t set = posix::stop_signal_set();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    const size_t started = side->threads.start(threads, [this](size_t k) { make_members(k); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started == 0) {
        side.reset();
        may_go_side_by_side = false;
        return false;
    }
    return true;
}

void tree_writer::state::stop_side_by_side()
{
    if (side == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> hold(side->lock);
        side->quit = true;
    }
    side->work.notify_all();
    side->threads.join();
    // What a fault or an early end left in line goes, never put in place.
    for (u64 k = side->head; k < side->next; k++)
        if (side->at(k).has_file)
            side->placer.discard(side->at(k).file.file);
    side->close_left_dirs(~u64{0});
    side.reset();
}

void tree_writer::state::make_one(posix::file_maker &with, queued &q)
{
    q.file.err = with.create(q.file.file, q.dir, q.name.c_str(), false);
    q.file.write_failed = false;
    write_out(q.file, q.data.data(), q.data.size());
}

// One of the threads beside the reader's: it makes and writes the next
// member in line, then puts in place what is ready, unless another thread
// is at it.
void tree_writer::state::make_members(size_t /*k*/) const
{
    side_by_side &sb = *side;
    posix::file_maker made_here("unwrap-bundle", sb.watch);
    std::unique_lock<std::mutex> held(sb.lock);
    for (;;) {
        if (sb.quit)
            return;
        if (sb.in_turn) {
            if (!sb.placing && sb.head_ready())
                put_in_place(held);
            else
                sb.work.wait(held);
            continue;
        }
        // Parts of the listing may be shown before a thread comes to them.
        sb.claimed = std::max(sb.claimed, sb.head);
        while (sb.claimed < sb.closed && !sb.at(sb.claimed).has_file)
            sb.claimed++;
        if (sb.claimed == sb.closed) {
            sb.work.wait(held);
            continue;
        }
        if (sb.claimed - sb.head >= sb.files_most) {
            sb.held_by_bound = true;
            sb.work.wait(held);
            continue;
        }
        queued &q = sb.at(sb.claimed++);
        sb.making++;
        held.unlock();
        if (!sb.failed.load(std::memory_order_relaxed))
            make_one(made_here, q);
        held.lock();
        q.made = true;
        if (--sb.making == 0 && sb.in_turn)
            sb.idle.notify_all();
        if (!sb.placing)
            put_in_place(held);
    }
}

// The head met a fault of what the files made ahead hold: once no thread is
// making one, they go, to be made again in turn, as the head is.
void tree_writer::state::drop_ahead(std::unique_lock<std::mutex> &held) const
{
    side_by_side &sb = *side;
    sb.in_turn = true;
    while (sb.making > 0)
        sb.idle.wait(held);
    for (u64 k = sb.head + 1; k < sb.claimed; k++) {
        queued &later = sb.at(k);
        if (later.has_file && later.made) {
            sb.placer.discard(later.file.file);
            later.made = false;
        }
    }
}

// The oldest members made go under their names in archive order, each
// followed by its text of the listing, so that a line shown is a member
// complete on disk. After a fault nothing more is placed or shown.
void tree_writer::state::put_in_place(std::unique_lock<std::mutex> &held) const
{
    side_by_side &sb = *side;
    sb.placing = true;
    std::string said;
    bool said_whole = false;
    // A thread that makes the next member while this one shows the last
    // text leaves it to this one, which looks again.
    while (sb.head_ready()) {
        queued &q = sb.at(sb.head);
        const bool failed = sb.failed.load(std::memory_order_relaxed);
        const bool made_ahead = q.made && !sb.in_turn;
        const bool to_make = !q.made;
        held.unlock();
        error err;
        if (q.has_file && failed) {
            sb.placer.discard(q.file.file);
        } else if (q.has_file) {
            if (to_make)
                make_one(sb.placer, q);
            err = commit_out(sb.placer, q.file);
            if (err && made_ahead && may_pass_in_turn(err.code)) {
                held.lock();
                drop_ahead(held);
                held.unlock();
                make_one(sb.placer, q);
                err = commit_out(sb.placer, q.file);
            }
        }
        if (!failed && !err) {
            said += q.text;
            said_whole = q.whole;
            if (q.has_file) {
                owner->shown(said, true);
                said.clear();
            }
        }
        if (err && !said.empty()) {
            owner->shown(said, said_whole);
            said.clear();
        }
        const size_t held_bytes = q.data.size();
        // A member's buffer of more than its share of the line's bytes is
        // given back, so that what the places keep between their members
        // stays within the bytes the line may hold, however many places.
        if (q.data.capacity() > side_by_side::bytes_most / side_by_side::line_most)
            std::vector<u8>().swap(q.data);
        q.data.clear();
        held.lock();
        if (err) {
            sb.late = std::move(err);
            sb.failed.store(true);
        }
        sb.bytes -= held_bytes;
        q.has_file = false;
        sb.head++;
        sb.close_left_dirs(sb.head);
        sb.room.notify_one();
        // Threads held by the bound go on once half of it is free again, so
        // that they take files in runs, not one wake-up each.
        if (sb.held_by_bound && sb.claimed - sb.head <= sb.files_most / 2) {
            sb.held_by_bound = false;
            sb.work.notify_all();
        }
        if (!said.empty() && !sb.head_ready()) {
            held.unlock();
            owner->shown(said, said_whole);
            said.clear();
            held.lock();
        }
    }
    sb.placing = false;
    sb.done.notify_all();
}

void tree_writer::state::wait_for_room(std::unique_lock<std::mutex> &held) const
{
    side_by_side &sb = *side;
    while (sb.next - sb.head >= side_by_side::line_most ||
           (sb.bytes > side_by_side::bytes_most && sb.head < sb.closed)) {
        if (!sb.placing && sb.head_ready())
            put_in_place(held);
        else
            sb.room.wait(held);
    }
}

// Every member handed over is in place (or dropped after a fault), and the
// directories left behind them are closed.
error tree_writer::state::wait_until_placed() const
{
    side_by_side &sb = *side;
    std::unique_lock<std::mutex> held(sb.lock);
    for (;;) {
        if (!sb.placing && sb.head_ready()) {
            put_in_place(held);
            continue;
        }
        if (!sb.placing && sb.head == sb.closed)
            break;
        sb.done.wait(held);
    }
    sb.close_left_dirs(~u64{0});
    sb.left_dirs.clear();
    sb.left_closed = 0;
    if (sb.failed.load())
        return sb.late;
    return {};
}

void tree_writer::state::line_drained()
{
    if (side != nullptr && handed_since_drain < side_by_side::made_here_first) {
        // Gone in turn after a fault met ahead, or on a file system with no
        // unnamed files: so it stays.
        if (side->in_turn)
            may_go_side_by_side = false;
        stop_side_by_side();
        gone_in_turn = true;
    }
    handed_since_drain = 0;
    if (gone_in_turn)
        read_whole_seen = 0;
}

error tree_writer::state::late_fault() const
{
    if (side == nullptr || !side->failed.load())
        return {};
    const std::lock_guard<std::mutex> hold(side->lock);
    return side->late;
}

void tree_writer::state::show(std::string text, bool whole) const
{
    if (side == nullptr) {
        owner->shown(text, whole);
        return;
    }
    side_by_side &sb = *side;
    std::unique_lock<std::mutex> held(sb.lock);
    if (sb.failed.load())
        return;
    if (sb.head == sb.next && !sb.placing) {
        // Nothing before it: no other thread shows anything meanwhile.
        owner->shown(text, whole);
        return;
    }
    wait_for_room(held);
    queued &q = sb.at(sb.next++);
    q.has_file = false;
    q.text = std::move(text);
    q.whole = whole;
    q.made = true;
    sb.closed = sb.next;
}

error tree_writer::state::commit_member(bool has_text, std::string text)
{
    if (queued *q = member_in_line) {
        member_in_line = nullptr;
        side_by_side &sb = *side;
        {
            const std::lock_guard<std::mutex> hold(sb.lock);
            q->text = std::move(text);
            q->whole = true;
            q->made = false;
            if (sb.failed.load()) {
                q->has_file = false;
                q->made = true;
            }
            sb.bytes += q->data.size();
            sb.closed = sb.next;
        }
        sb.work.notify_one();
        return late_fault();
    }
    wait_for_writer();
    if (side != nullptr)
        if (error err = wait_until_placed()) {
            maker.discard(file.file);
            return err;
        }
    if (error err = commit_out(maker, file))
        return err;
    if (has_text)
        owner->shown(text, true);
    return {};
}

// ---- The reader's events ----

error tree_writer::header(const u8 *block)
{
    return state_->write_file(state_->dir_fd[0], block, bundle::header_block_size,
                              bundle::header_file_name.data());
}

error tree_writer::enter_dir(std::string_view name, std::string_view /*path*/, int depth)
{
    state &s = *state_;
    if (s.side != nullptr)
        if (error err = s.wait_until_placed())
            return err;
    s.line_drained();
    // The name ends the string table's NUL-terminated entry, so data() is a C string.
    int fd = -1;
    if (error err = enter(s.dir_fd[depth - 1], name.data(), fd))
        return err;
    s.dir_fd[depth] = fd;
    s.depth = depth;
    // Another file system mounted in the tree may have no unnamed files:
    // from there on each member is made in its turn, so that no more than
    // the one being put in place stands under a hidden name.
    struct stat st {};
    if (s.side != nullptr && fstat(fd, &st) == 0 && st.st_dev != s.unnamed_dev) {
        if (makes_unnamed_in(fd)) {
            s.unnamed_dev = st.st_dev;
        } else {
            const std::lock_guard<std::mutex> hold(s.side->lock);
            s.side->in_turn = true;
        }
    }
    return {};
}

error tree_writer::leave_dir(int depth)
{
    state &s = *state_;
    if (s.side != nullptr) {
        // Members in line may still be made in it.
        const std::lock_guard<std::mutex> hold(s.side->lock);
        s.side->left_dirs.emplace_back(s.side->next, s.dir_fd[depth]);
        s.side->close_left_dirs(s.side->head);
    } else {
        close(s.dir_fd[depth]);
    }
    s.dir_fd[depth] = -1;
    s.depth = depth - 1;
    return s.late_fault();
}

bundle::member_sink *tree_writer::member(const member_info & /*m*/) { return this; }

// A member read whole and checked may be made under its name directly, or,
// side by side, is handed over whole.
void tree_writer::begin(const member_info &m)
{
    state &s = *state_;
    const int dir = s.dir_fd[m.depth - 1];
    if (m.read_whole && s.may_go_side_by_side &&
        (s.side != nullptr || ++s.read_whole_seen > side_by_side::made_here_first) &&
        s.start_side_by_side()) {
        s.handed_since_drain++;
        side_by_side &sb = *s.side;
        std::unique_lock<std::mutex> held(sb.lock);
        s.wait_for_room(held);
        queued &q = sb.at(sb.next++);
        q.has_file = true;
        q.made = false;
        q.dir = dir;
        q.name.assign(m.name);
        q.data.clear();
        q.text.clear();
        s.member_in_line = &q;
        return;
    }
    // Made in its turn, as one thread makes it: nothing made ahead of it holds
    // what it needs. After a fault before it, it is not made at all.
    if (s.side != nullptr && s.wait_until_placed()) {
        s.file.err = ECANCELED;
        s.in_background = false;
        return;
    }
    if (!m.read_whole)
        s.line_drained();
    s.open_out(s.file, dir, m.name.data(), m.read_whole);
    s.in_background = s.background != nullptr && !m.read_whole && !m.compressed;
}

// Handed over once the piece before it is written: the reader keeps a stored
// member's piece as it is until the next call. A write fault, like any, stays
// in the file's record until the member is checked.
void tree_writer::write(const u8 *p, size_t n)
{
    state &s = *state_;
    if (s.member_in_line != nullptr)
        s.member_in_line->data.insert(s.member_in_line->data.end(), p, p + n);
    else if (s.in_background)
        posix::give(*s.background, bundle::background_job{run_piece, &s, p, n, 0});
    else
        state::write_out(s.file, p, n);
}

error tree_writer::commit(const member_info & /*m*/, u64 /*expanded*/)
{
    return state_->commit_member(false, std::string());
}

void tree_writer::abort()
{
    state &s = *state_;
    if (queued *q = s.member_in_line) {
        s.member_in_line = nullptr;
        const std::lock_guard<std::mutex> hold(s.side->lock);
        q->has_file = false;
        q->made = true;
        q->data.clear();
        s.side->closed = s.side->next;
        return;
    }
    s.wait_for_writer();
    s.maker.discard(s.file.file);
}

error tree_writer::finish()
{
    state &s = *state_;
    if (s.member_in_line != nullptr)
        abort();
    if (s.side == nullptr)
        return {};
    return s.wait_until_placed();
}

void tree_writer::show(std::string text, bool whole) { state_->show(std::move(text), whole); }

error tree_writer::commit_then_show(const member_info & /*m*/, u64 /*expanded*/, std::string text)
{
    return state_->commit_member(true, std::move(text));
}

} // namespace platform
