// libFuzzer target: an original opened with bundle::edit, a script of edits
// made to it, the result written to memory and read back with the library.
// Alongside, the harness keeps its own model of the tree (a path's last
// member stands, as unwrap-bundle writes it) and holds the edit to it:
// - an edit is refused or taken as the tree says it must be: a file of the
//   tree can always be replaced, a path of it always removed, an existing
//   directory added again, a plain name added in a free place; nothing is
//   replaced or removed that is not there, nor added over a file or under a
//   name that the string table cannot hold;
// - what the edit says stands at each path (edit::at) is what the model has;
// - a write fails only when something changed, and never as a usage fault;
// - a written container opens, passes check(), and reads back to exactly
//   the model's tree: replaced and added files with their new bytes,
//   removed paths gone, added directories there, and every file left alone
//   with the original's member bytes, wrapper and all;
// - the header block is the original's, or the one that replaced it;
// - a replaced member stays compressed or stored as it was, and a file that
//   begins with the LZ77 tag is compressed; a new file of an original whose
//   members are all stored is stored too, and one compressed is shorter;
// - every member keeps the original's alignment, and the original's string
//   table stays at the front of the new one;
// - with nothing changed, the bytes written are the original's, byte for
//   byte, and so a second edit of the result writes it back unchanged.
//
// The input is the original's length (4 bytes, little-endian), the original,
// its digests rewritten first (fix_digests.h) so that mutations get past
// them, then the script. A custom mutator changes one of the two parts at a
// time, so that a change to the script never shifts the container.
#include "fix_digests.h"

#include <bundle/archive.h>
#include <bundle/edit.h>
#include <bundle/pack.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace bundle;

extern "C" size_t LLVMFuzzerMutate(u8 *data, size_t size, size_t max_size);

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// ---- The input ----

constexpr size_t length_size = 4;
// Enough edits for a file added, replaced, moved about and removed again.
constexpr int most_edits = 24;

struct input_parts {
    std::vector<u8> original;
    std::vector<u8> script;
};

input_parts split(const u8 *data, size_t size)
{
    input_parts p;
    if (size < length_size)
        return p;
    const size_t stated =
        size_t(data[0]) | size_t(data[1]) << 8 | size_t(data[2]) << 16 | size_t(data[3]) << 24;
    const size_t n = std::min(stated, size - length_size);
    p.original.assign(data + length_size, data + length_size + n);
    p.script.assign(data + length_size + n, data + size);
    return p;
}

size_t join(const input_parts &p, u8 *data)
{
    const size_t n = p.original.size();
    for (size_t i = 0; i < length_size; i++)
        data[i] = u8(n >> (8 * i));
    std::copy(p.original.begin(), p.original.end(), data + length_size);
    std::copy(p.script.begin(), p.script.end(), data + length_size + n);
    return length_size + n + p.script.size();
}

// The script, read from the front; past its end every byte reads as 0.
class script_reader {
  public:
    explicit script_reader(const std::vector<u8> &s) : s_(s) {}
    bool done() const { return at_ >= s_.size(); }
    u8 byte() { return at_ < s_.size() ? s_[at_++] : 0; }
    // A length byte, then that many bytes.
    std::string text()
    {
        const size_t n = std::min<size_t>(byte(), s_.size() - at_);
        std::string t(s_.begin() + std::ptrdiff_t(at_), s_.begin() + std::ptrdiff_t(at_ + n));
        at_ += n;
        return t;
    }
    // A count byte, then a text repeated count + 1 times: a file may be
    // large and compressible, or any bytes at all.
    std::vector<u8> data()
    {
        const size_t times = size_t(byte()) + 1;
        const std::string piece = text();
        std::vector<u8> out;
        out.reserve(times * piece.size());
        for (size_t k = 0; k < times; k++)
            out.insert(out.end(), piece.begin(), piece.end());
        return out;
    }

  private:
    const std::vector<u8> &s_;
    size_t at_ = 0;
};

// ---- Trees ----

enum class origin {
    original, // the original's last member at the path, untouched
    replaced, // an original member with new bytes
    added,
};

struct model_entry {
    bool is_dir = false;
    std::vector<u8> data;
    origin from = origin::original;
    bool was_compressed = false; // replaced: the original member was compressed
};

using tree = std::map<std::string, model_entry>;

// A sink that keeps the container in memory, up to a bound no write of the
// edit's can need: a write past it is a fault, not an allocation to make.
struct bounded_sink final : container_sink {
    std::vector<u8> out;
    u64 bound = 0;

    explicit bounded_sink(u64 most) : bound(most) {}
    error write_at(u64 offset, const u8 *p, size_t n, bool /*lasting*/) override
    {
        check(offset <= bound && n <= bound - offset);
        if (out.size() < offset + n)
            out.resize(size_t(offset + n));
        if (n > 0)
            std::memcpy(out.data() + offset, p, n);
        return {};
    }
    error truncate(u64 size) override
    {
        check(size <= bound);
        out.resize(size_t(size));
        return {};
    }
    error sync() override { return {}; }
};

// The tree unwrap-bundle writes from an archive that reads through: each
// path's last member stands, a directory named twice is one, and a path
// is never a file and a directory both.
tree read_tree(const archive &a)
{
    tree t;
    for (const archive_entry &e : a.entries()) {
        const std::string path = a.path(e);
        const auto [it, fresh] = t.try_emplace(path);
        check(fresh || it->second.is_dir == e.is_dir);
        it->second.is_dir = e.is_dir;
        if (!e.is_dir)
            check(!a.read(e, it->second.data));
    }
    return t;
}

bool begins_with_tag(const std::vector<u8> &data)
{
    return data.size() >= lz77_tag_size && be32(data.data()) == lz77_tag;
}

// A path's components, split at each slash; an empty one is no name.
std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> parts(1);
    for (const char c : path) {
        if (c == '/')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

// A name that no rule of the format can refuse: short, of letters, digits
// and underscores.
bool simple(const std::string &name)
{
    return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// What the tree says of an add: whether it must be refused, and whether it
// must be taken. A path with a component no directory can hold, or one
// leading through a file, or over an entry a file would replace, is
// refused; a path of simple names in a free place, shallow enough, is
// taken. Neither holds of the names the format's own rules decide.
struct add_outlook {
    bool must_fail = false;
    bool must_pass = false;
};

add_outlook outlook(const tree &t, const std::string &path, bool is_dir)
{
    add_outlook o;
    const std::vector<std::string> parts = components(path);
    // The string table ends every name with a NUL: one inside a name would
    // cut it short.
    const auto writable = [](const std::string &p) {
        return plain_name(p) && p.find('\0') == std::string::npos;
    };
    if (!std::all_of(parts.begin(), parts.end(), writable)) {
        o.must_fail = true;
        return o;
    }
    std::string prefix;
    bool all_simple = true;
    for (size_t i = 0; i < parts.size(); i++) {
        prefix += (i > 0 ? "/" : "") + parts[i];
        all_simple = all_simple && simple(parts[i]);
        const auto it = t.find(prefix);
        if (it == t.end())
            continue;
        if (!it->second.is_dir || (i + 1 == parts.size() && !is_dir)) {
            o.must_fail = true;
            return o;
        }
    }
    o.must_pass = all_simple && parts.size() - (is_dir ? 0 : 1) <= size_t(max_open_dirs);
    return o;
}

// ---- The edits ----

class session {
  public:
    session(edit &e, const archive &original, tree &t) : e_(e), original_(original), t_(t)
    {
        for (const archive_entry &entry : original.entries())
            original_paths_.push_back(original.path(entry));
        header_ = original.header();
    }

    void run(const std::vector<u8> &script)
    {
        script_reader r(script);
        for (int k = 0; k < most_edits && !r.done(); k++) {
            const u8 what = r.byte();
            switch (what % 5) {
            case 0: {
                const std::string path = pick_path(r);
                replace(path, r.data());
                break;
            }
            case 1: {
                const std::string path = pick_path(r);
                add(path, false, r.data());
                break;
            }
            case 2: add(pick_path(r), true, {}); break;
            case 3: remove(pick_path(r)); break;
            default: replace_header(r.data()); break;
            }
        }
    }

    bool changed() const { return changed_; }
    const std::vector<u8> &header() const { return header_; }

  private:
    static std::string pick(const std::vector<std::string> &paths, size_t index)
    {
        return paths.empty() ? std::string() : paths[index % paths.size()];
    }

    // A selector byte: its low bits say where the path comes from, the
    // others which one.
    std::string pick_path(script_reader &r) const
    {
        const u8 selector = r.byte();
        const size_t index = selector >> 2U;
        std::vector<std::string> paths;
        for (const auto &[path, entry] : t_)
            paths.push_back(path);
        switch (selector & 3U) {
        case 0: // one of the tree's
            return pick(paths, index);
        case 1: // one of the original's, removed or not
            return pick(original_paths_, index);
        case 2: { // a name below one of the tree's
            const std::string parent = pick(paths, index);
            const std::string name = r.text();
            return parent.empty() ? name : parent + "/" + name;
        }
        default: return r.text();
        }
    }

    void replace(const std::string &path, std::vector<u8> data)
    {
        const auto it = t_.find(path);
        const bool file = it != t_.end() && !it->second.is_dir;
        const error err = e_.replace(path, data);
        check(!err == file);
        if (err)
            return;
        model_entry &m = it->second;
        if (m.from == origin::original) {
            const archive_entry *was = original_.find(path);
            check(was != nullptr && !was->is_dir);
            m.from = origin::replaced;
            m.was_compressed = was->compressed;
        }
        m.data = std::move(data);
        changed_ = true;
    }

    void add(const std::string &path, bool is_dir, std::vector<u8> data)
    {
        const add_outlook o = outlook(t_, path, is_dir);
        const error err = is_dir ? e_.add_dir(path) : e_.add_file(path, data);
        check(!(o.must_fail && !err) && !(o.must_pass && err));
        if (err)
            return;
        // The directories on the way, then the entry, each unless it is
        // there already.
        const auto make = [&](const std::string &at, bool dir) -> model_entry * {
            const auto [it, fresh] = t_.try_emplace(at);
            if (!fresh)
                return nullptr;
            it->second.from = origin::added;
            it->second.is_dir = dir;
            changed_ = true;
            return &it->second;
        };
        const std::vector<std::string> parts = components(path);
        std::string prefix;
        for (size_t i = 0; i + 1 < parts.size(); i++) {
            prefix += (i > 0 ? "/" : "") + parts[i];
            make(prefix, true);
        }
        if (model_entry *m = make(path, is_dir); m != nullptr && !is_dir)
            m->data = std::move(data);
    }

    void remove(const std::string &path)
    {
        const bool there = !path.empty() && t_.contains(path);
        const error err = e_.remove(path);
        check(!err == there);
        if (err)
            return;
        const std::string below = path + "/";
        for (auto it = t_.begin(); it != t_.end();)
            it = it->first == path || it->first.starts_with(below) ? t_.erase(it) : std::next(it);
        changed_ = true;
    }

    // The data over the front of the header block as it stands.
    void replace_header(const std::vector<u8> &data)
    {
        std::copy_n(data.begin(), std::min(data.size(), header_.size()), header_.begin());
        e_.replace_header(header_.data());
        changed_ = true;
    }

    edit &e_;
    const archive &original_;
    tree &t_;
    std::vector<std::string> original_paths_;
    std::vector<u8> header_;
    bool changed_ = false;
};

// ---- The container written ----

// The largest power of two up to 32 that divides every member's offset.
u32 alignment(const archive &a)
{
    u32 align = 32;
    for (const archive_entry &e : a.entries())
        while (!e.is_dir && align > 1 && e.offset % align != 0)
            align /= 2;
    return align;
}

// The string table of a container that opened: from the end of the node
// table to the data offset.
std::vector<u8> string_table(const std::vector<u8> &c)
{
    const u8 *a = c.data() + header_block_size;
    const u64 data_offset = be32(a + offsetof(U8_archive_header, data_offset));
    const u64 nodes = be32(a + rootnode_offset + offsetof(U8_node, size));
    const u64 from = rootnode_offset + sizeof(U8_node) * nodes;
    check(from <= data_offset && header_block_size + data_offset <= c.size());
    return {a + from, a + data_offset};
}

std::vector<u8> member_bytes(const std::vector<u8> &c, const archive_entry &e)
{
    const size_t from = size_t(header_block_size + e.offset);
    check(from <= c.size() && e.size <= c.size() - from);
    return {c.begin() + std::ptrdiff_t(from), c.begin() + std::ptrdiff_t(from + e.size)};
}

void check_written(const std::vector<u8> &original_bytes, const archive &original, const session &s,
                   const tree &t, const std::vector<u8> &out)
{
    memory_random_source src(out.data(), out.size());
    archive back;
    check(!back.open(src));
    check(!back.check());
    check(back.header() == s.header());

    const tree got = read_tree(back);
    check(got.size() == t.size());
    bool all_stored = !original.entries().empty();
    bool any_member = false;
    for (const archive_entry &e : original.entries()) {
        any_member = any_member || !e.is_dir;
        all_stored = all_stored && (e.is_dir || !e.compressed);
    }
    all_stored = all_stored && any_member;
    for (const auto &[path, want] : t) {
        const auto it = got.find(path);
        check(it != got.end() && it->second.is_dir == want.is_dir);
        if (want.is_dir)
            continue;
        check(it->second.data == want.data);
        const archive_entry *now = back.find(path);
        check(now != nullptr && !now->is_dir);
        const bool tagged = begins_with_tag(want.data);
        switch (want.from) {
        case origin::original: {
            const archive_entry *was = original.find(path);
            check(was != nullptr && member_bytes(out, *now) == member_bytes(original_bytes, *was));
            break;
        }
        case origin::replaced: check(now->compressed == (want.was_compressed || tagged)); break;
        case origin::added:
            check(!tagged || now->compressed);
            check(!all_stored || now->compressed == tagged);
            check(!now->compressed || tagged || now->size - imd5_wrapper_size < want.data.size());
            break;
        }
    }

    const u32 align = alignment(original);
    for (const archive_entry &e : back.entries())
        check(e.is_dir || e.offset % align == 0);
    const std::vector<u8> before = string_table(original_bytes);
    const std::vector<u8> after = string_table(out);
    check(after.size() >= before.size() && std::equal(before.begin(), before.end(), after.begin()));

    if (!s.changed())
        check(out == original_bytes);
    // What this edit wrote, a second one takes as its original, and gives
    // back as it is.
    edit again;
    check(!again.open(src));
    bounded_sink sink(out.size());
    check(!again.write(sink));
    check(sink.out == out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size)
{
    input_parts in = split(data, size);
    fix_digests(in.original.data(), in.original.size());
    memory_random_source src(in.original.data(), in.original.size());
    edit e;
    if (e.open(src))
        return 0;
    const archive &original = e.original();
    tree t = read_tree(original);
    session s(e, original, t);
    s.run(in.script);

    for (const auto &[path, entry] : t)
        check(e.at(path) == (entry.is_dir ? edit::kind::dir : edit::kind::file));
    for (const archive_entry &entry : original.entries())
        if (const std::string path = original.path(entry); !t.contains(path))
            check(e.at(path) == edit::kind::none);

    // Every byte in: the original, and each file at most as long as the
    // script's bytes repeated 256 times, stored or compressed; the tables
    // and the alignment on top.
    bounded_sink sink(in.original.size() + u64(in.script.size()) * 300 + (u64{1} << 20));
    if (const error err = e.write(sink)) {
        check(s.changed() && err.kind != error_kind::usage && !err.message.empty());
        return 0;
    }
    check_written(in.original, original, s, t, sink.out);
    return 0;
}

// One part changed at a time, now and then the whole input, so that the
// script and the original each keep their shape while the other changes.
extern "C" size_t LLVMFuzzerCustomMutator(u8 *data, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand random(seed);
    const unsigned choice = unsigned(random() % 8);
    input_parts p = split(data, size);
    const bool original = choice < 4;
    std::vector<u8> &part = original ? p.original : p.script;
    const size_t other = length_size + (original ? p.script.size() : p.original.size());
    if (choice == 7 || size < length_size || other >= max_size)
        return LLVMFuzzerMutate(data, size, max_size);
    const size_t old = part.size();
    part.resize(max_size - other);
    part.resize(LLVMFuzzerMutate(part.data(), old, part.size()));
    return join(p, data);
}
