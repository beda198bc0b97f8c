#include "walk.h"
#include "write.h"

#include <bundle/edit.h>
#include <bundle/error.h>

#include <nettle/md5.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace bundle {

namespace {

using detail::align_up;
using detail::archive_too_large;

// Bytes copied from the original, or collected for the sink, at once.
constexpr size_t piece_size = size_t{1} << 20;

// Exactly n bytes of the original from offset, as the reader reads them.
error read_original(random_source &src, u64 offset, u8 *dst, size_t n)
{
    sequential_source in(src, offset, offset + n);
    return detail::read_exact(in, dst, n);
}

// The original's bytes are not those open read: it changed since.
error original_changed() { return fault(error_kind::format, "Changed while being packed"); }

constexpr size_t digest_size = sizeof(imd5_header_t::md5);

// The path's components; empty for a path with an empty one (a slash at
// either end, or two together).
std::vector<std::string_view> components(std::string_view path)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t slash = path.find('/');
        parts.push_back(path.substr(0, slash));
        if (parts.back().empty())
            return {};
        if (slash == std::string_view::npos)
            return parts;
        path.remove_prefix(slash + 1);
    }
}

std::string join(const std::vector<std::string_view> &parts, size_t n)
{
    std::string path;
    for (size_t i = 0; i < n; i++) {
        if (i > 0)
            path += '/';
        path += parts[i];
    }
    return path;
}

} // namespace

// The original as the walk met it, the entries added, and each change.
struct BUNDLE_LOCAL edit::state {
    // A node of the original after the root, as the walk meets it.
    struct node {
        U8_node raw{};
        bool is_dir = false;
        u32 parent = 0; // the node index of the directory the walk has it in; 0 at the top
        u32 end = 0;    // directories: the index the walk leaves it at
        std::string path;
        u32 name_offset = 0;
        u64 before = 0;  // members: where the stream stood, before the gap
        u64 offset = 0;  // and where the member starts
        size_t head = 0; // and where its gap bytes, then its wrapper, start in heads_
        u32 size = 0;
        bool compressed = false;
        bool removed = false;
        bool replaced = false;
        std::vector<u8> data; // replaced: the file's new bytes
    };
    // An entry added, and the entries added below it.
    struct added {
        bool is_dir = false;
        std::vector<u8> data;
        std::map<std::string, size_t> children; // in the bytes' order, into added_
    };
    // Where a path leads: an original node or an entry added.
    struct place {
        kind what = kind::none;
        u32 node = 0;             // the last live node of the path, when original
        size_t added = no_added;  // or the entry added
        std::string original_dir; // the deepest original directory on the way
        size_t depth = 0;         // components
    };
    static constexpr size_t no_added = ~size_t{0};

    error open(random_source &src, const read_options &options);
    place find(std::string_view path) const;
    std::string shown(std::string_view path) const;
    error original_fault(error err) const { return bundle::original_fault(std::move(err), original_name_); }
    error read_heads();
    // The gap bytes in front of a member and its wrapper, as open read them.
    const u8 *gap_of(const node &n) const { return heads_.data() + n.head; }
    const u8 *wrapper_of(const node &n) const { return gap_of(n) + (n.offset - n.before); }
    u32 last_live(const std::vector<u32> &nodes) const;
    // The original's string table, byte for byte, as the index holds it.
    const std::vector<u8> &strings() const { return original_.strings_; }
    error replace(std::string_view path, std::vector<u8> data);
    error add(std::string_view path, bool is_dir, std::vector<u8> data);
    error remove(std::string_view path);
    class writer;

    random_source *src_ = nullptr;
    archive original_;
    std::vector<u8> header_;
    U8_archive_header u8_header_{};
    U8_node root_{};
    std::vector<node> nodes_; // index 0, the root, unused
    std::vector<std::vector<u32>> children_;
    std::map<std::string, std::vector<u32>, std::less<>> files_; // path: its member nodes
    std::map<std::string, std::vector<u32>, std::less<>> dirs_;  // path: its directory nodes
    u64 stream_end_ = 0;                                         // the archive offset after the last member
    u32 alignment_ = 32;
    bool all_stored_ = false; // the original has members, and every one is stored
    std::vector<added> added_;
    // The entries added in each original directory, by its path ("" the top).
    std::map<std::string, std::map<std::string, size_t>, std::less<>> slots_;
    std::string shown_root_;
    lz77_options encoder_; // for the files compressed anew
    std::string original_name_;
    // What open read of each member in front of its payload, the original's
    // size then, and the digest of the bytes after its last member: what
    // write checks its copies against.
    std::vector<u8> heads_;
    u64 size_ = 0;
    u8 tail_digest_[digest_size] = {};
};

error edit::state::open(random_source &src, const read_options &options)
{
    // Read through first as unwrap-bundle reads it: the index finds the
    // faults of the nodes and wrappers before those of the members' bytes.
    // Its size is the one read through: bytes that come after it were
    // never read, and none that go may be missed.
    size_ = src.size();
    {
        sequential_source stream(src);
        if (error err = detail::read_through(stream, options, name_use::in_container))
            return err;
    }
    if (error err = original_.open(src, name_use::in_container))
        return err;
    src_ = &src;
    header_ = original_.header();
    const std::vector<archive_entry> &entries = original_.entries();
    // The read-through and the index have passed: the tables are all there,
    // and sound. The index holds what the walk made of each node, but not
    // the node's own bytes, which a node kept as it was keeps: a
    // directory's data offset and end index, and a member's data offset
    // where the member does not start there (one below the running offset
    // starts where the stream stands). Those come from the archive header,
    // the root and the node table, read in one piece; all else from the
    // index.
    std::vector<u8> tables(size_t(node_offset(entries.size() + 1)));
    if (error err = read_original(src, archive_start, tables.data(), tables.size()))
        return err;
    std::memcpy(&u8_header_, tables.data(), sizeof u8_header_);
    std::memcpy(&root_, tables.data() + rootnode_offset, sizeof root_);
    const u64 data_offset = be32(u8_header_.data_offset);

    // Each node as the walk met it: in which directory (the last one opened
    // a level up), until which node a directory holds (the next one no
    // deeper, or every node after it when it is never left), and where the
    // stream stood before a member's gap (where the member before it ended).
    nodes_.resize(entries.size() + 1); // the root first, unused
    children_.resize(nodes_.size());
    u32 open_dirs[max_open_dirs + 1] = {};
    std::string path_at[max_open_dirs + 1];
    u64 stream = data_offset;
    bool seen_member = false;
    for (u32 index = 1; index < nodes_.size(); index++) {
        const archive_entry &entry = entries[index - 1];
        node &n = nodes_[index];
        std::memcpy(&n.raw, tables.data() + node_offset(index), sizeof n.raw);
        n.is_dir = entry.is_dir;
        n.parent = open_dirs[entry.depth - 1];
        const std::string_view name = original_.name_at(entry.name_offset);
        n.path = entry.depth == 1 ? std::string(name) : path_at[entry.depth - 1] + "/" + std::string(name);
        n.name_offset = entry.name_offset;
        n.compressed = entry.compressed;
        children_[n.parent].push_back(index);
        for (int depth = entry.depth; depth <= max_open_dirs && open_dirs[depth] != 0; depth++) {
            nodes_[open_dirs[depth]].end = index;
            open_dirs[depth] = 0;
        }
        if (entry.is_dir) {
            open_dirs[entry.depth] = index;
            path_at[entry.depth] = n.path;
            dirs_[n.path].push_back(index);
            continue;
        }
        n.before = stream;
        n.offset = entry.offset;
        n.size = entry.size;
        stream = entry.offset + entry.size;
        while (alignment_ > 1 && entry.offset % alignment_ != 0)
            alignment_ /= 2;
        all_stored_ = (all_stored_ || !seen_member) && !n.compressed;
        seen_member = true;
        files_[n.path].push_back(index);
    }
    for (const u32 open : open_dirs)
        if (open != 0)
            nodes_[open].end = u32(nodes_.size());
    stream_end_ = stream;
    return read_heads();
}

// Each member's gap bytes and wrapper, one read each, and the bytes after the
// last member through a digest. The read-through checked every payload
// against its wrapper's digest, and the index kept that digest: a wrapper
// that no longer holds it changed since.
error edit::state::read_heads()
{
    size_t total = 0;
    for (size_t index = 1; index < nodes_.size(); index++) {
        node &n = nodes_[index];
        if (n.is_dir)
            continue;
        n.head = total;
        total += size_t(n.offset - n.before) + imd5_wrapper_size;
    }
    heads_.resize(total);
    const std::vector<archive_entry> &entries = original_.entries();
    for (size_t index = 1; index < nodes_.size(); index++) {
        const node &n = nodes_[index];
        if (n.is_dir)
            continue;
        u8 *head = heads_.data() + n.head;
        if (error err = read_original(*src_, archive_start + n.before, head,
                                      size_t(n.offset - n.before) + imd5_wrapper_size))
            return err;
        if (std::memcmp(wrapper_of(n) + offsetof(imd5_header_t, md5), entries[index - 1].digest,
                        digest_size) != 0)
            return original_changed();
    }
    md5_ctx ctx;
    md5_init(&ctx);
    std::vector<u8> piece;
    for (u64 at = archive_start + stream_end_; at < size_;) {
        piece.resize(size_t(std::min<u64>(size_ - at, piece_size)));
        if (error err = read_original(*src_, at, piece.data(), piece.size()))
            return err;
        md5_update(&ctx, piece.size(), piece.data());
        at += piece.size();
    }
    md5_digest(&ctx, digest_size, tail_digest_);
    return {};
}

u32 edit::state::last_live(const std::vector<u32> &nodes) const
{
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        if (!nodes_[*it].removed)
            return *it;
    return 0;
}

edit::state::place edit::state::find(std::string_view path) const
{
    place p;
    p.what = kind::dir; // the top
    const std::vector<std::string_view> parts = components(path);
    if (parts.empty()) {
        if (!path.empty())
            p.what = kind::none;
        return p;
    }
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string_view part = parts[i];
        if (p.what != kind::dir)
            return place{};
        p.depth = i + 1;
        if (p.added == no_added) {
            const auto slot = slots_.find(p.original_dir);
            if (slot != slots_.end()) {
                const auto found = slot->second.find(std::string(part));
                if (found != slot->second.end()) {
                    p.added = found->second;
                    p.what = added_[p.added].is_dir ? kind::dir : kind::file;
                    continue;
                }
            }
            const std::string full = join(parts, i + 1);
            if (const auto d = dirs_.find(full); d != dirs_.end() && last_live(d->second) != 0) {
                p.original_dir = full;
                p.node = last_live(d->second);
                continue;
            }
            if (const auto f = files_.find(full); f != files_.end() && last_live(f->second) != 0) {
                p.what = kind::file;
                p.node = last_live(f->second);
                continue;
            }
            return place{};
        }
        const auto &children = added_[p.added].children;
        const auto found = children.find(std::string(part));
        if (found == children.end())
            return place{};
        p.added = found->second;
        p.what = added_[p.added].is_dir ? kind::dir : kind::file;
    }
    return p;
}

std::string edit::state::shown(std::string_view path) const
{
    return shown_root_.empty() ? std::string(path) : shown_root_ + "/" + std::string(path);
}

error edit::state::replace(std::string_view path, std::vector<u8> data)
{
    const place p = find(path);
    const std::string shown(path);
    if (path.empty())
        return fault(error_kind::usage, "The top of the tree is a directory");
    if (p.what == kind::none || p.depth == 0)
        return fault(error_kind::usage, "%s is not in the container", shown.c_str());
    if (p.what == kind::dir)
        return fault(error_kind::usage, "%s is a directory", shown.c_str());
    if (const entry_refusal why = path_refusal(path, false, data.size()); why != entry_refusal::none)
        return refusal_fault(why, shown);
    if (p.added != no_added) {
        added_[p.added].data = std::move(data);
        return {};
    }
    node &n = nodes_[p.node];
    n.replaced = true;
    n.data = std::move(data);
    return {};
}

error edit::state::add(std::string_view path, bool is_dir, std::vector<u8> data)
{
    const std::string shown(path);
    if (const entry_refusal why = path_refusal(path, is_dir, data.size()); why != entry_refusal::none)
        return refusal_fault(why, shown);
    // Every component is a plain name: none is empty.
    const std::vector<std::string_view> parts = components(path);
    // Checked whole before anything is added, so that a path refused leaves
    // the tree as it was.
    for (size_t i = 1; i <= parts.size(); i++) {
        const place p = find(join(parts, i));
        const bool last = i == parts.size();
        if (p.what == kind::none)
            break;
        if (p.what == kind::file && !last)
            return not_a_directory_fault(join(parts, i));
        if (p.what == kind::file || (last && !is_dir))
            return fault(error_kind::usage, "%s is already in the tree", join(parts, i).c_str());
    }
    // The directories on the way, then the entry itself.
    const auto make = [&](size_t i, added a) {
        const place parent = find(join(parts, i - 1));
        if (find(join(parts, i)).what != kind::none)
            return;
        std::map<std::string, size_t> &siblings =
            parent.added != no_added ? added_[parent.added].children : slots_[parent.original_dir];
        siblings.emplace(std::string(parts[i - 1]), added_.size());
        added_.push_back(std::move(a));
    };
    for (size_t i = 1; i < parts.size(); i++)
        make(i, added{true, {}, {}});
    make(parts.size(), added{is_dir, std::move(data), {}});
    return {};
}

error edit::state::remove(std::string_view path)
{
    const place p = find(path);
    const std::string shown(path);
    if (path.empty())
        return fault(error_kind::usage, "The top of the tree cannot be removed");
    if (p.what == kind::none || p.depth == 0)
        return fault(error_kind::usage, "%s is not in the container", shown.c_str());
    if (p.added != no_added) {
        const std::vector<std::string_view> parts = components(path);
        const place parent = find(join(parts, parts.size() - 1));
        std::map<std::string, size_t> &siblings =
            parent.added != no_added ? added_[parent.added].children : slots_[parent.original_dir];
        siblings.erase(std::string(parts.back()));
        return {};
    }
    if (p.what == kind::file) {
        for (const u32 k : files_.find(shown)->second)
            nodes_[k].removed = true;
        return {};
    }
    // Every node of the directory's path, and everything the walk meets
    // inside them.
    for (const u32 k : dirs_.find(shown)->second)
        for (u32 j = k; j < nodes_[k].end; j++)
            nodes_[j].removed = true;
    const std::string below = shown + "/";
    for (auto it = slots_.begin(); it != slots_.end();)
        it = it->first == shown || it->first.compare(0, below.size(), below) == 0 ? slots_.erase(it)
                                                                                  : std::next(it);
    return {};
}

// ---- Writing ----

// The new node table in order, then the bytes behind it, front to back.
class edit::state::writer {
  public:
    writer(const state &e, container_sink &sink) : e_(e), sink_(sink) {}

    error run()
    {
        lay_out();
        if (error err = name_new_entries())
            return err;
        const u64 tables = detail::tables_size(out_.size(), strings_.size());
        const u64 old_tables = detail::tables_size(e_.nodes_.size(), e_.strings().size());
        u64 data_offset = be32(e_.u8_header_.data_offset);
        if (tables != old_tables) {
            // Kept on the original's alignment, when it had it.
            if (data_offset % e_.alignment_ == 0)
                strings_.resize(
                    size_t(align_up(detail::tables_end(out_.size(), strings_.size()), e_.alignment_) -
                           string_table_offset(out_.size())));
            data_offset = detail::tables_end(out_.size(), strings_.size());
        }
        if (data_offset > max_archive_offset)
            return archive_too_large("the node table");
        if (error err = out_bytes_.reserve())
            return err;
        if (error err = put(e_.header_.data(), e_.header_.size()))
            return err;
        // The tables once the members are placed.
        const std::vector<u8> room(size_t(data_offset), 0);
        if (error err = put(room.data(), room.size()))
            return err;
        cursor_ = data_offset;
        if (error err = place_members())
            return err;
        // Whatever followed the last member, as open read it.
        if (error err =
                copy_hashed(e_.stream_end_, e_.size_ - archive_start - e_.stream_end_, e_.tail_digest_))
            return err;
        if (error err = out_bytes_.flush())
            return err;
        if (error err = out_bytes_.sync())
            return err;
        return write_tables(data_offset, tables, old_tables);
    }

  private:
    struct out_node {
        u32 orig = 0; // its node in the original, or 0 for one added
        size_t added = no_added;
        std::string path; // added: its path, for faults
        std::string_view name;
        bool is_dir = false;
        u32 parent = 0;
        u32 end = 0;
        U8_node raw{};
    };

    // Kept entries in the original's order, each directory's new entries
    // after its existing ones: after the last node of its path, for a
    // directory named more than once.
    void lay_out()
    {
        out_.emplace_back();
        out_[0].is_dir = true;
        for (const u32 c : e_.children_[0])
            emit_original(c, 0);
        emit_slots("", 0);
        out_[0].end = u32(out_.size());
    }

    void emit_original(u32 k, u32 parent)
    {
        const node &n = e_.nodes_[k];
        if (n.removed)
            return;
        const u32 at = u32(out_.size());
        out_node &o = out_.emplace_back();
        o.orig = k;
        o.is_dir = n.is_dir;
        o.parent = parent;
        o.raw = n.raw;
        if (!n.is_dir)
            return;
        for (const u32 c : e_.children_[k])
            emit_original(c, at);
        if (e_.last_live(e_.dirs_.find(n.path)->second) == k)
            emit_slots(n.path, at);
        out_[at].end = u32(out_.size());
    }

    void emit_slots(const std::string &dir, u32 parent)
    {
        const auto slot = e_.slots_.find(dir);
        if (slot == e_.slots_.end())
            return;
        for (const auto &[name, index] : slot->second)
            emit_added(dir.empty() ? name : std::string(dir).append("/").append(name), name, index, parent);
    }

    void emit_added(std::string path, std::string_view name, size_t index, u32 parent)
    {
        const added &a = e_.added_[index];
        const u32 at = u32(out_.size());
        out_node &o = out_.emplace_back();
        o.added = index;
        o.name = name;
        o.is_dir = a.is_dir;
        o.parent = parent;
        o.path = std::move(path);
        if (!a.is_dir)
            return;
        for (const auto &[child, k] : a.children)
            emit_added(out_[at].path + "/" + child, child, k, at);
        out_[at].end = u32(out_.size());
    }

    // A name the original's nodes already have is used again; others are
    // appended to its string table, which is otherwise kept as it was.
    error name_new_entries()
    {
        strings_ = e_.strings();
        std::map<std::string_view, u32> known;
        for (size_t k = 1; k < e_.nodes_.size(); k++) {
            const u32 offset = e_.nodes_[k].name_offset;
            known.emplace(reinterpret_cast<const char *>(e_.strings().data() + offset), offset);
        }
        std::map<std::string, u32, std::less<>> appended;
        for (out_node &o : out_) {
            if (o.added == no_added)
                continue;
            u32 offset = 0;
            if (const auto found = known.find(o.name); found != known.end()) {
                offset = found->second;
            } else if (const auto again = appended.find(o.name); again != appended.end()) {
                offset = again->second;
            } else {
                if (strings_.size() >= name_offset_limit)
                    return detail::string_table_full(e_.shown(o.path));
                offset = u32(strings_.size());
                strings_.insert(strings_.end(), o.name.begin(), o.name.end());
                strings_.push_back(0);
                appended.emplace(std::string(o.name), offset);
            }
            o.raw = detail::make_node(o.is_dir, u16(offset), 0, 0);
        }
        return {};
    }

    // A directory's end index, unless the original's was out of reach and
    // still is: it then holds every node after it, as it did.
    void set_end(out_node &o, u32 at) const
    {
        const u32 raw = be32(o.raw.size);
        const u32 count = u32(out_.size());
        if (o.orig != 0 && raw != e_.nodes_[o.orig].end &&
            (raw == o.end || (o.end == count && (raw <= at || raw > count))))
            return;
        wbe32(o.raw.size, o.end);
    }

    error place_members()
    {
        // The same nodes in the same order: every end index stays as it
        // was, whatever the walk made of it.
        bool same_nodes = out_.size() == e_.nodes_.size();
        for (u32 i = 1; same_nodes && i < out_.size(); i++)
            same_nodes = out_[i].orig == i;
        for (u32 i = 1; i < out_.size(); i++) {
            out_node &o = out_[i];
            if (o.is_dir) {
                if (!same_nodes)
                    set_end(o, i);
                if (o.orig == 0)
                    wbe32(o.raw.data_offset, o.parent);
                continue;
            }
            if (error err = place_member(o))
                return err;
        }
        return {};
    }

    // A member that would stand where it stood in the original keeps its
    // place and its gap bytes; one that must move goes to the next aligned
    // offset, zero bytes in front of it.
    error place_member(out_node &o)
    {
        const node *n = o.orig != 0 ? &e_.nodes_[o.orig] : nullptr;
        const bool in_place = n != nullptr && cursor_ == n->before;
        u64 start = 0;
        if (in_place) {
            if (error err = copy_same(n->before, e_.gap_of(*n), size_t(n->offset - n->before)))
                return err;
            start = n->offset;
        } else {
            start = align_up(cursor_, e_.alignment_);
            if (error err = zeros(start - cursor_))
                return err;
        }
        u64 size = 0;
        if (n != nullptr && !n->replaced) {
            // The payload that the read-through checked and the tree was
            // compared with is the one that hashes to its wrapper's digest.
            const u8 *wrapper = e_.wrapper_of(*n);
            if (error err = copy_same(n->offset, wrapper, imd5_wrapper_size))
                return err;
            if (error err = copy_hashed(n->offset + imd5_wrapper_size, n->size - imd5_wrapper_size,
                                        wrapper + offsetof(imd5_header_t, md5)))
                return err;
            size = n->size;
        } else if (error err = new_member(o, n, start, size)) {
            return err;
        }
        if (cursor_ > max_archive_offset)
            return archive_too_large(e_.shown(n != nullptr ? n->path : o.path));
        if (!in_place)
            wbe32(o.raw.data_offset, u32(start));
        wbe32(o.raw.size, u32(size));
        return {};
    }

    error new_member(const out_node &o, const node *n, u64 start, u64 &size)
    {
        const std::vector<u8> &data = n != nullptr ? n->data : e_.added_[o.added].data;
        using detail::payload_choice;
        // An original of stored members only gets stored ones; with no
        // member to follow, a new file is packed as wrap-bundle packs it.
        payload_choice choice = e_.all_stored_ ? payload_choice::store : payload_choice::smaller;
        if (n != nullptr)
            choice = n->compressed ? payload_choice::compress : payload_choice::store;
        // The original's wrapper, its reserved bytes kept; its size and
        // digest once the payload behind it is written.
        u8 wrapper[imd5_wrapper_size] = {};
        if (n != nullptr)
            std::memcpy(wrapper, e_.wrapper_of(*n), sizeof wrapper);
        const u64 wrapper_at = out_bytes_.end();
        if (error err = put(wrapper, sizeof wrapper))
            return err;
        u8 digest[MD5_DIGEST_SIZE];
        if (error err =
                detail::append_payload(out_bytes_, data.data(), data.size(), choice, e_.encoder_, digest))
            return err;
        const u64 payload_size = out_bytes_.end() - wrapper_at - imd5_wrapper_size;
        size = imd5_wrapper_size + payload_size;
        if (start + size > max_archive_offset)
            return archive_too_large(e_.shown(n != nullptr ? n->path : o.path));
        detail::put_wrapper(wrapper, payload_size, digest);
        if (error err = out_bytes_.patch(wrapper_at, wrapper, sizeof wrapper))
            return err;
        cursor_ += size;
        return {};
    }

    error write_tables(u64 data_offset, u64 tables, u64 old_tables) const
    {
        detail::tables bytes;
        if (error err = bytes.make(out_.size(), strings_.data(), strings_.size(),
                                   detail::tables_end(out_.size(), strings_.size())))
            return err;
        U8_archive_header header = e_.u8_header_;
        wbe32(header.header_size, u32(be32(header.header_size) + tables - old_tables));
        wbe32(header.data_offset, u32(data_offset));
        bytes.put_header(header);
        U8_node root = e_.root_;
        wbe32(root.size, u32(out_.size()));
        bytes.put_node(0, root);
        for (size_t i = 1; i < out_.size(); i++)
            bytes.put_node(i, out_[i].raw);
        return sink_.write_at(archive_start, bytes.bytes().data(), bytes.bytes().size(), false);
    }

    // The original's archive bytes from an offset, which must be the bytes
    // open read there.
    error copy_same(u64 from, const u8 *was, size_t n)
    {
        u8 piece[max_gap + imd5_wrapper_size];
        if (error err = read_original(*e_.src_, archive_start + from, piece, n))
            return e_.original_fault(std::move(err));
        if (std::memcmp(piece, was, n) != 0)
            return e_.original_fault(original_changed());
        cursor_ += n;
        return put(piece, n);
    }

    // The original's archive bytes from an offset, which must hash to the
    // digest open had of them; the sink's file is never kept when they do
    // not, so the bytes may go before the digest is known.
    error copy_hashed(u64 from, u64 n, const u8 *digest)
    {
        md5_ctx ctx;
        md5_init(&ctx);
        piece_.resize(size_t(std::min<u64>(n, piece_size)));
        while (n > 0) {
            const size_t k = size_t(std::min<u64>(n, piece_.size()));
            if (error err = read_original(*e_.src_, archive_start + from, piece_.data(), k))
                return e_.original_fault(std::move(err));
            md5_update(&ctx, k, piece_.data());
            if (error err = put(piece_.data(), k))
                return err;
            from += k;
            n -= k;
            cursor_ += k;
        }
        u8 got[digest_size];
        md5_digest(&ctx, sizeof got, got);
        if (std::memcmp(got, digest, sizeof got) != 0)
            return e_.original_fault(original_changed());
        return {};
    }

    error zeros(u64 n)
    {
        static const u8 none[max_gap] = {};
        cursor_ += n;
        return put(none, size_t(n));
    }

    error put(const u8 *p, size_t n) { return out_bytes_.append(p, n); }

    const state &e_;
    container_sink &sink_;
    std::vector<out_node> out_;
    std::vector<u8> strings_;
    u64 cursor_ = 0; // the archive offset the next byte lands at
    std::vector<u8> piece_;
    detail::output out_bytes_{sink_};
};

// ---- The API, over the state ----

edit::edit() : state_(std::make_unique<state>()) {}
edit::~edit() = default;
edit::edit(edit &&other) noexcept = default;
edit &edit::operator=(edit &&other) noexcept = default;

error edit::open(random_source &src) { return open(src, read_options{}); }

error edit::open(random_source &src, const read_options &options)
{
    state_ = std::make_unique<state>();
    return state_->open(src, options);
}

const archive &edit::original() const { return state_->original_; }

edit::kind edit::at(std::string_view path) const { return state_->find(path).what; }

void edit::replace_header(const u8 *block) { state_->header_.assign(block, block + header_block_size); }

error edit::replace(std::string_view path, std::vector<u8> data)
{
    return state_->replace(path, std::move(data));
}

error edit::add_file(std::string_view path, std::vector<u8> data)
{
    return state_->add(path, false, std::move(data));
}

error edit::add_dir(std::string_view path) { return state_->add(path, true, {}); }

error edit::remove(std::string_view path) { return state_->remove(path); }

void edit::show_paths_under(std::string root) { state_->shown_root_ = std::move(root); }

void edit::encode_with(const lz77_options &options) { state_->encoder_ = options; }

void edit::show_original_as(std::string name) { state_->original_name_ = std::move(name); }

error original_fault(error err, std::string_view name)
{
    if (err && err.kind != error_kind::read && !name.empty())
        err.message = std::string(name) + ": " + err.message;
    return err;
}

error edit::write(container_sink &out) const
{
    if (state_->src_ == nullptr)
        return fault(error_kind::usage, "No container is open");
    try {
        state::writer w(*state_, out);
        return w.run();
    } catch (const std::bad_alloc &) {
        return fault(error_kind::memory, "Out of memory");
    }
}

} // namespace bundle
