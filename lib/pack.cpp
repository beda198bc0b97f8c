// The packer: a finished plan's files, loaded, compressed and hashed (the
// small ones ahead, on threads of its own), placed in node order behind the
// header block and room for the tables, which are written last.
#include "lz77_encode.h"
#include "threads.h"
#include "write.h"

#include <bundle/error.h>
#include <bundle/lz77.h>
#include <bundle/pack.h>
#include <bundle/threads.h>

#include <nettle/md5.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <utility>

namespace bundle {

namespace {

using detail::archive_too_large;
using detail::compress_payload;
using detail::output;
using detail::rule_for;
using detail::stream_most;

// The most a member can add to the archive: the gap, the wrapper and the
// largest payload.
u64 most_added(u64 n) { return member_alignment + imd5_wrapper_size + stream_most(n); }

// Where the members start: after the tables, aligned as the members are.
u64 packed_data_offset(const pack_plan &plan)
{
    return detail::align_up(detail::tables_end(plan.nodes().size(), plan.strings().size()), member_alignment);
}

// Where each member landed, for the tables.
struct placed {
    u32 data_offset = 0;
    u32 size = 0;
};

// A file's payload and digest, made by whichever thread prepared it.
struct prepared {
    u32 index = 0;
    size_t n = 0;
    std::unique_ptr<u8[]> data;
    std::vector<u8> payload; // the compressed payload, when kept
    bool compressed = false;
    u8 digest[MD5_DIGEST_SIZE] = {};
    bool later = false; // the input could not load it ahead
    error fault;        // the fault it met, to be returned in turn
    bool done = false;
};

// given_up: the packing stops, and what is prepared will not be placed.
void fill_prepared(prepared &t, bool store, const std::atomic<bool> &given_up)
{
    const lz77_put put = [&](const u8 *p, size_t k) { t.payload.insert(t.payload.end(), p, p + k); };
    lz77_options options;
    options.threads = 1;
    options.stop = [&given_up] { return given_up.load(); };
    t.compressed = compress_payload(t.data.get(), t.n, store, put, options);
    md5_ctx ctx;
    md5_init(&ctx);
    if (t.compressed)
        md5_update(&ctx, t.payload.size(), t.payload.data());
    else
        md5_update(&ctx, t.n, t.data.get());
    md5_digest(&ctx, MD5_DIGEST_SIZE, t.digest);
}

// Files of up to prepare_most bytes are loaded, compressed or not and hashed
// by the threads ahead of the calling one, which places them in node order:
// many small files cost their opening, reading and the encoder's test more
// than their bytes, and MD5 of one file runs on one core. A thread's encoder
// runs in that thread alone, with one block's memory. At most prepare_budget
// bytes are on hand at once, for the files and room for their payloads, and
// a larger file waits, with the work after it, until the calling thread
// comes to it, so memory stays within the largest file and 64 MiB. A fault a
// thread meets is returned once the calling thread comes to that file, which
// it always does unless an earlier fault ends the packing first.
constexpr size_t prepare_most = size_t{4} << 20;
constexpr u64 prepare_budget = u64{32} << 20;
constexpr size_t prepare_ahead = 512; // files on hand at once
// A file on hand holds its bytes and room for its payload.
u64 on_hand_cost(u64 n) { return n + stream_most(n); }

class packer {
  public:
    packer(const pack_plan &plan, pack_input &in, container_sink &sink, const pack_options &options)
        : plan_(plan), in_(in), out_(sink), options_(options), placed_(plan.nodes().size())
    {
    }
    packer(const packer &) = delete;
    packer &operator=(const packer &) = delete;
    ~packer()
    {
        stop_threads();
        if (room_kept_)
            detail::lz77_let_go_of_room();
    }

    error run(const u8 *header);

  private:
    error pack_member(u32 index);
    error place_prepared(const prepared &t);
    error begin_member(u64 start, u64 &payload_at);
    error finish_member(u32 index, u64 start, u64 payload_at, const u8 (&digest)[MD5_DIGEST_SIZE]);
    error write_tables(u64 data_offset);
    void look_ahead();
    bool keep_room_for_largest();
    void start_threads();
    void stop_threads();
    void prepare(prepared &t);
#if BUNDLE_THREADS
    bool have_threads() const { return threads_.size() > 0; }
#else
    static bool have_threads() { return false; }
#endif

    const pack_plan &plan_;
    pack_input &in_;
    output out_;
    const pack_options &options_;
    std::vector<placed> placed_;
    // The packing stops: the threads ahead give up the files they are on.
    std::atomic<bool> given_up_{false};
    // The calling thread's buffer for the files it loads itself.
    std::unique_ptr<u8[]> buffer_;
    size_t buffer_size_ = 0;
    bool room_kept_ = false; // the encoder's, for the largest file

    // The work ahead.
    u32 next_ = 1; // the node to look at next
    bool stopped_ = false;
    std::deque<std::unique_ptr<prepared>> on_hand_;
    u64 bytes_ = 0;    // the files on hand, as the plan holds them
    u64 most_end_ = 0; // the archive's end once they are all placed, at most
#if BUNDLE_THREADS
    std::mutex lock_;
    std::condition_variable work_;
    std::condition_variable finished_;
    std::deque<prepared *> queue_;
    bool quit_ = false;
    thread_group threads_{options_.thread_start};
#endif
};

error packer::begin_member(u64 start, u64 &payload_at)
{
    if (error err = out_.append_zeros(start - out_.archive_end()))
        return err;
    // Room for the wrapper, written once the payload is in place.
    if (error err = out_.append_zeros(imd5_wrapper_size))
        return err;
    payload_at = out_.end();
    return {};
}

error packer::finish_member(u32 index, u64 start, u64 payload_at, const u8 (&digest)[MD5_DIGEST_SIZE])
{
    if (out_.archive_end() > max_archive_offset)
        return archive_too_large(plan_.display_path(index));
    const u64 payload_size = out_.end() - payload_at;
    u8 wrapper[imd5_wrapper_size] = {};
    detail::put_wrapper(wrapper, payload_size, digest);
    if (error err = out_.patch(payload_at - imd5_wrapper_size, wrapper, sizeof wrapper))
        return err;
    placed_[index].data_offset = u32(start);
    placed_[index].size = u32(imd5_wrapper_size + payload_size);
    return {};
}

error packer::pack_member(u32 index)
{
    const pack_node &node = plan_.nodes()[index];
    const size_t n = size_t(node.size);
    const u64 start = out_.aligned_archive_end();
    // The sink may still be writing the last file's bytes from the buffer.
    if (error err = out_.sync())
        return err;
    if (buffer_ == nullptr || buffer_size_ < n) {
        try {
            buffer_.reset();
            buffer_.reset(new u8[std::max<size_t>(n, 1)]);
        } catch (const std::bad_alloc &) {
            return fault(error_kind::memory, "Out of memory");
        }
        buffer_size_ = std::max<size_t>(n, 1);
    }
    bool later = false;
    if (error err = in_.load(plan_, index, buffer_.get(), n, false, later))
        return err;
    const u8 *data = buffer_.get();
    // A payload that cannot be compressed is as long as the file: one that
    // cannot fit is refused before any of it is written.
    if (!rule_for(data, n, options_.store).may_compress && start + imd5_wrapper_size + n > max_archive_offset)
        return archive_too_large(plan_.display_path(index));

    u64 payload_at = 0;
    if (error err = begin_member(start, payload_at))
        return err;
    u8 digest[MD5_DIGEST_SIZE];
    if (error err = detail::append_payload(
            out_, data, n, options_.store ? detail::payload_choice::store : detail::payload_choice::smaller,
            lz77_options{.threads = options_.encoder_threads, .thread_start = options_.thread_start}, digest,
            options_.stop))
        return err;
    return finish_member(index, start, payload_at, digest);
}

// A file prepared ahead, placed as pack_member would have placed it.
error packer::place_prepared(const prepared &t)
{
    const u64 start = out_.aligned_archive_end();
    u64 payload_at = 0;
    if (error err = begin_member(start, payload_at))
        return err;
    if (error err =
            t.compressed ? out_.append(t.payload.data(), t.payload.size()) : out_.append(t.data.get(), t.n))
        return err;
    return finish_member(t.index, start, payload_at, t.digest);
}

void packer::prepare(prepared &t)
{
    try {
        if (t.fault = in_.load(plan_, t.index, t.data.get(), t.n, true, t.later); !t.fault && !t.later)
            fill_prepared(t, options_.store, given_up_);
    } catch (const std::bad_alloc &) {
        // What a thread ahead cannot have is the calling thread's to do, in
        // the memory it took for itself first.
        t.fault = {};
        t.later = true;
    }
}

#if BUNDLE_THREADS
void packer::start_threads()
{
    const detail::margin room; // their stacks leave it
    if (!room)
        return;
    const unsigned want = std::min(options_.threads_ahead, 64U);
    // Fewer threads, or none: the calling thread does what they do not.
    threads_.start(want - std::min<size_t>(want, threads_.size()), [this, want](size_t /*k*/) {
        // A thread takes its share of the files waiting, up to batch_most at
        // a time, so that many threads on small files seldom meet at the lock.
        constexpr size_t batch_most = 16;
        prepared *batch[batch_most];
        // Its encoder's memory, as the files on hand, only beside the
        // margin: the calling thread's next small need (a file it packs
        // itself) is then never what this thread took.
        detail::lz77_take_memory_beside_margin();
        std::unique_lock lock(lock_);
        for (;;) {
            work_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            if (quit_)
                return;
            const size_t take = std::clamp<size_t>(queue_.size() / (2 * size_t{want}), 1, batch_most);
            for (size_t k = 0; k < take; k++) {
                batch[k] = queue_.front();
                queue_.pop_front();
            }
            lock.unlock();
            for (size_t k = 0; k < take; k++) {
                prepare(*batch[k]);
                lock.lock();
                batch[k]->done = true;
                finished_.notify_all();
                lock.unlock();
            }
            lock.lock();
        }
    });
}

void packer::stop_threads()
{
    given_up_ = true;
    {
        const std::lock_guard guard(lock_);
        quit_ = true;
    }
    work_.notify_all();
    threads_.join();
}
#else
void packer::start_threads() {}
void packer::stop_threads() {}
#endif

// Hands out the files ahead of the calling thread, in node order, while they
// fit the budget; stops at one too large, which waits for the calling thread.
// The window is topped up once it has fallen to half its files, and the
// threads are woken once for all that were added: woken for every file, as
// the calling thread places them one by one, they cost more in wake-ups than
// small files take to prepare.
void packer::look_ahead()
{
    const std::vector<pack_node> &nodes = plan_.nodes();
    if (stopped_ || on_hand_.size() > prepare_ahead / 2)
        return;
    size_t added = 0;
    while (!stopped_ && next_ < nodes.size() && on_hand_.size() < prepare_ahead) {
        const pack_node &node = nodes[next_];
        if (!node.is_dir) {
            if (node.size > prepare_most || bytes_ + on_hand_cost(node.size) > prepare_budget)
                break; // until the calling thread comes to it, or has placed more
            // Files are prepared only while all of them surely fit, so that
            // none can meet a fault that depends on where it lands.
            const u64 most = std::max(most_end_, out_.archive_end()) + most_added(node.size);
            if (!have_threads())
                start_threads();
            if (most > max_archive_offset || !have_threads()) {
                stopped_ = true;
                break;
            }
            // Taken here, so that the memory comes back to this thread's heap
            // and is used again, and the stream never has to grow; only
            // beside the margin, and what cannot be had waits for this
            // thread, as a file too large does.
            std::unique_ptr<prepared> t;
            try {
                const detail::margin room;
                if (room) {
                    t = std::make_unique<prepared>();
                    t->index = next_;
                    t->n = size_t(node.size);
                    t->data.reset(new u8[std::max<size_t>(t->n, 1)]);
                    t->payload.reserve(size_t(stream_most(node.size)));
                }
            } catch (const std::bad_alloc &) {
                t.reset();
            }
            if (t == nullptr)
                break;
            bytes_ += on_hand_cost(node.size);
            most_end_ = most;
            on_hand_.push_back(std::move(t));
            added++;
        }
        next_++;
    }
#if BUNDLE_THREADS
    if (added == 0)
        return;
    {
        const std::lock_guard guard(lock_);
        for (auto it = on_hand_.end() - std::ptrdiff_t(added); it != on_hand_.end(); ++it)
            queue_.push_back(it->get());
    }
    if (added == 1)
        work_.notify_one();
    else
        work_.notify_all();
#endif
}

// Before any thread ahead takes memory, this thread's for the largest file,
// as it would have once it came to it packing alone: its buffer and the
// encoder's kept memory. False, and no threads ahead, where it cannot be
// had: one thread then meets what it meets, as it would have.
bool packer::keep_room_for_largest()
{
    u64 largest = 0;
    for (const pack_node &node : plan_.nodes())
        if (!node.is_dir)
            largest = std::max(largest, node.size);
    try {
        if (buffer_size_ < largest) {
            buffer_.reset();
            buffer_size_ = 0;
            buffer_.reset(new u8[size_t(largest)]);
            buffer_size_ = size_t(largest);
        }
        room_kept_ = true;
        detail::lz77_keep_room_for(size_t(largest), lz77_options{.threads = options_.encoder_threads});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

error packer::write_tables(u64 data_offset)
{
    const std::vector<pack_node> &nodes = plan_.nodes();
    const std::string &strings = plan_.strings();
    detail::tables tables;
    if (error err = tables.make(nodes.size(), reinterpret_cast<const u8 *>(strings.data()), strings.size(),
                                data_offset))
        return err;
    U8_archive_header header{};
    wbe32(header.tag, u8_tag);
    wbe32(header.rootnode_offset, rootnode_offset);
    wbe32(header.header_size, u32(detail::tables_size(nodes.size(), strings.size())));
    wbe32(header.data_offset, u32(data_offset));
    tables.put_header(header);
    for (size_t i = 0; i < nodes.size(); i++) {
        const pack_node &node = nodes[i];
        // A directory's data offset, which no reader needs, names its parent.
        tables.put_node(i, node.is_dir ? detail::make_node(true, node.name_offset, node.parent, node.end)
                                       : detail::make_node(false, node.name_offset, placed_[i].data_offset,
                                                           placed_[i].size));
    }
    return out_.patch(archive_start, tables.bytes().data(), tables.bytes().size());
}

error packer::run(const u8 *header)
{
    const std::vector<pack_node> &nodes = plan_.nodes();
    const u64 data_offset = packed_data_offset(plan_);
    if (data_offset > max_archive_offset)
        return archive_too_large(plan_.display_path(0));
    if (error err = out_.reserve())
        return err;
    if (error err = out_.append(header, header_block_size))
        return err;
    // The archive's tables, once the members are placed.
    if (error err = out_.append_zeros(data_offset))
        return err;
    if (error err = out_.flush())
        return err;
    stopped_ = options_.threads_ahead == 0 || !keep_room_for_largest();

    plan_cursor cursor(plan_, in_);
    try {
        for (u32 i = 1; i < nodes.size(); i++) {
            const pack_node &node = nodes[i];
            if (error err = cursor.arrive(i))
                return err;
            if (!node.is_dir) {
                // The caller's stop, once for every file in turn: one
                // prepared ahead is placed with no other ask.
                if (options_.stop)
                    if (error err = options_.stop()) {
                        stop_threads();
                        return err;
                    }
                look_ahead();
                if (!on_hand_.empty() && on_hand_.front()->index == i) {
                    const std::unique_ptr<prepared> t = std::move(on_hand_.front());
                    on_hand_.pop_front();
                    bytes_ -= on_hand_cost(nodes[t->index].size);
#if BUNDLE_THREADS
                    {
                        // The caller's stop is asked meanwhile: a file of up
                        // to prepare_most takes a thread ahead some 100 ms.
                        std::unique_lock lock(lock_);
                        while (
                            !finished_.wait_for(lock, std::chrono::milliseconds(5), [&] { return t->done; }))
                            if (options_.stop) {
                                lock.unlock();
                                error err = options_.stop();
                                // The thread ahead lets go of t first.
                                if (err) {
                                    stop_threads();
                                    return err;
                                }
                                lock.lock();
                            }
                    }
#endif
                    if (t->fault)
                        return t->fault;
                    if (error err = t->later ? pack_member(i) : place_prepared(*t))
                        return err;
                } else {
                    if (error err = pack_member(i))
                        return err;
                    if (!stopped_ && next_ == i)
                        next_++;
                }
            }
            if (node.is_dir && !stopped_ && next_ == i)
                next_++;
            if (error err = cursor.pass(i))
                return err;
        }
    } catch (const std::bad_alloc &) {
        return fault(error_kind::memory, "Out of memory");
    }
    if (error err = out_.sync())
        return err;
    if (error err = write_tables(data_offset))
        return err;
    return out_.flush();
}

} // namespace

u64 pack_size_most(const pack_plan &plan)
{
    u64 most = archive_start + packed_data_offset(plan);
    for (const pack_node &node : plan.nodes())
        if (!node.is_dir)
            most += most_added(node.size);
    return most;
}

error pack(const pack_plan &plan, const u8 *header, pack_input &in, container_sink &out,
           const pack_options &options)
{
    packer p(plan, in, out, options);
    return p.run(header);
}

} // namespace bundle
