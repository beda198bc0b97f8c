// Packing a directory tree as unwrap-bundle leaves it: the walk that checks
// every name and builds the plan, the header block, and the files' bytes for
// the packer, read again in node order.
#include "posix.h"
#include <bundle/header_file.h>
#include <bundle/lz77.h>
#include <bundle/pack.h>
#include <bundle/threads.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace platform {

using bundle::max_file_size;
using bundle::max_open_dirs;
using bundle::pack_node;
using bundle::pack_plan;
using posix::most_at_once;
using posix::own_output;
using posix::prefault;
using posix::same_file;
using posix::with_code;

namespace {

// The name's literal, so a C string too.
constexpr const char *header_name = bundle::header_file_name.data();

// A path for a fault: given, or a node of the plan's, whose name is made only
// when a fault needs it, so that the threads ahead build no string a file.
struct path_name {
    const std::string *given = nullptr;
    const pack_plan *plan = nullptr;
    u32 index = 0;
    path_name(const std::string &path) : given(&path) {}
    path_name(const pack_plan &p, u32 i) : plan(&p), index(i) {}
    std::string str() const { return given != nullptr ? *given : plan->display_path(index); }
    std::string operator()() const { return str(); }
};

error refuse_unless_file_or_dir(mode_t mode, const path_name &path)
{
    return posix::refuse_unless_file_or_dir(mode, path);
}

// The same for the fault of the call just made, its number taken first.
template <class Make> error read_fault_here(Make make)
{
    const int code = errno;
    return with_code(make(code), code);
}

// The container, met by the walk.
error refuse_own_output(const struct stat &st, const std::string &root_path, const own_output &own)
{
    const bool file = own.known && S_ISREG(st.st_mode) && same_file(st, own.st);
    const bool dir = own.dir_known && S_ISDIR(st.st_mode) && same_file(st, own.dir);
    if (file || dir)
        return posix::lies_inside(own.name, root_path);
    return {};
}

// O_NOFOLLOW makes a link that appeared since it was looked at fail the call
// instead of being followed; the fault then says why.
error open_at(int at, const char *name, int flags, const path_name &path, int &fd)
{
    fd = openat(at, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0)
        return {};
    const int err = errno;
    struct stat st {};
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        if (error refused = refuse_unless_file_or_dir(st.st_mode, path))
            return refused;
    return with_code(fault(error_kind::read, "Cannot open %s: %s", path.str().c_str(), std::strerror(err)),
                     err);
}

// Reads until n bytes are in or the file ends, from where it stands or,
// given at, from that offset; sets have to the bytes read.
error read_up_to(int fd, u8 *dst, size_t n, const path_name &path, size_t &have, const u64 *at = nullptr)
{
    have = 0;
    while (have < n) {
        const size_t want = std::min(n - have, most_at_once);
        const ssize_t got =
            at != nullptr ? pread(fd, dst + have, want, off_t(*at + have)) : read(fd, dst + have, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return read_fault_here([&](int code) {
                return fault(error_kind::read, "Cannot read %s: %s", path.str().c_str(), std::strerror(code));
            });
        if (got == 0)
            break;
        have += size_t(got);
    }
    return {};
}

// A piece that tree_reader::tell hears of.
constexpr size_t told_piece = size_t{1} << 20;

// Exactly the size fstat gave, and nothing after it: a file that grows or
// shrinks while it is read would be packed cut short or in part. With told,
// a piece at a time, each told once it is in.
error read_whole(int fd, u8 *dst, size_t n, const path_name &path,
                 const std::function<error(size_t)> *told = nullptr)
{
    const bool telling = told != nullptr && *told;
    u8 more = 0;
    size_t have = 0;
    size_t after = 0;
    while (have < n) {
        const size_t want = telling ? std::min(n - have, told_piece) : n - have;
        size_t got = 0;
        prefault(dst + have, want);
        if (error err = read_up_to(fd, dst + have, want, path, got))
            return err;
        have += got;
        if (got != want)
            break;
        if (telling)
            if (error err = (*told)(got))
                return err;
    }
    if (have == n)
        if (error err = read_up_to(fd, &more, 1, path, after))
            return err;
    if (have != n || after != 0)
        return bundle::changed_fault(path.str());
    return {};
}

// ---- The walk: every name, sorted, checked before anything is written ----

std::string child_path(const std::string &path, const std::string &name) { return path + "/" + name; }

// Sorted by the bytes of the names, so nothing depends on the order in which
// the file system lists them.
error sorted_names(int fd, const std::string &path, std::vector<std::string> &names)
{
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR *dir = own < 0 ? nullptr : fdopendir(own);
    if (dir == nullptr)
        return read_fault_here([&](int code) {
            return fault(error_kind::read, "Cannot read %s: %s", path.c_str(), std::strerror(code));
        });
    for (;;) {
        errno = 0;
        const dirent *e = readdir(dir);
        if (e == nullptr)
            break;
        const std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    const int err = errno;
    closedir(dir);
    if (err != 0)
        return with_code(fault(error_kind::read, "Cannot read %s: %s", path.c_str(), std::strerror(err)),
                         err);
    bundle::sort_names(names);
    return {};
}

error walk_below(pack_plan &plan, int fd, const std::string &path, const std::string &root_path,
                 const own_output &own, int depth, u32 self)
{
    std::vector<std::string> names;
    if (error err = sorted_names(fd, path, names))
        return err;
    for (const std::string &name : names) {
        // The header block is no member; a header.imet further down is one.
        const bundle::entry_refusal why = bundle::name_refusal(name, depth + 1);
        if (why == bundle::entry_refusal::header_file)
            continue;
        const std::string here = child_path(path, name);
        if (why != bundle::entry_refusal::none)
            return bundle::refusal_fault(why, here);
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return read_fault_here([&](int code) {
                return fault(error_kind::read, "Cannot open %s: %s", here.c_str(), std::strerror(code));
            });
        if (error err = refuse_unless_file_or_dir(st.st_mode, here))
            return err;
        if (error err = refuse_own_output(st, root_path, own))
            return err;
        if (!S_ISDIR(st.st_mode)) {
            if (bundle::result<u32> added = plan.add_file(self, name, u64(st.st_size)); !added)
                return std::move(added).fault();
            continue;
        }
        bundle::result<u32> added = plan.add_dir(self, name);
        if (!added)
            return std::move(added).fault();
        const u32 index = *added;
        int sub = -1;
        if (error err = open_at(fd, name.c_str(), O_RDONLY | O_DIRECTORY, here, sub))
            return err;
        error below = walk_below(plan, sub, here, root_path, own, depth + 1, index);
        close(sub);
        if (below)
            return below;
    }
    return {};
}

// ---- The files' bytes, for the packer ----

constexpr int member_flags = O_RDONLY | O_NONBLOCK;

// The size of a member just opened, which must still be a regular file.
error member_size(int fd, const path_name &path, size_t &n)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return read_fault_here([&](int code) {
            return fault(error_kind::read, "Cannot read %s: %s", path.str().c_str(), std::strerror(code));
        });
    if (error err = refuse_unless_file_or_dir(st.st_mode, path))
        return err;
    if (!S_ISREG(st.st_mode))
        return bundle::changed_fault(path.str());
    if (u64(st.st_size) > max_file_size)
        return bundle::refusal_fault(bundle::entry_refusal::too_large, path.str());
    n = size_t(st.st_size);
    return {};
}

// A file's bytes, of the size the walk saw. With ahead, out of descriptors
// is a lack of the threads ahead, not a fault of the file: it sets later, and
// the packer's thread loads the file in turn, any fault then its own.
unsigned read_threads();

// A large file, read as read_whole reads it, its parts on several threads
// at once: the copy from the page cache and the page faults of the buffer
// run at one core's speed, and the encoder's threads waited for them (a
// tenth of P3's time). The first fault in the file's order is the one met.
constexpr size_t read_part_least = size_t{16} << 20;
constexpr size_t read_parts_most = 8;

error read_whole_in_parts(int fd, u8 *dst, size_t n, const path_name &path)
{
    const size_t parts = std::min<size_t>({read_threads(), n / read_part_least, read_parts_most});
    if (parts <= 1) {
        prefault(dst, n);
        return read_whole(fd, dst, n, path);
    }
    std::vector<error> faults(parts);
    std::vector<size_t> short_by(parts);
    auto read_one = [&](size_t k) {
        const size_t from = n / parts * k;
        const size_t to = k + 1 == parts ? n : n / parts * (k + 1);
        prefault(dst + from, to - from);
        size_t have = 0;
        const u64 at = from;
        faults[k] = read_up_to(fd, dst + from, to - from, path, have, &at);
        short_by[k] = to - from - have;
    };
    {
        bundle::thread_group pool(block_stop_signals_here);
        const size_t started = pool.start(parts - 1, [&](size_t k) { read_one(k + 1); });
        read_one(0);
        for (size_t k = started + 1; k < parts; k++)
            read_one(k);
    }
    for (size_t k = 0; k < parts; k++) {
        if (faults[k])
            return std::move(faults[k]);
        if (short_by[k] != 0)
            return bundle::changed_fault(path.str());
    }
    u8 more = 0;
    size_t after = 0;
    const u64 end = n;
    if (error err = read_up_to(fd, &more, 1, path, after, &end))
        return err;
    if (after != 0)
        return bundle::changed_fault(path.str());
    return {};
}

error load_member(int dir_fd, const pack_node &node, const path_name &path, u8 *dst, size_t n, bool ahead,
                  bool &later, const std::function<error(size_t)> &told)
{
    int fd = openat(dir_fd, node.name.c_str(), member_flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && ahead && (errno == EMFILE || errno == ENFILE)) {
        later = true;
        return {};
    }
    if (fd < 0)
        if (error err = open_at(dir_fd, node.name.c_str(), member_flags, path, fd))
            return err; // for its fault
    size_t now = 0;
    error err = member_size(fd, path, now);
    if (!err && now != n)
        err = bundle::changed_fault(path.str());
    // A listener hears of each MiB as it is read, in order, on one thread.
    if (!err && (ahead || told)) {
        prefault(dst, n);
        err = read_whole(fd, dst, n, path, &told);
    } else if (!err) {
        err = read_whole_in_parts(fd, dst, n, path);
    }
    close(fd);
    return err;
}

// The descriptors the work ahead may take: what the open-file limit leaves
// beside those open now (the standard streams and any the run was started
// with among them), less what this thread will need, one per open level of
// the tree, a member and one to spare. The work ahead then never takes one
// this thread needs, and a tree that this thread alone can pack always packs.
size_t descriptors_to_spare(size_t depth)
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

// What one of the packer's threads may hold: the encoder's memory for a
// block, and its stack as fit_threads_to_a_memory_limit sets it.
constexpr rlim_t thread_cost = rlim_t{4} << 20;

// The lower of the limits on the address space and the data segment.
rlim_t memory_limit()
{
    rlim_t least = RLIM_INFINITY;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            least = std::min(least, limit.rlim_cur);
    }
    return least;
}

// Under a limit on the address space or the data segment, no more threads
// than a quarter of it holds at thread_cost each, so that they leave room
// for the files and the output.
unsigned within_memory_limit(unsigned threads)
{
    const rlim_t limit = memory_limit();
    if (limit != RLIM_INFINITY)
        threads = unsigned(std::clamp<rlim_t>(limit / 4 / thread_cost, 1, threads));
    return threads;
}

// The encoder's threads: no more than the cores this process may run on,
// where threads beyond them only take turns and fill the caches with each
// other's tables.
unsigned encoder_threads_to_run() { return within_memory_limit(posix::threads_on_cores()); }

// The threads that read a large file in parts: as many as the encoder's,
// but one under a limit on memory, where their stacks would outlive them.
unsigned read_threads() { return memory_limit() != RLIM_INFINITY ? 1 : encoder_threads_to_run(); }

// The threads ahead, each of which holds at most one descriptor per level
// of the tree and one for its file; none where the run is to take one
// thread, its own.
unsigned threads_for(int max_depth)
{
    const unsigned threads =
        within_memory_limit(std::min(bundle::default_threads(), bundle::pack_threads_ahead_most));
    if (threads <= 1)
        return 0;
    const size_t spare = descriptors_to_spare(size_t(max_depth));
    const size_t each = size_t(max_depth) + 1;
    return unsigned(std::min<size_t>(threads, spare / each));
}

// The directories from the root down to the last one a thread ahead
// opened, each opened from the one above it.
struct open_chain {
    std::vector<u32> dirs;
    std::vector<int> fds;
    std::vector<u32> want; // kept, so that no file costs an allocation
    open_chain() = default;
    open_chain(const open_chain &) = delete;
    open_chain &operator=(const open_chain &) = delete;
    ~open_chain() { close_from(0); }

    void close_from(size_t level)
    {
        while (fds.size() > level) {
            close(fds.back());
            fds.pop_back();
            dirs.pop_back();
        }
    }

    // The descriptor of directory index, or -1 where one could not be had.
    int open(const pack_plan &plan, u32 index, int root_fd)
    {
        want.clear();
        for (u32 i = index; i != 0; i = plan.nodes()[i].parent)
            want.push_back(i);
        std::reverse(want.begin(), want.end());
        size_t same = 0;
        while (same < dirs.size() && same < want.size() && dirs[same] == want[same])
            same++;
        close_from(same);
        while (dirs.size() < want.size()) {
            const int at = fds.empty() ? root_fd : fds.back();
            const u32 next = want[dirs.size()];
            const int fd = openat(at, plan.nodes()[next].name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
            if (fd < 0)
                return -1;
            dirs.push_back(next);
            fds.push_back(fd);
        }
        return fds.empty() ? root_fd : fds.back();
    }
};

// The directories of the tree, opened again in node order, one descriptor
// per open level; every name was checked by the walk. A thread ahead keeps
// the directories of its last file open, for the next, which mostly lies
// beside it, and gives way to the packer's own thread wherever it cannot
// open what it needs: no descriptor is ever taken that the packer's thread
// will want.
class tree_input final : public bundle::pack_input {
  public:
    tree_input() { std::fill(std::begin(dir_fd), std::end(dir_fd), -1); }
    // The packer leaves no directory when it stops at a fault: what is open
    // then is closed here.
    ~tree_input() override
    {
        for (const int fd : dir_fd)
            if (fd >= 0)
                close(fd);
    }
    tree_input(const tree_input &) = delete;
    tree_input &operator=(const tree_input &) = delete;

    int dir_fd[max_open_dirs + 1];
    std::function<error(size_t)> told;

    error enter_dir(const pack_plan &plan, u32 index) override
    {
        const pack_node &node = plan.nodes()[index];
        int fd = -1;
        if (error err = open_at(dir_fd[node.depth - 1], node.name.c_str(), O_RDONLY | O_DIRECTORY,
                                plan.display_path(index), fd))
            return err;
        dir_fd[node.depth] = fd;
        return {};
    }

    error leave_dir(const pack_plan &plan, u32 index) override
    {
        int &fd = dir_fd[plan.nodes()[index].depth];
        close(fd);
        fd = -1;
        return {};
    }

    error load(const pack_plan &plan, u32 index, u8 *dst, size_t n, bool ahead, bool &later) override
    {
        const pack_node &node = plan.nodes()[index];
        if (!ahead)
            return load_member(dir_fd[node.depth - 1], node, path_name(plan, index), dst, n, false, later,
                               told);
        thread_local open_chain chain;
        const int dir = chain.open(plan, node.parent, dir_fd[0]);
        if (dir < 0) {
            later = true;
            return {};
        }
        return load_member(dir, node, path_name(plan, index), dst, n, true, later, told);
    }
};

} // namespace

struct tree_reader::state {
    std::string path;
    tree_input input;
    int &root_fd = input.dir_fd[0];
};

tree_reader::tree_reader() : state_(std::make_unique<state>()) {}

tree_reader::~tree_reader() = default;

const std::string &tree_reader::path() const { return state_->path; }

bundle::pack_input &tree_reader::input() { return state_->input; }

void tree_reader::tell(std::function<error(size_t)> told) { state_->input.told = std::move(told); }

unsigned tree_reader::threads_ahead(int max_depth) { return threads_for(max_depth); }

unsigned tree_reader::encoder_threads() { return encoder_threads_to_run(); }

// Under a limit on memory, one: a thread's stack outlives it, kept by the C
// library for the next thread, and the comparison after the read-through,
// which holds a file of the tree and the original's beside each other, is
// then short of it where one thread alone packs. As many as the reader
// takes by default otherwise.
unsigned tree_reader::original_threads() { return memory_limit() != RLIM_INFINITY ? 1 : 0; }

// Paths in faults are <dir> as given, then the names below it.
error tree_reader::open(const std::string &dir)
{
    std::string &root_path = state_->path;
    root_path = dir;
    while (root_path.size() > 1 && root_path.back() == '/')
        root_path.pop_back();
    return open_at(AT_FDCWD, root_path.c_str(), O_RDONLY | O_DIRECTORY, root_path, state_->root_fd);
}

error tree_reader::read_header(u8 (&header)[bundle::header_block_size], const output_file *out)
{
    const own_output &own = posix::own_of(out);
    const int root_fd = state_->root_fd;
    const std::string &root_path = state_->path;
    struct stat st {};
    const std::string header_path = child_path(root_path, header_name);
    if (fstatat(root_fd, header_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return read_fault_here([&](int code) {
            return fault(error_kind::read, "Cannot open %s: %s", header_path.c_str(), std::strerror(code));
        });
    if (error err = refuse_unless_file_or_dir(st.st_mode, header_path))
        return err;
    int header_fd = -1;
    if (error err = open_at(root_fd, header_name, O_RDONLY | O_NONBLOCK, header_path, header_fd))
        return err;
    const bool header_stat = fstat(header_fd, &st) == 0;
    error err;
    if (header_stat)
        err = refuse_own_output(st, root_path, own);
    if (!err)
        err = bundle::header_file_fault(header_path, header_stat && S_ISREG(st.st_mode),
                                        header_stat ? u64(st.st_size) : 0);
    if (!err)
        err = read_whole(header_fd, header, sizeof header, header_path);
    close(header_fd);
    return err;
}

error tree_reader::walk(pack_plan &plan, const output_file *out)
{
    return walk_below(plan, state_->root_fd, state_->path, state_->path, posix::own_of(out), 0, 0);
}

int posix::root_fd_of(const tree_reader &tree) { return tree.inside().root_fd; }

} // namespace platform
