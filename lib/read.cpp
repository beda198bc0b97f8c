#include "threads.h"
#include "walk.h"

#include <bundle/listing.h>

#include <nettle/md5.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace bundle {

result<size_t> memory_source::read(u8 *dst, size_t n)
{
    const size_t k = std::min(n, size_ - at_);
    if (k > 0)
        std::memcpy(dst, data_ + at_, k);
    at_ += k;
    return k;
}

result<size_t> stdio_source::read(u8 *dst, size_t n)
{
    const size_t k = std::fread(dst, 1, n, fp_);
    if (k < n && std::ferror(fp_) != 0) {
        const int code = errno;
        error err = fault(error_kind::read, "Cannot read %s: %s", name_.c_str(), std::strerror(code));
        err.code = code;
        return err;
    }
    return k;
}

namespace detail {

namespace {

// Pieces of this size pass through a member larger than read_whole_most:
// read, hashed, expanded and delivered while they are still in the cache.
constexpr size_t piece_size = read_whole_most;

error read_block(source &src, buffer &b, size_t n)
{
    size_t capacity = 0;
    size_t have = 0;
    // An empty block still has an address.
    b.p = static_cast<u8 *>(std::malloc(1));
    if (b.p == nullptr)
        return fault(error_kind::memory, "Out of memory");
    while (have < n) {
        if (have == capacity) {
            capacity = std::min(n, std::max(capacity * 2, size_t{64} * 1024));
            u8 *grown = static_cast<u8 *>(std::realloc(b.p, capacity));
            if (grown == nullptr)
                return fault(error_kind::memory, "Out of memory");
            b.p = grown;
        }
        const size_t want = std::min(n, capacity) - have;
        if (error err = read_exact(src, b.p + have, want))
            return err;
        have += want;
    }
    return {};
}

// Reads n bytes through scratch, which holds piece_size of them.
error skip(source &src, u8 *scratch, u64 n)
{
    while (n > 0) {
        const size_t k = size_t(std::min<u64>(n, piece_size));
        if (error err = read_exact(src, scratch, k))
            return err;
        n -= k;
    }
    return {};
}

// Checked when the node is decoded, before anything is reported for it.
// Null, with err set, for a name at fault.
const char *node_name(const u8 *strings, size_t strings_size, u16 name_offset, name_use use, error &err)
{
    if (strings == nullptr || name_offset >= strings_size) {
        err = fault(error_kind::format, "Archive inconsistency, name outside string table");
        return nullptr;
    }
    const u8 *start = strings + name_offset;
    if (std::memchr(start, 0, strings_size - name_offset) == nullptr) {
        err = fault(error_kind::format, "Archive inconsistency, unterminated name");
        return nullptr;
    }
    const char *name = reinterpret_cast<const char *>(start);
    if (!plain_name(name, use)) {
        err =
            unsafe_for_not_being_utf8(name, use)
                ? fault(error_kind::format, "Unsafe name \"%s\": not UTF-8", listing_shown_name(name).c_str())
                : fault(error_kind::format, "Unsafe name \"%s\"", name);
        return nullptr;
    }
    return name;
}

// The hasher's job: one piece into the member's digest.
void hash_piece(void *context, const u8 *p, size_t n, u64 /*at*/)
{
    md5_update(static_cast<md5_ctx *>(context), n, p);
}

} // namespace

void member_reader::hash_beside(void (*thread_start)())
{
    if (hasher_ != nullptr)
        return;
    try {
        hasher_ = std::make_unique<background_worker>(thread_start);
    } catch (const std::bad_alloc &) {
        return; // hashed here, as by one thread
    }
    threads_ = threads::undecided;
}

// One thread has taken, for the member at hand, the piece and either the
// spare piece (stored) or the decoder's window (compressed); it takes the
// other at the first member of the other kind. Taken now, in that order,
// and nothing to give back where it cannot be had.
bool member_reader::commit(bool compressed)
{
    if (compressed) {
        if (spare_.p == nullptr)
            spare_.p = static_cast<u8 *>(std::malloc(piece_size));
        if (spare_.p != nullptr)
            threads_ = threads::committed;
    } else if (!decoder_.start()) {
        threads_ = threads::committed;
    }
    if (threads_ != threads::committed) {
        threads_ = threads::none;
        hasher_.reset();
    }
    return threads_ == threads::committed;
}

background_worker *member_reader::started_hasher()
{
    if (hasher_ != nullptr && !hasher_->started()) {
        const margin room;
        if (!room)
            return nullptr; // hashed here; the next member tries again
        hasher_->start();   // where no thread can be had, the hasher runs each job here
    }
    return hasher_.get();
}

error read_exact(source &src, void *dst, size_t n)
{
    result<size_t> got = src.read(static_cast<u8 *>(dst), n);
    if (!got)
        return std::move(got).fault();
    if (*got == n)
        return {};
    return fault(error_kind::format, "Unexpected end of file");
}

error header_file_fault()
{
    return fault(error_kind::format, "Refusing header.imet at the top of the archive");
}

error read_archive_head(source &src, archive_head &head)
{
    U8_archive_header header;
    if (error err = read_exact(src, &header, sizeof header))
        return err;
    if (be32(header.tag) != u8_tag)
        return fault(error_kind::format, "No U8 tag");
    U8_node root;
    if (error err = read_exact(src, &root, sizeof root))
        return err;
    head.num_nodes = be32(root.size);
    head.data_offset = be32(header.data_offset);
    if (head.num_nodes == 0)
        return fault(error_kind::format, "Archive inconsistency, no root node");
    // Widened, so a huge node count cannot wrap around into a small table.
    const u64 tables_start = sizeof header + u64(sizeof root) * head.num_nodes;
    if (tables_start > head.data_offset)
        return fault(error_kind::format, "Archive inconsistency, node table overlaps member data");
    head.strings_size = size_t(head.data_offset - tables_start);
    return {};
}

error read_tables(source &src, const archive_head &head, buffer &nodes, buffer &strings)
{
    if (error err = read_block(src, nodes, sizeof(U8_node) * size_t(head.num_nodes - 1)))
        return err;
    return read_block(src, strings, head.strings_size);
}

error walk_nodes(const archive_head &head, const u8 *nodes, const u8 *strings, node_events &events,
                 name_use use)
{
    // The offset the gaps are measured from, as the archive's 32-bit fields
    // hold it, and where the reader really stands.
    u32 current_offset = head.data_offset;
    u64 at = head.data_offset;
    // End indices at full width: cut to 16 bits, a directory in an archive of
    // more than 65,535 nodes would be left at the wrong node.
    u32 dir_stack[max_open_dirs + 1] = {};
    size_t path_at[max_open_dirs + 1] = {};
    int dir_index = 0;
    std::string path;

    for (u32 i = 1; i < head.num_nodes;) {
        U8_node node;
        std::memcpy(&node, nodes + sizeof node * size_t(i - 1), sizeof node);
        const u16 type = be16(node.type);
        const u32 my_data_offset = be32(node.data_offset);
        const u32 size = be32(node.size);
        error name_fault;
        const char *name = node_name(strings, head.strings_size, be16(node.name_offset), use, name_fault);
        if (name == nullptr)
            return name_fault;
        if (is_header_file(name, dir_index + 1))
            return header_file_fault();
        // The path grows with the nesting of long names. With members read
        // ahead the walk may be further on than the entries done: where the
        // path's room cannot be had, this fault waits for theirs, which come
        // first.
        try {
            path.resize(path_at[dir_index]);
            if (dir_index > 0)
                path += '/';
            path += name;
        } catch (const std::bad_alloc &) {
            return fault(error_kind::memory, "Out of memory");
        }

        if (type == type_directory) {
            if (dir_index == max_open_dirs)
                return fault(error_kind::format, "Too many nested directories");
            dir_index++;
            dir_stack[dir_index] = size;
            path_at[dir_index] = path.size();
            if (error err = events.dir(name, path, dir_index))
                return err;
        } else if (type == type_file) {
            // The walk never seeks back: a member below the running offset is
            // read from where the stream stands and meets the wrapper's checks.
            u32 gap = 0;
            if (my_data_offset > current_offset) {
                gap = my_data_offset - current_offset;
                if (gap > max_gap)
                    return fault(error_kind::format, "Archive inconsistency, too much padding");
            }
            if (error err = events.member(name, path, dir_index + 1, gap, at + gap, size))
                return err;
            current_offset += gap + size;
            at += u64{gap} + size;
        } else {
            return fault(error_kind::format, "Unknown type");
        }

        i++;
        while (dir_index > 0 && dir_stack[dir_index] == i) {
            if (error err = events.leave(dir_index))
                return err;
            dir_index--;
        }
    }
    return {};
}

error disk_tree::reserve(u32 nodes, const u8 *strings)
{
    strings_ = reinterpret_cast<const char *>(strings);
    // A third of the slots stay free at the least: a free one ends every
    // search, and most end at the first.
    u64 room = 1;
    while (room <= u64{nodes} + nodes / 2)
        room *= 2;
    if (room > slots_.max_size())
        return fault(error_kind::memory, "Out of memory");
    try {
        slots_.assign(size_t(room), slot{});
    } catch (const std::bad_alloc &) {
        return fault(error_kind::memory, "Out of memory");
    } catch (const std::length_error &) {
        return fault(error_kind::memory, "Out of memory");
    }
    return {};
}

disk_tree::slot &disk_tree::find(u32 dir, std::string_view name)
{
    const size_t hash = std::hash<std::string_view>{}(name) ^ (size_t{dir} * 0x9E3779B9U);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        slot &s = slots_[i];
        if (s.what == no_name) {
            s.dir = dir;
            s.name = u32(name.data() - strings_);
            s.size = u32(name.size());
            return s;
        }
        if (s.dir == dir && s.size == name.size() && std::memcmp(strings_ + s.name, name.data(), s.size) == 0)
            return s;
    }
}

// A name's second kind is refused as the system refuses it, in its words.
error disk_tree::enter(std::string_view name, int depth)
{
    slot &s = find(open_[depth - 1], name);
    if (s.what == no_name) {
        s.what = next_id_++;
    } else if (s.what == is_file) {
        error err = fault(error_kind::write, "Cannot enter directory %s: %s", std::string(name).c_str(),
                          std::strerror(ENOTDIR));
        err.code = ENOTDIR;
        return err;
    }
    open_[depth] = s.what;
    return {};
}

error disk_tree::file(std::string_view name, int depth)
{
    slot &s = find(open_[depth - 1], name);
    if (s.what == no_name) {
        s.what = is_file;
    } else if (s.what != is_file) {
        error err = fault(error_kind::write, "Cannot create %s: %s", std::string(name).c_str(),
                          std::strerror(EISDIR));
        err.code = EISDIR;
        return err;
    }
    return {};
}

error check_wrapper(const u8 *first, size_t have, u32 size, bool &compressed)
{
    imd5_header_t header{};
    std::memcpy(&header, first, std::min(have, sizeof header));
    if (size < sizeof header.imd5_tag || be32(header.imd5_tag) != imd5_tag)
        return fault(error_kind::format, "No IMD5 tag");
    const u32 size_in_imd5 = be32(header.size);
    if (size < imd5_wrapper_size || size_in_imd5 != size - imd5_wrapper_size)
        return fault(error_kind::format, "Size mismatch");
    compressed = size_in_imd5 >= lz77_tag_size && be32(header.payload_tag) == lz77_tag;
    return {};
}

// Tag, size and digest come first, then the stream, then the sink's own
// fault: a member at fault gets the first of these faults, whatever else is
// wrong with it. A member read in pieces is hashed, expanded and delivered
// as it goes, and only its last byte decides; it is listed once that byte has
// been read, so a short read lists nothing. The tree's fault, if any, comes
// after the member's own and before the sink's.
error member_reader::read(source &src, member_info &m, member_sink &sink, reader_events *listener,
                          disk_tree *tree, const held_member *held)
{
    if (held == nullptr && piece_.p == nullptr) {
        piece_.p = static_cast<u8 *>(std::malloc(piece_size));
        if (piece_.p == nullptr)
            return fault(error_kind::memory, "Out of memory");
    }
    const u32 size = m.size;
    const size_t first = std::min<size_t>(size, piece_size);
    // The piece at hand: read into the reader's buffer, or held already.
    u8 *piece = held != nullptr ? held->pieces[0] : piece_.p;
    if (held == nullptr)
        if (error err = read_exact(src, piece, first))
            return err;
    m.read_whole = first == size;
    const auto listed = [&] {
        if (listener != nullptr)
            listener->listed(m);
    };

    if (error wrapper_fault = check_wrapper(piece, first, size, m.compressed)) {
        if (held == nullptr)
            if (error err = skip(src, piece, size - first))
                return err;
        listed();
        return wrapper_fault;
    }
    imd5_header_t header{};
    std::memcpy(&header, piece, std::min(first, sizeof header));
    const u32 payload_size = size - u32(imd5_wrapper_size);
    // The tag and the word after it are not part of the compressed stream.
    const size_t data_start = m.compressed ? std::min<size_t>(size, sizeof header) : imd5_wrapper_size;

    md5_ctx ctx;
    md5_init(&ctx);
    const auto digest_fault = [&]() -> error {
        u8 md5_calc[MD5_DIGEST_SIZE];
        if (held != nullptr)
            std::memcpy(md5_calc, held->digest, sizeof md5_calc);
        else
            md5_digest(&ctx, sizeof md5_calc, md5_calc);
        if (std::memcmp(md5_calc, header.md5, sizeof md5_calc) != 0)
            return fault(error_kind::format, "MD5 mismatch");
        return {};
    };
    if (m.read_whole) {
        if (held == nullptr)
            md5_update(&ctx, payload_size, piece + imd5_wrapper_size);
        listed();
        if (error err = digest_fault())
            return err;
    }

    sink.begin(m);
    // A member read in pieces is hashed beside its decoding and writing,
    // each piece on the hasher's thread while this one expands it and
    // reads the next: the member then costs the longer of the two, not their
    // sum. The hasher is done with every piece before any exit from here.
    // Before the run commits to threads, none: see below.
    const bool in_pieces_here = !m.read_whole && held == nullptr;
    background_worker *hasher = in_pieces_here && threads_ == threads::committed ? started_hasher() : nullptr;
    const struct hashed_before_exit {
        background_worker *const &w;
        explicit hashed_before_exit(background_worker *const &worker) : w(worker) {}
        hashed_before_exit(const hashed_before_exit &) = delete;
        hashed_before_exit &operator=(const hashed_before_exit &) = delete;
        ~hashed_before_exit()
        {
            if (w != nullptr)
                w->wait();
        }
    } hashed{hasher};
    const auto hash = [&](const u8 *p, size_t n) {
        if (held != nullptr)
            return; // hashed as it was read
        if (hasher != nullptr)
            hasher->give(background_job{hash_piece, &ctx, p, n, 0});
        else
            md5_update(&ctx, n, p);
    };
    // Every fault from here on drops what the sink was given.
    const auto fail = [&](error err) {
        sink.abort();
        return err;
    };
    u64 expanded = 0;
    const lz77_output to_sink = [&](const u8 *p, size_t n) {
        sink.write(p, n);
        expanded += n;
        return true;
    };
    // The stream's fault waits for the digest's, which comes first.
    error lz = m.compressed ? decoder_.start() : error{};
    // A piece stays as it is while another thread may still read it (the
    // sink's writer, the hasher): the next goes in the other buffer. Held
    // pieces stay until the member is done.
    bool alternate = in_pieces_here && (!m.compressed || hasher != nullptr);
    if (alternate && spare_.p == nullptr) {
        spare_.p = static_cast<u8 *>(std::malloc(piece_size));
        if (spare_.p == nullptr)
            return fail(fault(error_kind::memory, "Out of memory"));
    }
    u64 done = first;
    size_t n = first;
    size_t from = imd5_wrapper_size; // where this piece's payload starts
    size_t data_from = data_start;
    for (size_t k = 1;; k++) {
        const size_t d = std::min(n, data_from);
        if (!m.compressed) {
            sink.write(piece + d, n - d);
            expanded += n - d;
        }
        if (!m.read_whole)
            hash(piece + std::min(n, from), n - std::min(n, from));
        if (m.compressed && !lz)
            lz = decoder_.piece(piece + d, n - d, to_sink);
        if (done == size)
            break;
        // The run commits to threads once the first member in pieces has
        // taken what one thread takes for it, and its first piece is
        // delivered (a stored one's writer started): the threads' memory
        // then comes after all that one thread would have by now.
        if (in_pieces_here && threads_ == threads::undecided && !lz && commit(m.compressed)) {
            hasher = started_hasher();
            alternate = !m.compressed || hasher != nullptr;
        }
        n = size_t(std::min<u64>(size - done, piece_size));
        if (held != nullptr) {
            piece = held->pieces[k];
        } else {
            // The buffer taken next was last handed over a piece ago: its
            // hash and its write were done before this piece's were handed over.
            if (alternate)
                std::swap(piece_.p, spare_.p);
            piece = piece_.p;
            if (error err = read_exact(src, piece, n))
                return fail(std::move(err));
        }
        done += n;
        from = 0;
        data_from = 0;
    }
    if (m.compressed && !lz)
        lz = decoder_.end(to_sink);
    if (!m.read_whole) {
        if (hasher != nullptr)
            hasher->wait();
        listed();
        if (error err = digest_fault())
            return fail(std::move(err));
    }
    if (lz)
        return fail(std::move(lz));
    if (tree != nullptr)
        if (error err = tree->file(m.name, m.depth))
            return fail(std::move(err));
    return sink.commit(m, expanded);
}

} // namespace detail

namespace {

// Members read ahead: while the caller's thread expands, writes and commits
// one member, the next ones are read whole into held pieces, and threads of
// their own hash them, one member each. What the reader meets in the
// meantime (a directory entered or left) waits in line with them, and every
// event, sink call and check of the tree is made in archive order on the
// caller's thread, only once everything before it is done: so a fault is
// met where the one-thread run meets it, and nothing read ahead of it is
// ever listed or made on disk. The input is still read once, in order: on a
// thread of its own where the source allows it, so that a member whose
// bytes are in goes on while the next one's are awaited (a pipe whose
// writer pauses), otherwise on the caller's.

struct waiting {
    enum class kind { dir, leave, member } what = kind::member;
    const char *name = nullptr;
    std::string path;
    int depth = 0;
    u32 size = 0;
    u32 gap = 0; // the bytes before the member, read with it
    detail::held_member held;
    bool hashed = false; // under the line's lock: hashed, or cut
    // The input ended (or faulted) inside the gap or the member: the pieces
    // read whole before that, and the source's fault (none: no more bytes).
    bool cut = false;
    bool cut_in_gap = false;
    size_t whole = 0;
    error end;
};

#if BUNDLE_THREADS

// The whole pieces of a member read ahead, then how the input ended inside
// it (its fault, or no more bytes): the source as the member's reader met
// it, for a member whose bytes ran out while it was read ahead. It is read in
// the same pieces as then.
class replayed final : public source {
  public:
    replayed(u8 *const *pieces, size_t whole, error end)
        : pieces_(pieces), whole_(whole), end_(std::move(end))
    {
    }

    result<size_t> read(u8 *dst, size_t n) override
    {
        const size_t have = whole_ * detail::piece_size - at_;
        if (n > have && end_)
            return end_;
        const size_t k = std::min(n, have);
        for (size_t done = 0; done < k;) {
            const size_t in = (at_ + done) % detail::piece_size;
            const size_t step = std::min(k - done, detail::piece_size - in);
            std::memcpy(dst + done, pieces_[(at_ + done) / detail::piece_size] + in, step);
            done += step;
        }
        at_ += k;
        return k;
    }

  private:
    u8 *const *pieces_;
    size_t whole_;
    error end_;
    size_t at_ = 0;
};

// At most so many bytes and members in line: the memory they cost is the
// bytes, whatever the members' sizes.
constexpr size_t ahead_bytes = size_t{16} << 20;
using detail::piece_size;
constexpr size_t ahead_pieces = ahead_bytes / piece_size;
constexpr size_t ahead_members = 4;
// And so many entries in all: directories entered and left need no input, so
// without a bound the walk would put a whole table of them in line while a
// member is hashed, costing many times the table's own bytes.
constexpr size_t ahead_entries = 1024;
// And so many bytes of paths: each entry keeps its own, and nested
// directories of long names would make a line of few entries cost many times
// the names' bytes in the input. An entry whose path alone is longer waits
// for nothing: the line goes first, then it, as one thread does it.
constexpr size_t ahead_path_bytes = size_t{1} << 20;

// A member read ahead is read in steps of this size, and a stop is looked
// for between them: a fault met meanwhile by the caller's thread ends the run
// once the step under way is in, where a pipe's writer pauses.
constexpr size_t read_step = size_t{64} << 10;
static_assert(piece_size % read_step == 0, "a step stays inside its piece");

// Reads a member's gap, then its pieces, as the one-thread run reads them,
// stopping where the input ends or, given stop, once it is set.
void fill(source &src, waiting &w, const std::atomic<bool> *stop)
{
    u8 padding[max_gap];
    if (error err = detail::read_exact(src, padding, w.gap)) {
        w.cut = true;
        w.cut_in_gap = true;
        w.end = std::move(err);
        return;
    }
    for (size_t at = 0; at < w.size;) {
        const size_t n = std::min<size_t>(w.size - at, read_step);
        // Stopped: the member is dropped unread.
        const bool stopped = stop != nullptr && stop->load(std::memory_order_relaxed);
        result<size_t> got = stopped ? result<size_t>(size_t{0})
                                     : src.read(w.held.pieces[at / piece_size] + at % piece_size, n);
        if (!got || *got < n) {
            w.cut = true;
            w.whole = at / piece_size;
            w.end = got ? error{} : std::move(got).fault();
            return;
        }
        at += n;
    }
}

// Members in turn, in a ring of as many as the line holds.
class ring {
  public:
    bool empty() const { return count_ == 0; }
    void push(waiting *w) { at_[(first_ + count_++) % ahead_members] = w; }
    waiting &pop()
    {
        waiting *w = at_[first_];
        first_ = (first_ + 1) % ahead_members;
        count_--;
        return *w;
    }

  private:
    std::array<waiting *, ahead_members> at_{};
    size_t first_ = 0;
    size_t count_ = 0;
};

class read_ahead {
  public:
    // input, when given, is read on a thread of the line's own.
    read_ahead(unsigned hashers, void (*thread_start)(), source *input)
        : threads_(thread_start), input_(input)
    {
        free_.reserve(ahead_pieces); // so that giving pieces back takes no memory
        hashers_ = threads_.start(hashers, [this](size_t) { hash_members(); });
        if (hashers_ == 0 || input_ == nullptr || threads_.start(1, [this](size_t) { read_members(); }) == 0)
            input_ = nullptr; // read on the caller's thread
    }
    ~read_ahead()
    {
        {
            const std::lock_guard hold(lock_);
            quit_ = true;
        }
        stop_.store(true, std::memory_order_relaxed);
        changed_.notify_all();
        threads_.join();
        for (const std::unique_ptr<waiting> &w : line_)
            give_back(w->held);
        for (u8 *p : free_)
            std::free(p);
    }
    read_ahead(const read_ahead &) = delete;
    read_ahead &operator=(const read_ahead &) = delete;

    bool running() const { return hashers_ > 0; }
    // The line's own thread reads the members put in line: the caller's
    // reads nothing while the line holds one.
    bool reads_input() const { return input_ != nullptr; }
    bool empty() const { return line_.empty(); }
    bool full() const { return members_ == ahead_members || line_.size() >= ahead_entries; }
    // Room for an entry of a path of n bytes, once the line is short enough.
    bool room_for_path(size_t n) const { return path_bytes_ + n <= ahead_path_bytes; }
    static bool path_fits(size_t n) { return n <= ahead_path_bytes; }

    // Room for a member of n pieces, once the line is short enough: false
    // when the line must move first, or memory cannot be had.
    bool room_for(size_t n) const { return free_.size() + (ahead_pieces - made_) >= n; }
    // The member's pieces; false, with held as it was, where they cannot be had.
    bool take(size_t n, detail::held_member &held)
    {
        if (free_.size() >= n)
            return take_pieces(n, held);
        // New pieces only with the margin beside them.
        const detail::margin room;
        return room && take_pieces(n, held);
    }
    void give_back(detail::held_member &held)
    {
        for (u8 *p : held.pieces)
            free_.push_back(p);
        held.pieces.clear();
    }

    // False, with w as it was, where memory for its place in line cannot be had.
    bool add(std::unique_ptr<waiting> &w)
    {
        waiting *const member = w->what == waiting::kind::member ? w.get() : nullptr;
        const size_t path_size = w->path.size();
        {
            const std::lock_guard hold(lock_);
            try {
                line_.push_back(std::move(w));
            } catch (const std::bad_alloc &) {
                return false;
            }
            path_bytes_ += path_size;
            if (member != nullptr)
                (reads_input() ? reads_ : jobs_).push(member);
        }
        if (member != nullptr) {
            members_++;
            changed_.notify_all();
        }
        return true;
    }
    // The first in line, once it is hashed if it is a member; nullptr, when
    // wait is false, for a member not yet hashed.
    waiting *first(bool wait)
    {
        waiting *w = line_.front().get();
        if (w->what != waiting::kind::member)
            return w;
        std::unique_lock hold(lock_);
        if (wait)
            changed_.wait(hold, [&] { return w->hashed; });
        return w->hashed ? w : nullptr;
    }
    void pop()
    {
        waiting &w = *line_.front();
        if (w.what == waiting::kind::member)
            members_--;
        path_bytes_ -= w.path.size();
        give_back(w.held);
        const std::lock_guard hold(lock_);
        line_.pop_front();
    }

    // The digest of a member's payload, from its pieces.
    static void hash(waiting &w)
    {
        md5_ctx ctx;
        md5_init(&ctx);
        size_t from = imd5_wrapper_size;
        for (size_t k = 0, at = 0; at < w.size; k++, at += piece_size) {
            const size_t n = std::min<size_t>(w.size - at, piece_size);
            md5_update(&ctx, n - std::min(n, from), w.held.pieces[k] + std::min(n, from));
            from = 0;
        }
        md5_digest(&ctx, sizeof w.held.digest, w.held.digest);
    }

  private:
    bool take_pieces(size_t n, detail::held_member &held)
    {
        try {
            held.pieces.reserve(n);
        } catch (const std::bad_alloc &) {
            return false;
        }
        while (held.pieces.size() < n) {
            u8 *p = nullptr;
            if (!free_.empty()) {
                p = free_.back();
                free_.pop_back();
            } else {
                p = static_cast<u8 *>(std::malloc(piece_size));
                if (p == nullptr) {
                    give_back(held);
                    return false;
                }
                made_++;
            }
            held.pieces.push_back(p);
        }
        return true;
    }

    void hash_members()
    {
        std::unique_lock hold(lock_);
        for (;;) {
            changed_.wait(hold, [&] { return quit_ || !jobs_.empty(); });
            if (quit_)
                return;
            waiting &w = jobs_.pop();
            hold.unlock();
            hash(w);
            hold.lock();
            w.hashed = true;
            changed_.notify_all();
        }
    }

    // The members put in line, read in turn; each then goes to the hashers.
    // Once the input has ended inside one, the rest are cut unread: the
    // first cut one ends the run, as the one-thread run ends there.
    void read_members()
    {
        bool ended = false;
        std::unique_lock hold(lock_);
        for (;;) {
            changed_.wait(hold, [&] { return quit_ || !reads_.empty(); });
            if (quit_)
                return;
            waiting &w = reads_.pop();
            hold.unlock();
            if (ended)
                w.cut = true;
            else
                fill(*input_, w, &stop_);
            ended = w.cut;
            hold.lock();
            if (w.cut)
                w.hashed = true; // nothing to hash: it goes on as it was cut
            else
                jobs_.push(&w);
            changed_.notify_all();
        }
    }

    thread_group threads_;
    size_t hashers_ = 0;
    source *input_; // null: read on the caller's thread
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<waiting>> line_; // in archive order
    // The members not yet read by the line's thread, and those not yet taken
    // by a hasher, in rings: never more than in line.
    ring reads_;
    ring jobs_;
    bool quit_ = false;
    std::atomic<bool> stop_{false}; // seen by the reading between steps
    size_t members_ = 0;
    size_t path_bytes_ = 0; // of the entries in line
    std::vector<u8 *> free_;
    size_t made_ = 0;
};

#endif

// The walk's nodes become the caller's events; each member is read from the
// stream where it stands, once its gap is passed over. The tree on disk is
// judged before the caller hears of a directory, and before a member's sink
// commits it.
class stream_walk final : public detail::node_events {
  public:
    stream_walk(source &src, reader_events &events, const read_options &options) : src_(src), events_(events)
    {
        const unsigned threads = options.threads != 0 ? options.threads : default_threads();
        if (threads > 1)
            members_.hash_beside(options.thread_start);
#if BUNDLE_THREADS
        // Started with the first member to read ahead once the run has
        // committed to threads: a container of small members costs none.
        if (threads > 1)
            ahead_threads_ = std::min<unsigned>(threads - 1, ahead_members);
        thread_start_ = options.thread_start;
#endif
    }

    error dir(const char *name, std::string_view path, int depth) override
    {
        bool queued = false;
        if (error err = waits(waiting::kind::dir, name, path, depth, queued); err || queued)
            return err;
        if (error err = drain())
            return err;
        return enter(name, path, depth);
    }

    error member(const char *name, std::string_view path, int depth, u32 gap, u64 /*at*/, u32 size) override
    {
#if BUNDLE_THREADS
        // A member read in pieces that the line can hold is read ahead.
        const size_t pieces = (size_t{size} + piece_size - 1) / piece_size;
        if (ahead_ == nullptr && ahead_threads_ > 0 && members_.committed() && size > piece_size &&
            pieces <= ahead_pieces)
            start_ahead();
        if (ahead_ != nullptr && size > piece_size && pieces <= ahead_pieces &&
            read_ahead::path_fits(path.size())) {
            while (ahead_->full() || !ahead_->room_for(pieces) || !ahead_->room_for_path(path.size()))
                if (error err = next(true))
                    return err;
            // Memory that cannot be had reads the member as one thread does.
            std::unique_ptr<waiting> w = made(waiting::kind::member, name, path, depth);
            if (w != nullptr && ahead_->take(pieces, w->held)) {
                w->size = size;
                w->gap = gap;
                if (ahead_->reads_input() && ahead_->add(w))
                    return go_on_with_ready();
                error err = read_ahead_here(w);
                if (w != nullptr)
                    let_go(w->held);
                return err;
            }
        }
        // The line goes first: the input is the caller's once it is empty.
        if (error err = drain())
            return err;
#endif
        u8 padding[max_gap];
        if (error err = detail::read_exact(src_, padding, gap))
            return err;
        return read_member(src_, name, path, depth, size, nullptr);
    }

    error leave(int depth) override
    {
        bool queued = false;
        if (error err = waits(waiting::kind::leave, nullptr, {}, depth, queued); err || queued)
            return err;
        if (error err = drain())
            return err;
        return events_.leave_dir(depth);
    }

    error reserve(u32 nodes, const u8 *strings) { return tree_.reserve(nodes, strings); }

    // Everything still in line, in order: the first fault, if any.
#if BUNDLE_THREADS
    // A member's pieces go back to the line, or to the heap where the line
    // has ended.
    void let_go(detail::held_member &held)
    {
        if (ahead_ != nullptr) {
            ahead_->give_back(held);
            return;
        }
        for (u8 *p : held.pieces)
            std::free(p);
        held.pieces.clear();
    }
#endif

    error drain()
    {
#if BUNDLE_THREADS
        while (ahead_ != nullptr && !ahead_->empty())
            if (error err = next(true))
                return err;
#endif
        return {};
    }

  private:
    error enter(const char *name, std::string_view path, int depth)
    {
        if (error err = tree_.enter(name, depth))
            return err;
        return events_.enter_dir(name, path, depth);
    }

#if BUNDLE_THREADS
    // What is ready goes on at once, so the sink works beside the hashers.
    error go_on_with_ready()
    {
        while (ahead_ != nullptr && !ahead_->empty() && ahead_->first(false) != nullptr)
            if (error err = next(true))
                return err;
        return {};
    }

    // A member to read ahead whose bytes the caller's thread reads: where no
    // thread of the line's reads the input, or the line has no place for it.
    // It is then put in line (w is left empty), or, where that cannot be,
    // read once the line has gone.
    error read_ahead_here(std::unique_ptr<waiting> &w)
    {
        if (ahead_->reads_input())
            if (error err = drain())
                return err;
        fill(src_, *w, nullptr);
        if (w->cut) {
            // One thread would have heard of the end, and of the pieces in
            // hand, after everything before it.
            if (error err = drain())
                return err;
            return read_cut(*w);
        }
        if (!ahead_->reads_input() && ahead_->add(w))
            return go_on_with_ready();
        // No place in line: the line goes first, then this member.
        read_ahead::hash(*w);
        if (error err = drain())
            return err;
        return read_member(src_, w->name, w->path, w->depth, w->size, &w->held);
    }

    // A member the input ended inside, met as one thread meets it: read
    // again from the pieces in hand, then the end.
    error read_cut(waiting &w)
    {
        if (w.cut_in_gap)
            return std::move(w.end);
        replayed again(w.held.pieces.data(), w.whole, std::move(w.end));
        return read_member(again, w.name, w.path, w.depth, w.size, nullptr);
    }
#endif

    error read_member(source &src, const char *name, std::string_view path, int depth, u32 size,
                      const detail::held_member *held)
    {
        member_info m;
        m.name = name;
        m.path = path;
        m.depth = depth;
        m.size = size;
        detail::null_sink nothing;
        member_sink *given = events_.member(m);
        return members_.read(src, m, given != nullptr ? *given : nothing, &events_, &tree_, held);
    }

    // A directory entered or left waits in line while members do; where
    // memory for its place cannot be had, the line goes first (drain).
    // queued: it did; otherwise it is to be done now, once the line is.
    error waits([[maybe_unused]] waiting::kind what, [[maybe_unused]] const char *name,
                [[maybe_unused]] std::string_view path, [[maybe_unused]] int depth, bool &queued)
    {
        queued = false;
#if BUNDLE_THREADS
        if (!read_ahead::path_fits(path.size()))
            return {};
        // A full line moves first.
        while (ahead_ != nullptr && !ahead_->empty() &&
               (ahead_->full() || !ahead_->room_for_path(path.size())))
            if (error err = next(true))
                return err;
        if (ahead_ != nullptr && !ahead_->empty()) {
            std::unique_ptr<waiting> w = made(what, name, path, depth);
            queued = w != nullptr && ahead_->add(w);
        }
#endif
        return {};
    }

#if BUNDLE_THREADS
    static std::unique_ptr<waiting> made(waiting::kind what, const char *name, std::string_view path,
                                         int depth)
    {
        const detail::margin room;
        if (!room)
            return nullptr;
        try {
            auto w = std::make_unique<waiting>();
            w->what = what;
            w->name = name;
            w->path = path;
            w->depth = depth;
            return w;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
#endif

#if BUNDLE_THREADS
    // The first in line goes on, as the one-thread run would have met it.
    // After a fault nothing more does: what is in line is dropped.
    error next(bool wait)
    {
        waiting *w = ahead_->first(wait);
        error err;
        switch (w->what) {
        case waiting::kind::dir: err = enter(w->name, w->path, w->depth); break;
        case waiting::kind::leave: err = events_.leave_dir(w->depth); break;
        case waiting::kind::member:
            err = w->cut ? read_cut(*w) : read_member(src_, w->name, w->path, w->depth, w->size, &w->held);
            break;
        }
        if (err) {
            ahead_.reset();
            ahead_threads_ = 0;
            return err;
        }
        ahead_->pop();
        return {};
    }

    void start_ahead()
    {
        // Its threads' stacks too leave the margin.
        if (const detail::margin room; room) {
            try {
                ahead_ = std::make_unique<read_ahead>(ahead_threads_, thread_start_,
                                                      src_.read_on_any_thread() ? &src_ : nullptr);
            } catch (const std::bad_alloc &) {
            }
        }
        if (ahead_ != nullptr && !ahead_->running())
            ahead_.reset();
        if (ahead_ == nullptr)
            ahead_threads_ = 0; // read as one thread does
    }

    std::unique_ptr<read_ahead> ahead_;
    unsigned ahead_threads_ = 0;
    void (*thread_start_)() = nullptr;
#endif
    source &src_;
    reader_events &events_;
    detail::member_reader members_;
    detail::disk_tree tree_;
};

} // namespace

error read_container(source &src, reader_events &events) { return read_container(src, events, {}); }

namespace {

error read_names_as(source &src, reader_events &events, const read_options &options, name_use use)
{
    u8 block[header_block_size];
    if (error err = detail::read_exact(src, block, sizeof block))
        return err;
    if (error err = events.header(block))
        return err;
    detail::archive_head head;
    if (error err = detail::read_archive_head(src, head))
        return err;
    if (error err = events.archive(head.num_nodes - 1))
        return err;
    detail::buffer nodes;
    detail::buffer strings;
    if (error err = detail::read_tables(src, head, nodes, strings))
        return err;
    stream_walk walk(src, events, options);
    if (error err = walk.reserve(head.num_nodes - 1, strings.p))
        return err;
    error err = detail::walk_nodes(head, nodes.p, strings.p, walk, use);
    // What was read ahead of a fault comes before it.
    if (error earlier = walk.drain())
        return earlier;
    return err;
}

} // namespace

error read_container(source &src, reader_events &events, const read_options &options)
{
    return read_names_as(src, events, options, name_use::on_disk);
}

namespace detail {

error read_through(source &src, const read_options &options, name_use use)
{
    // Every event as it is by default: nothing written, every member checked.
    reader_events events;
    return read_names_as(src, events, options, use);
}

} // namespace detail

} // namespace bundle
