#include "threads.h"
#include "walk.h"

#include <bundle/archive.h>
#include <bundle/error.h>
#include <bundle/lz77.h>

#include <nettle/md5.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace bundle {

result<size_t> memory_random_source::read_at(u64 offset, u8 *dst, size_t n)
{
    if (offset >= size_)
        return size_t{0};
    const size_t k = std::min<u64>(n, size_ - offset);
    std::memcpy(dst, data_ + offset, k);
    return k;
}

#if BUNDLE_THREADS
struct BUNDLE_LOCAL stdio_random_source::turns {
    std::mutex lock;
};
#else
struct stdio_random_source::turns {};
#endif

namespace {

// Seeks where long may be too narrow for the offset.
bool seek_to(std::FILE *fp, u64 offset)
{
#ifdef _WIN32
    return _fseeki64(fp, static_cast<long long>(offset), SEEK_SET) == 0;
#else
    if (offset > u64(std::numeric_limits<long>::max()))
        return false;
    return std::fseek(fp, long(offset), SEEK_SET) == 0;
#endif
}

error read_fault(const std::string &name)
{
    const int code = errno;
    error err = fault(error_kind::read, "Cannot read %s: %s", name.c_str(), std::strerror(code));
    err.code = code;
    return err;
}

} // namespace

stdio_random_source::stdio_random_source(std::FILE *fp, std::string name, u64 size)
    : fp_(fp), name_(std::move(name)), size_(size), turns_(std::make_unique<turns>())
{
}

result<std::unique_ptr<stdio_random_source>> stdio_random_source::open(std::FILE *fp, std::string name)
{
    if (std::fseek(fp, 0, SEEK_END) != 0)
        return read_fault(name);
#ifdef _WIN32
    const long long end = _ftelli64(fp);
#else
    const long end = std::ftell(fp);
#endif
    if (end < 0)
        return read_fault(name);
    return std::unique_ptr<stdio_random_source>(new stdio_random_source(fp, std::move(name), u64(end)));
}

stdio_random_source::~stdio_random_source() = default;

result<size_t> stdio_random_source::read_at(u64 offset, u8 *dst, size_t n)
{
#if BUNDLE_THREADS
    const std::lock_guard guard(turns_->lock);
#endif
    if (offset >= size_)
        return size_t{0};
    if (!seek_to(fp_, offset))
        return read_fault(name_);
    const size_t k = std::fread(dst, 1, size_t(std::min<u64>(n, size_ - offset)), fp_);
    if (k < n && std::ferror(fp_) != 0)
        return read_fault(name_);
    return k;
}

result<size_t> sequential_source::read(u8 *dst, size_t n)
{
    size_t have = 0;
    while (have < n) {
        if (from_ < to_) {
            const size_t k = std::min(n - have, to_ - from_);
            std::memcpy(dst + have, buffer_.data() + from_, k);
            from_ += k;
            have += k;
            continue;
        }
        const u64 left = end_ - std::min(end_, at_);
        if (left == 0)
            break;
        if (n - have >= buffer_size_) {
            result<size_t> got = src_.read_at(at_, dst + have, size_t(std::min<u64>(n - have, left)));
            if (!got)
                return std::move(got).fault();
            if (*got == 0)
                break;
            at_ += *got;
            have += *got;
            continue;
        }
        if (buffer_.empty()) {
            try {
                buffer_.resize(size_t(std::min<u64>(buffer_size_, left)));
            } catch (const std::bad_alloc &) {
                return error{error_kind::memory, "Out of memory"};
            } catch (const std::length_error &) {
                return error{error_kind::memory, "Out of memory"};
            }
        }
        result<size_t> got = src_.read_at(at_, buffer_.data(), size_t(std::min<u64>(buffer_.size(), left)));
        if (!got)
            return std::move(got).fault();
        if (*got == 0)
            break;
        at_ += *got;
        from_ = 0;
        to_ = *got;
    }
    return have;
}

error archive::open(random_source &src) { return open(src, name_use::on_disk); }

error archive::open(random_source &src, name_use use)
{
    src_ = &src;
    header_.clear();
    strings_.clear();
    entries_.clear();
    dir_id_.clear();
    by_name_.clear();
    fault_ = {};
    const auto fail = [&](error err) {
        fault_ = err;
        return err;
    };

    sequential_source in(src, 0, src.size());
    std::vector<u8> block(header_block_size);
    if (error err = detail::read_exact(in, block.data(), block.size()))
        return fail(std::move(err));
    detail::archive_head head;
    if (error err = detail::read_archive_head(in, head))
        return fail(std::move(err));
    detail::buffer nodes;
    detail::buffer strings;
    if (error err = detail::read_tables(in, head, nodes, strings))
        return fail(std::move(err));
    header_ = std::move(block);
    strings_.assign(strings.p, strings.p + head.strings_size);

    // Each node becomes an entry once it has passed the walk's checks and,
    // for a member, once its bytes are all there and its wrapper is sound.
    struct indexer final : detail::node_events {
        archive &a;
        random_source &src;
        const u8 *strings;
        u32 open_dirs[max_open_dirs + 1] = {no_parent};
        std::map<std::pair<u32, std::string_view>, u32> first_dir;

        indexer(archive &arch, random_source &s, const u8 *table) : a(arch), src(s), strings(table) {}

        archive_entry make(const char *name, int depth)
        {
            archive_entry e;
            e.parent = open_dirs[depth - 1];
            e.name_offset = u32(reinterpret_cast<const u8 *>(name) - strings);
            e.depth = depth;
            return e;
        }
        error dir(const char *name, std::string_view /*path*/, int depth) override
        {
            archive_entry e = make(name, depth);
            e.is_dir = true;
            const u32 index = u32(a.entries_.size());
            const u32 id = first_dir.try_emplace({e.parent, name}, index).first->second;
            a.entries_.push_back(e);
            a.dir_id_.push_back(id);
            open_dirs[depth] = id;
            return {};
        }
        error member(const char *name, std::string_view /*path*/, int depth, u32 /*gap*/, u64 at,
                     u32 size) override
        {
            archive_entry e = make(name, depth);
            e.offset = at;
            e.size = size;
            // Cut short, the member ends the stream before its wrapper is judged.
            if (archive_start + at + size > src.size())
                return fault(error_kind::format, "Unexpected end of file");
            u8 first[sizeof(imd5_header_t)] = {};
            const size_t want = std::min<size_t>(size, sizeof first);
            sequential_source member_bytes(src, archive_start + at, archive_start + at + want);
            if (error err = detail::read_exact(member_bytes, first, want))
                return err;
            if (error err = detail::check_wrapper(first, want, size, e.compressed))
                return err;
            if (e.compressed && want >= sizeof first)
                e.stated_size = be32(first + offsetof(imd5_header_t, payload_data));
            // A sound wrapper is whole: its digest came with it.
            std::memcpy(e.digest, first + offsetof(imd5_header_t, md5), sizeof e.digest);
            a.entries_.push_back(e);
            a.dir_id_.push_back(no_parent);
            return {};
        }
        error leave(int /*depth*/) override { return {}; }
    } index(*this, src, strings_.data());
    const error walked = detail::walk_nodes(head, nodes.p, strings_.data(), index, use);

    by_name_.resize(entries_.size());
    for (u32 i = 0; i < by_name_.size(); i++)
        by_name_[i] = i;
    std::sort(by_name_.begin(), by_name_.end(), [&](u32 x, u32 y) {
        const archive_entry &a = entries_[x];
        const archive_entry &b = entries_[y];
        if (a.parent != b.parent)
            return a.parent < b.parent;
        const int c = name_at(a.name_offset).compare(name_at(b.name_offset));
        return c != 0 ? c < 0 : x < y;
    });
    if (walked)
        return fail(walked);
    return {};
}

// An entry is a plain value that a caller may copy, keep past open or take
// from another archive: before its fields index the tables, they are checked
// to lie inside them, and its chain of parents to climb one level a step, so
// that the climb ends.
bool archive::sound(const archive_entry &e) const
{
    if (e.name_offset >= strings_.size() ||
        std::memchr(strings_.data() + e.name_offset, 0, strings_.size() - e.name_offset) == nullptr)
        return false;
    for (const archive_entry *p = &e;; p = &entries_[p->parent]) {
        if (p->depth < 1)
            return false;
        if (p->parent == no_parent)
            return p->depth == 1;
        if (p->parent >= entries_.size() || !entries_[p->parent].is_dir ||
            entries_[p->parent].depth != p->depth - 1)
            return false;
    }
}

std::string_view archive::name_at(u32 offset) const
{
    return reinterpret_cast<const char *>(strings_.data() + offset);
}

std::string_view archive::name(const archive_entry &e) const
{
    if (!sound(e))
        return {};
    return name_at(e.name_offset);
}

std::string archive::path(const archive_entry &e) const
{
    if (!sound(e))
        return {};
    std::vector<const archive_entry *> chain;
    for (const archive_entry *p = &e;; p = &entries_[p->parent]) {
        chain.push_back(p);
        if (p->parent == no_parent)
            break;
    }
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty())
            out += '/';
        out += name_at((*it)->name_offset);
    }
    return out;
}

const archive_entry *archive::find(std::string_view path) const
{
    u32 parent = no_parent;
    const archive_entry *found = nullptr;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // No empty component, at either end or between two slashes.
        if (part.empty() || (slash != std::string_view::npos && path.empty()) ||
            (found != nullptr && !found->is_dir))
            return nullptr;
        const auto key_less = [&](u32 x, std::pair<u32, std::string_view> key) {
            const archive_entry &e = entries_[x];
            return e.parent != key.first ? e.parent < key.first : name_at(e.name_offset) < key.second;
        };
        const auto key_greater = [&](std::pair<u32, std::string_view> key, u32 x) {
            const archive_entry &e = entries_[x];
            return e.parent != key.first ? key.first < e.parent : key.second < name_at(e.name_offset);
        };
        const auto from =
            std::lower_bound(by_name_.begin(), by_name_.end(), std::pair{parent, part}, key_less);
        const auto to = std::upper_bound(from, by_name_.end(), std::pair{parent, part}, key_greater);
        if (from == to)
            return nullptr;
        // The last of the name is the one that stands on disk; but a path
        // that goes on below the name was written into a directory of that
        // name, even where a file named the same comes after it.
        auto at = to - 1;
        if (!path.empty())
            while (at != from && !entries_[*at].is_dir)
                --at;
        const u32 index = *at;
        found = &entries_[index];
        parent = dir_id_[index];
    }
    return found;
}

error archive::refusal(const archive_entry &e) const
{
    if (src_ == nullptr || !sound(e))
        return fault(error_kind::usage, "Not an entry of this archive");
    if (e.is_dir)
        return fault(error_kind::usage, "%s is a directory", path(e).c_str());
    return {};
}

error archive::read(const archive_entry &e, member_sink &sink) const
{
    if (error err = refusal(e))
        return err;
    const std::string p = path(e);
    member_info m;
    m.name = name_at(e.name_offset);
    m.path = p;
    m.depth = e.depth;
    m.size = e.size;
    // Nothing of the archive's own changes as a member is read: where the
    // read stands is this call's, and its buffers are its thread's.
    sequential_source in(*src_, archive_start + e.offset, archive_start + e.offset + e.size);
    // Each thread keeps its buffers from one member to the next, so that
    // reading many small members costs no allocation each, and threads may
    // read members at once. A sink that reads another member meanwhile gets
    // a reader of its own.
    thread_local detail::member_reader kept;
    thread_local bool kept_busy = false;
    if (kept_busy) {
        detail::member_reader own;
        return own.read(in, m, sink, nullptr, nullptr);
    }
    kept_busy = true;
    error err = kept.read(in, m, sink, nullptr, nullptr);
    kept_busy = false;
    return err;
}

error archive::read(const archive_entry &e, std::vector<u8> &out) const
{
    // Memory that runs out is the member's fault, kept until commit.
    struct to_vector final : member_sink {
        std::vector<u8> &out;
        bool failed = false;
        explicit to_vector(std::vector<u8> &o) : out(o) {}
        void begin(const member_info &m) override
        {
            out.clear();
            // Room for a stored member at once; a stream's grows as it expands.
            if (!m.compressed)
                write(nullptr, 0, m.size - imd5_wrapper_size);
        }
        void write(const u8 *p, size_t n) override { write(p, n, 0); }
        void write(const u8 *p, size_t n, size_t room)
        {
            if (failed)
                return;
            try {
                if (room > 0)
                    out.reserve(room);
                out.insert(out.end(), p, p + n);
            } catch (const std::bad_alloc &) {
                failed = true;
            }
        }
        error commit(const member_info & /*m*/, u64 /*expanded*/) override
        {
            if (!failed)
                return {};
            out = std::vector<u8>();
            return fault(error_kind::memory, "Out of memory");
        }
        void abort() override { out = std::vector<u8>(); }
    } sink(out);
    out.clear();
    return read(e, sink);
}

struct BUNDLE_LOCAL member_stream::state {
    static constexpr size_t piece_size = size_t{64} << 10;

    std::optional<sequential_source> in;
    u32 size = 0; // the member's length, its wrapper included
    u64 done = 0; // bytes of it read
    error kept;   // the fault, once met: every read's answer
    bool ended = false;
    bool compressed = false;
    u8 digest[sizeof(imd5_header_t::md5)] = {};
    md5_ctx ctx{};
    lz77_decoder decoder;
    error lz; // the stream's fault, which waits for the digest's
    std::vector<u8> piece;
    std::vector<u8> ready; // expanded bytes not yet given, from at on
    size_t at = 0;

    // The wrapper, read and judged before any byte is given.
    error begin()
    {
        u8 first[sizeof(imd5_header_t)] = {};
        const size_t want = std::min<size_t>(size, sizeof first);
        if (error err = detail::read_exact(*in, first, want))
            return err;
        if (error err = detail::check_wrapper(first, want, size, compressed))
            return err;
        std::memcpy(digest, first + offsetof(imd5_header_t, md5), sizeof digest);
        done = want;
        md5_init(&ctx);
        // The tag and the word after it are hashed, but not part of the stream.
        md5_update(&ctx, want - imd5_wrapper_size, first + imd5_wrapper_size);
        if (!compressed)
            ready.assign(first + imd5_wrapper_size, first + want);
        else
            lz = decoder.start();
        return {};
    }

    // The next piece of the payload, into ready; at the end, the checks.
    error more()
    {
        const lz77_output to_ready = [&](const u8 *p, size_t n) {
            ready.insert(ready.end(), p, p + n);
            return true;
        };
        ready.clear();
        at = 0;
        // After the stream's fault, no byte more is given: the rest is
        // only hashed, for the digest's fault, which comes first.
        do {
            if (done == size) {
                if (compressed && !lz)
                    lz = decoder.end(to_ready);
                u8 calc[MD5_DIGEST_SIZE];
                md5_digest(&ctx, sizeof calc, calc);
                if (std::memcmp(calc, digest, sizeof calc) != 0)
                    return fault(error_kind::format, "MD5 mismatch");
                if (lz)
                    return lz;
                ended = true;
                return {};
            }
            const size_t n = size_t(std::min<u64>(size - done, piece_size));
            piece.resize(n);
            if (error err = detail::read_exact(*in, piece.data(), n))
                return err;
            done += n;
            md5_update(&ctx, n, piece.data());
            if (!compressed)
                ready.assign(piece.begin(), piece.end());
            else if (!lz)
                lz = decoder.piece(piece.data(), n, to_ready);
        } while (ready.empty());
        return {};
    }
};

member_stream::member_stream(const archive &a, const archive_entry &e) : state_(std::make_unique<state>())
{
    state &s = *state_;
    if (error err = a.refusal(e)) {
        s.kept = std::move(err);
        return;
    }
    s.in.emplace(*a.src_, archive_start + e.offset, archive_start + e.offset + e.size);
    s.size = e.size;
    s.kept = s.begin();
}

member_stream::~member_stream() = default;

result<size_t> member_stream::read(u8 *dst, size_t n)
{
    state &s = *state_;
    if (n == 0 && s.kept)
        return s.kept;
    size_t have = 0;
    while (have < n) {
        if (s.at < s.ready.size()) {
            const size_t k = std::min(n - have, s.ready.size() - s.at);
            std::memcpy(dst + have, s.ready.data() + s.at, k);
            s.at += k;
            have += k;
            continue;
        }
        // What was given before a fault is the caller's; the fault comes next.
        if (s.kept)
            return have > 0 ? result<size_t>(have) : result<size_t>(s.kept);
        if (s.ended)
            break;
        s.kept = s.more();
    }
    return have;
}

error archive::check() const
{
    if (src_ == nullptr)
        return fault(error_kind::usage, "No container is open");
    sequential_source in(*src_, 0, src_->size());
    return detail::read_through(in);
}

} // namespace bundle
