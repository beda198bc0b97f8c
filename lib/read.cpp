#include "walk.h"

#include <nettle/md5.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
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
const char *node_name(const u8 *strings, size_t strings_size, u16 name_offset, error &err)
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
    if (!plain_name(name)) {
        err = fault(error_kind::format, "Unsafe name \"%s\"", name);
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
    if (hasher_ == nullptr)
        hasher_ = std::make_unique<background_worker>(thread_start);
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

error walk_nodes(const archive_head &head, const u8 *nodes, const u8 *strings, node_events &events)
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
        const char *name = node_name(strings, head.strings_size, be16(node.name_offset), name_fault);
        if (name == nullptr)
            return name_fault;
        if (is_header_file(name, dir_index + 1))
            return header_file_fault();
        path.resize(path_at[dir_index]);
        if (dir_index > 0)
            path += '/';
        path += name;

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
                          disk_tree *tree)
{
    if (piece_.p == nullptr) {
        piece_.p = static_cast<u8 *>(std::malloc(piece_size));
        if (piece_.p == nullptr)
            return fault(error_kind::memory, "Out of memory");
    }
    const u32 size = m.size;
    const size_t first = std::min<size_t>(size, piece_size);
    if (error err = read_exact(src, piece_.p, first))
        return err;
    m.read_whole = first == size;
    const auto listed = [&] {
        if (listener != nullptr)
            listener->listed(m);
    };

    if (error wrapper_fault = check_wrapper(piece_.p, first, size, m.compressed)) {
        if (error err = skip(src, piece_.p, size - first))
            return err;
        listed();
        return wrapper_fault;
    }
    imd5_header_t header{};
    std::memcpy(&header, piece_.p, std::min(first, sizeof header));
    const u32 payload_size = size - u32(imd5_wrapper_size);
    // The tag and the word after it are not part of the compressed stream.
    const size_t data_start = m.compressed ? std::min<size_t>(size, sizeof header) : imd5_wrapper_size;

    md5_ctx ctx;
    md5_init(&ctx);
    const auto digest_fault = [&]() -> error {
        u8 md5_calc[MD5_DIGEST_SIZE];
        md5_digest(&ctx, sizeof md5_calc, md5_calc);
        if (std::memcmp(md5_calc, header.md5, sizeof md5_calc) != 0)
            return fault(error_kind::format, "MD5 mismatch");
        return {};
    };
    if (m.read_whole) {
        md5_update(&ctx, payload_size, piece_.p + imd5_wrapper_size);
        listed();
        if (error err = digest_fault())
            return err;
    }

    sink.begin(m);
    // A member read in pieces is hashed beside its decoding and writing,
    // each piece on the hasher's thread while this one expands it and
    // reads the next: the member then costs the longer of the two, not their
    // sum. The hasher is done with every piece before any exit from here.
    background_worker *const hasher = m.read_whole ? nullptr : hasher_.get();
    const struct hashed_before_exit {
        background_worker *w;
        explicit hashed_before_exit(background_worker *worker) : w(worker) {}
        hashed_before_exit(const hashed_before_exit &) = delete;
        hashed_before_exit &operator=(const hashed_before_exit &) = delete;
        ~hashed_before_exit()
        {
            if (w != nullptr)
                w->wait();
        }
    } hashed{hasher};
    const auto hash = [&](const u8 *p, size_t n) {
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
    // sink's writer, the hasher): the next goes in the other buffer.
    const bool alternate = !m.read_whole && (!m.compressed || hasher != nullptr);
    if (alternate && spare_.p == nullptr) {
        spare_.p = static_cast<u8 *>(std::malloc(piece_size));
        if (spare_.p == nullptr)
            return fail(fault(error_kind::memory, "Out of memory"));
    }
    u64 done = first;
    size_t n = first;
    size_t from = imd5_wrapper_size; // where this piece's payload starts
    size_t data_from = data_start;
    for (;;) {
        const size_t d = std::min(n, data_from);
        if (!m.compressed) {
            sink.write(piece_.p + d, n - d);
            expanded += n - d;
        }
        if (!m.read_whole)
            hash(piece_.p + std::min(n, from), n - std::min(n, from));
        if (m.compressed && !lz)
            lz = decoder_.piece(piece_.p + d, n - d, to_sink);
        if (done == size)
            break;
        // The buffer taken next was last handed over a piece ago: its hash
        // and its write were done before this piece's were handed over.
        if (alternate)
            std::swap(piece_.p, spare_.p);
        n = size_t(std::min<u64>(size - done, piece_size));
        if (error err = read_exact(src, piece_.p, n))
            return fail(std::move(err));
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
    }

    error dir(const char *name, std::string_view path, int depth) override
    {
        if (error err = tree_.enter(name, depth))
            return err;
        return events_.enter_dir(name, path, depth);
    }

    error member(const char *name, std::string_view path, int depth, u32 gap, u64 /*at*/, u32 size) override
    {
        u8 padding[max_gap];
        if (error err = detail::read_exact(src_, padding, gap))
            return err;
        member_info m;
        m.name = name;
        m.path = path;
        m.depth = depth;
        m.size = size;
        detail::null_sink nothing;
        member_sink *given = events_.member(m);
        return members_.read(src_, m, given != nullptr ? *given : nothing, &events_, &tree_);
    }

    error leave(int depth) override { return events_.leave_dir(depth); }

    error reserve(u32 nodes, const u8 *strings) { return tree_.reserve(nodes, strings); }

  private:
    source &src_;
    reader_events &events_;
    detail::member_reader members_;
    detail::disk_tree tree_;
};

} // namespace

error read_container(source &src, reader_events &events) { return read_container(src, events, {}); }

error read_container(source &src, reader_events &events, const read_options &options)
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
    return detail::walk_nodes(head, nodes.p, strings.p, walk);
}

namespace detail {

error read_through(source &src)
{
    // Every event as it is by default: nothing written, every member checked.
    reader_events events;
    return read_container(src, events, {});
}

} // namespace detail

} // namespace bundle
