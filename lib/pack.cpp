#include "output.h"
#include "payload.h"
#include "threads.h"
#include "walk.h"

#include <bundle/error.h>
#include <bundle/lz77.h>
#include <bundle/pack.h>

#include <nettle/md5.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <utility>

namespace bundle {

// ---- What may be packed ----

entry_refusal name_refusal(std::string_view name, int depth)
{
    if (!plain_name(name))
        return entry_refusal::unsafe_name;
    if (is_header_file(name, depth))
        return entry_refusal::header_file;
    return entry_refusal::none;
}

entry_refusal entry_refusal_for(std::string_view name, int depth, bool is_dir, u64 size)
{
    if (const entry_refusal why = name_refusal(name, depth); why != entry_refusal::none)
        return why;
    // unwrap-bundle holds at most this many directories open.
    if (is_dir && depth > max_open_dirs)
        return entry_refusal::too_deep;
    if (!is_dir && size > max_file_size)
        return entry_refusal::too_large;
    return entry_refusal::none;
}

entry_refusal path_refusal(std::string_view path, bool is_dir, u64 size)
{
    for (int depth = 1;; depth++) {
        const size_t slash = path.find('/');
        const bool last = slash == std::string_view::npos;
        const entry_refusal why =
            entry_refusal_for(path.substr(0, slash), depth, last ? is_dir : true, last ? size : 0);
        if (why != entry_refusal::none || last)
            return why;
        path.remove_prefix(slash + 1);
    }
}

error refusal_fault(entry_refusal why, const std::string &shown)
{
    switch (why) {
    case entry_refusal::none: break;
    case entry_refusal::unsafe_name: return fault(error_kind::format, "Unsafe name %s", shown.c_str());
    case entry_refusal::header_file: return detail::header_file_fault();
    case entry_refusal::too_deep:
        return fault(error_kind::format, "Too many nested directories %s", shown.c_str());
    case entry_refusal::too_large:
        return fault(error_kind::format, "File too large for the format: %s", shown.c_str());
    }
    return {};
}

void sort_names(std::vector<std::string> &names) { std::sort(names.begin(), names.end(), name_order{}); }

// ---- The plan ----

pack_plan::pack_plan(std::string display_root) : root_(std::move(display_root))
{
    added root;
    root.node.is_dir = true;
    added_.push_back(std::move(root));
}

std::string pack_plan::added_path(u32 index) const
{
    std::vector<u32> chain;
    for (u32 i = index; i != 0; i = added_[i].node.parent)
        chain.push_back(i);
    std::string path = root_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += added_[*it].node.name;
    }
    return path;
}

u32 pack_plan::add(u32 parent, std::string_view name, bool is_dir, u64 size, error &err)
{
    added &dir = added_[parent];
    const auto found = dir.children.find(name);
    if (found != dir.children.end()) {
        const pack_node &there = added_[found->second].node;
        if (is_dir && there.is_dir)
            return found->second;
        err = fault(error_kind::usage, "%s is already in the tree", added_path(found->second).c_str());
        return no_entry;
    }
    const u32 index = u32(added_.size());
    added entry;
    entry.node.name = std::string(name);
    entry.node.is_dir = is_dir;
    entry.node.parent = parent;
    entry.node.depth = dir.node.depth + 1;
    entry.node.size = size;
    added_.push_back(std::move(entry));
    const auto refuse = [&](error e) {
        added_.pop_back();
        err = std::move(e);
        return no_entry;
    };
    if (const entry_refusal why = entry_refusal_for(name, added_[index].node.depth, is_dir, size);
        why != entry_refusal::none)
        return refuse(refusal_fault(why, added_path(index)));
    added_[parent].children.emplace(std::string(name), index);
    return index;
}

u32 pack_plan::add_dir(u32 parent, std::string_view name, error &err)
{
    return add(parent, name, true, 0, err);
}

u32 pack_plan::add_file(u32 parent, std::string_view name, u64 size, error &err)
{
    return add(parent, name, false, size, err);
}

// A path refused part of the way takes back the directories it added on
// the way, so that a caller who goes on after the fault packs no directory
// it never asked for.
void pack_plan::drop_from(size_t count)
{
    while (added_.size() > count) {
        const pack_node &node = added_.back().node;
        added_[node.parent].children.erase(node.name);
        added_.pop_back();
    }
}

error pack_plan::add_dir(std::string_view path)
{
    const size_t count = added_.size();
    error err;
    u32 at = 0;
    for (;;) {
        const size_t slash = path.find('/');
        at = add_dir(at, path.substr(0, slash), err);
        if (at == no_entry)
            drop_from(count);
        if (at == no_entry || slash == std::string_view::npos)
            return err;
        path.remove_prefix(slash + 1);
    }
}

error pack_plan::add_file(std::string_view path, u64 size)
{
    const size_t count = added_.size();
    error err;
    const size_t slash = path.rfind('/');
    u32 at = 0;
    if (slash != std::string_view::npos) {
        if (error e = add_dir(path.substr(0, slash)))
            return e;
        // The directories are there now: walked again to find the last.
        std::string_view dirs = path.substr(0, slash);
        for (;;) {
            const size_t s = dirs.find('/');
            at = added_[at].children.find(dirs.substr(0, s))->second;
            if (s == std::string_view::npos)
                break;
            dirs.remove_prefix(s + 1);
        }
        path.remove_prefix(slash + 1);
    }
    if (add_file(at, path, size, err) == no_entry)
        drop_from(count);
    return err;
}

error pack_plan::finish()
{
    nodes_.clear();
    strings_.assign(1, '\0'); // the root's empty name
    max_depth_ = 0;
    std::map<std::string_view, u16, std::less<>> offsets;
    // Preorder, children in the bytes' order: a stack of the directories
    // open and where each stands among its children.
    struct level {
        const added *dir;
        std::map<std::string, u32, name_order>::const_iterator next;
        u32 index; // in nodes_
    };
    std::vector<level> stack;
    nodes_.push_back(added_[0].node);
    stack.push_back({added_.data(), added_[0].children.begin(), 0});
    std::vector<u32> order_of(added_.size(), 0);
    while (!stack.empty()) {
        level &top = stack.back();
        if (top.next == top.dir->children.end()) {
            nodes_[top.index].end = u32(nodes_.size());
            stack.pop_back();
            continue;
        }
        const u32 from = top.next->second;
        ++top.next;
        const u32 index = u32(nodes_.size());
        order_of[from] = index;
        pack_node node = added_[from].node;
        node.parent = top.index;
        // Identical names share one string; a new one must start where a
        // 16-bit offset reaches.
        const auto found = offsets.find(node.name);
        if (found != offsets.end()) {
            node.name_offset = found->second;
        } else {
            if (strings_.size() >= name_offset_limit)
                return fault(error_kind::format, "Too many names for the string table at %s",
                             added_path(from).c_str());
            node.name_offset = u16(strings_.size());
            strings_.append(node.name).push_back('\0');
            offsets.emplace(added_[from].node.name, node.name_offset);
        }
        max_depth_ = std::max(max_depth_, node.depth - (node.is_dir ? 0 : 1));
        nodes_.push_back(std::move(node));
        if (added_[from].node.is_dir)
            stack.push_back({&added_[from], added_[from].children.begin(), index});
    }
    return {};
}

std::string pack_plan::display_path(u32 index) const
{
    std::vector<u32> chain;
    for (u32 i = index; i != 0; i = nodes_[i].parent)
        chain.push_back(i);
    std::string path = root_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += nodes_[*it].name;
    }
    return path;
}

// ---- Packing ----

namespace {

using detail::direct_size;
using detail::output;

// Every archive offset and member length is a 32-bit field.
constexpr u64 max_archive_offset = 0xFFFFFFFF;

// The one rule of what a file's payload is. A stored payload that began with
// the tag word would be read back as a stream: such a file is always
// compressed, with no limit, so the encoder never gives up. Otherwise it is
// compressed, when it may be, only if the whole payload comes out strictly
// shorter than the file; a file no longer than the tag and the word after it
// never can.
struct payload_rule {
    bool tagged = false;
    bool may_compress = false;
    size_t limit = 0; // the stream must stay below this
};

// A repack compresses a member that was compressed whatever it comes to:
// always, as for a tagged file.
payload_rule rule_for(const u8 *data, size_t n, bool store, bool always = false)
{
    payload_rule r;
    r.tagged = always || (n >= lz77_tag_size && be32(data) == lz77_tag);
    r.may_compress = r.tagged || (!store && n > lz77_payload_head);
    r.limit = r.tagged ? SIZE_MAX : n - std::min(n, lz77_payload_head);
    return r;
}

// The LZ77 payload, put in pieces: the tag word, the expanded length, the
// stream. True when it is kept; else what was put is to be dropped.
bool compress_payload(const u8 *data, size_t n, bool store, const lz77_put &put, const lz77_options &options,
                      bool always = false)
{
    const payload_rule r = rule_for(data, n, store, always);
    if (!r.may_compress)
        return false;
    u8 head[lz77_payload_head];
    wbe32(head, lz77_tag);
    wbe32(head + lz77_tag_size, u32(n)); // never read back: the expanded length
    put(head, sizeof head);
    size_t stream = 0;
    const lz77_put counted = [&](const u8 *p, size_t k) {
        put(p, k);
        stream += k;
    };
    return compress_lz77(data, n, r.limit, counted, options) && (r.tagged || stream < r.limit);
}

// The most a member can add to the archive: the gap, the wrapper, the tag and
// the word, and a stream of 9 bits a byte, rounded up.
u64 stream_most(u64 n) { return lz77_payload_head + n + (n + 7) / 8; }
u64 most_added(u64 n) { return member_alignment + imd5_wrapper_size + stream_most(n); }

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

void fill_prepared(prepared &t, bool store)
{
    const lz77_put put = [&](const u8 *p, size_t k) { t.payload.insert(t.payload.end(), p, p + k); };
    lz77_options options;
    options.threads = 1;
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
    ~packer() { stop_threads(); }

    error run(const u8 *header);

  private:
    error pack_member(u32 index);
    error place_prepared(const prepared &t);
    error begin_member(u64 start, u64 &payload_at);
    error finish_member(u32 index, u64 start, u64 payload_at, const u8 (&digest)[MD5_DIGEST_SIZE]);
    error write_tables(u64 data_offset);
    void look_ahead();
    void start_threads();
    void stop_threads();
    void prepare(prepared &t);
#if BUNDLE_THREADS
    bool have_threads() const { return !threads_.empty(); }
#else
    static bool have_threads() { return false; }
#endif

    const pack_plan &plan_;
    pack_input &in_;
    output out_;
    const pack_options &options_;
    std::vector<placed> placed_;
    // The calling thread's buffer for the files it loads itself.
    std::unique_ptr<u8[]> buffer_;
    size_t buffer_size_ = 0;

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
    std::vector<std::thread> threads_;
    bool quit_ = false;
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
        return fault(error_kind::format, "Archive too large for the format at %s",
                     plan_.display_path(index).c_str());
    const u64 payload_size = out_.end() - payload_at;
    u8 wrapper[imd5_wrapper_size] = {};
    wbe32(wrapper + offsetof(imd5_header_t, imd5_tag), imd5_tag);
    wbe32(wrapper + offsetof(imd5_header_t, size), u32(payload_size));
    std::memcpy(wrapper + offsetof(imd5_header_t, md5), digest, MD5_DIGEST_SIZE);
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
        return fault(error_kind::format, "Archive too large for the format at %s",
                     plan_.display_path(index).c_str());

    u64 payload_at = 0;
    if (error err = begin_member(start, payload_at))
        return err;
    md5_ctx ctx;
    md5_init(&ctx);
    error put_fault;
    const lz77_put put = [&](const u8 *p, size_t k) {
        md5_update(&ctx, k, p);
        if (!put_fault)
            put_fault = out_.append(p, k);
    };
    bool compressed = false;
    try {
        compressed = compress_payload(data, n, options_.store, put, lz77_options{});
    } catch (const std::bad_alloc &) {
        return fault(error_kind::memory, "Out of memory");
    }
    if (put_fault)
        return put_fault;
    if (!compressed) {
        if (error err = out_.cut_back(payload_at))
            return err;
        md5_init(&ctx);
        if (n >= direct_size) {
            if (error err = out_.append_lasting(data, n))
                return err;
            md5_update(&ctx, n, data);
        } else {
            md5_update(&ctx, n, data);
            if (error err = out_.append(data, n))
                return err;
        }
    }
    u8 digest[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof digest, digest);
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
            fill_prepared(t, options_.store);
    } catch (const std::bad_alloc &) {
        t.fault = fault(error_kind::memory, "Out of memory");
    }
}

#if BUNDLE_THREADS
void packer::start_threads()
{
    const unsigned want = std::min(options_.threads_ahead, 64U);
    try {
        while (threads_.size() < want)
            threads_.emplace_back([this] {
                if (options_.thread_start != nullptr)
                    options_.thread_start();
                std::unique_lock lock(lock_);
                for (;;) {
                    work_.wait(lock, [&] { return quit_ || !queue_.empty(); });
                    if (quit_)
                        return;
                    prepared *t = queue_.front();
                    queue_.pop_front();
                    lock.unlock();
                    prepare(*t);
                    lock.lock();
                    t->done = true;
                    finished_.notify_all();
                }
            });
    } catch (const std::system_error &) {
        // Fewer threads, or none: the calling thread does what they do not.
    } catch (const std::bad_alloc &) {
    }
}

void packer::stop_threads()
{
    {
        const std::lock_guard guard(lock_);
        quit_ = true;
    }
    work_.notify_all();
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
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
            auto t = std::make_unique<prepared>();
            t->index = next_;
            t->n = size_t(node.size);
            // Taken here, so that the memory comes back to this thread's heap
            // and is used again, and the stream never has to grow.
            t->data.reset(new u8[std::max<size_t>(t->n, 1)]);
            t->payload.reserve(size_t(stream_most(node.size)));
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

error packer::write_tables(u64 data_offset)
{
    const std::vector<pack_node> &nodes = plan_.nodes();
    const size_t n = nodes.size();
    std::vector<u8> tables;
    try {
        tables.assign(size_t(data_offset), 0);
    } catch (const std::bad_alloc &) {
        return fault(error_kind::memory, "Out of memory");
    }
    const u32 header_size = u32(sizeof(U8_node) * n + plan_.strings().size());
    wbe32(tables.data() + offsetof(U8_archive_header, tag), u8_tag);
    wbe32(tables.data() + offsetof(U8_archive_header, rootnode_offset), rootnode_offset);
    wbe32(tables.data() + offsetof(U8_archive_header, header_size), header_size);
    wbe32(tables.data() + offsetof(U8_archive_header, data_offset), u32(data_offset));
    for (size_t i = 0; i < n; i++) {
        const pack_node &node = nodes[i];
        u8 *p = tables.data() + rootnode_offset + sizeof(U8_node) * i;
        wbe16(p + offsetof(U8_node, type), node.is_dir ? type_directory : type_file);
        wbe16(p + offsetof(U8_node, name_offset), node.name_offset);
        // A directory's data offset, which no reader needs, names its parent.
        wbe32(p + offsetof(U8_node, data_offset), node.is_dir ? node.parent : placed_[i].data_offset);
        wbe32(p + offsetof(U8_node, size), node.is_dir ? node.end : placed_[i].size);
    }
    std::memcpy(tables.data() + rootnode_offset + sizeof(U8_node) * n, plan_.strings().data(),
                plan_.strings().size());
    return out_.patch(header_block_size, tables.data(), tables.size());
}

error packer::run(const u8 *header)
{
    const std::vector<pack_node> &nodes = plan_.nodes();
    const u64 tables_end = rootnode_offset + u64(sizeof(U8_node)) * nodes.size() + plan_.strings().size();
    const u64 data_offset = (tables_end + member_alignment - 1) / member_alignment * member_alignment;
    if (data_offset > max_archive_offset)
        return fault(error_kind::format, "Archive too large for the format at %s",
                     plan_.display_path(0).c_str());
    if (error err = out_.reserve())
        return err;
    if (error err = out_.append(header, header_block_size))
        return err;
    // The archive's tables, once the members are placed.
    if (error err = out_.append_zeros(data_offset))
        return err;
    if (error err = out_.flush())
        return err;
    stopped_ = options_.threads_ahead == 0;

    plan_cursor cursor(plan_, in_);
    try {
        for (u32 i = 1; i < nodes.size(); i++) {
            const pack_node &node = nodes[i];
            if (error err = cursor.arrive(i))
                return err;
            if (!node.is_dir) {
                look_ahead();
                if (!on_hand_.empty() && on_hand_.front()->index == i) {
                    const std::unique_ptr<prepared> t = std::move(on_hand_.front());
                    on_hand_.pop_front();
                    bytes_ -= on_hand_cost(nodes[t->index].size);
#if BUNDLE_THREADS
                    {
                        std::unique_lock lock(lock_);
                        finished_.wait(lock, [&] { return t->done; });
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

namespace detail {

bool member_payload(const u8 *data, size_t n, payload_choice choice, std::vector<u8> &out)
{
    out.clear();
    const lz77_put put = [&](const u8 *p, size_t k) { out.insert(out.end(), p, p + k); };
    const bool compressed = compress_payload(data, n, choice == payload_choice::store, put, lz77_options{},
                                             choice == payload_choice::compress);
    if (!compressed)
        out.assign(data, data + n);
    return compressed;
}

} // namespace detail

error plan_cursor::arrive(u32 index)
{
    const pack_node &node = plan_.nodes()[index];
    if (!node.is_dir)
        return {};
    if (error err = in_.enter_dir(plan_, index))
        return err;
    depth_++;
    dir_end_[depth_] = node.end;
    dir_index_[depth_] = index;
    return {};
}

error plan_cursor::pass(u32 index)
{
    while (depth_ > 0 && dir_end_[depth_] == index + 1) {
        if (error err = in_.leave_dir(plan_, dir_index_[depth_]))
            return err;
        depth_--;
    }
    return {};
}

u64 pack_size_most(const pack_plan &plan)
{
    const u64 tables_end =
        rootnode_offset + u64(sizeof(U8_node)) * plan.nodes().size() + plan.strings().size();
    u64 most = header_block_size + (tables_end + member_alignment - 1) / member_alignment * member_alignment;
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
