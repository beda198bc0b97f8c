// The page's door into the library, compiled with em++ and run in a Web
// Worker. The worker holds the user's file and hands its bytes over a slice at
// a time (host.readAt), so no copy of the whole container is made here; what
// the library meets goes back to it as calls on host, in the order met. Each
// exported call returns the fault's message, the programs' own line made one
// line as they print it, or an empty string. The page states no rule of its
// own: what the library rules, the words of its listing and the lines of
// its faults come from here.
#include <bundle/archive.h>
#include <bundle/header_file.h>
#include <bundle/listing.h>
#include <bundle/pack.h>
#include <bundle/reader.h>

#include <emscripten/emscripten.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace bundle;

// JavaScript's side, in the worker. Offsets go as doubles, which hold every
// offset a container can have exactly.
EM_JS(size_t, host_read_at, (double offset, u8 *dst, size_t n),
      { return Module.host.readAt(offset, HEAPU8.subarray(dst, dst + n)); });
// Text goes as its bytes, which the worker decodes: each listing event with
// the listing's own words for it.
EM_JS(void, host_count, (u32 entries, const char *line, size_t line_size),
      { Module.host.count(entries, HEAPU8.slice(line, line + line_size)); });
// An entry goes with its name and path as the page shows them (each byte
// that is not UTF-8 text escaped, as the library shows it), the path it
// takes in the page's zip, and the fault unwrap-bundle would meet creating
// it, if any.
EM_JS(void, host_dir,
      (const char *name, size_t name_size, const char *path, size_t path_size, int depth, const char *line,
       size_t line_size, const char *zip, size_t zip_size, const char *unwritable, size_t unwritable_size),
      {
          Module.host.dir(HEAPU8.slice(name, name + name_size), HEAPU8.slice(path, path + path_size), depth,
                          HEAPU8.slice(line, line + line_size), HEAPU8.slice(zip, zip + zip_size),
                          HEAPU8.slice(unwritable, unwritable + unwritable_size));
      });
// A length goes as a double too: a u32 reaches JavaScript as a signed int.
EM_JS(void, host_member,
      (const char *name, size_t name_size, const char *path, size_t path_size, int depth, double size,
       bool compressed, const char *line, size_t line_size, const char *words, size_t words_size,
       const char *zip, size_t zip_size, const char *unwritable, size_t unwritable_size),
      {
          Module.host.member(HEAPU8.slice(name, name + name_size), HEAPU8.slice(path, path + path_size),
                             depth, size, compressed, HEAPU8.slice(line, line + line_size),
                             HEAPU8.slice(words, words + words_size), HEAPU8.slice(zip, zip + zip_size),
                             HEAPU8.slice(unwritable, unwritable + unwritable_size));
      });
EM_JS(void, host_checked,
      (double expanded, const char *line, size_t line_size, const char *words, size_t words_size,
       const char *verdict, size_t verdict_size),
      {
          Module.host.checked(expanded, HEAPU8.slice(line, line + line_size),
                              HEAPU8.slice(words, words + words_size),
                              HEAPU8.slice(verdict, verdict + verdict_size));
      });
EM_JS(void, host_piece, (const u8 *p, size_t n), { Module.host.piece(HEAPU8.subarray(p, p + n)); });
// A file given to pack, by the number the worker gave it, with its path as
// the faults name it (for a fault of its reading): the bytes it gave, or -1
// for a file it could not read at all.
EM_JS(size_t, host_load, (u32 id, const char *shown, size_t shown_size, u8 *dst, size_t n), {
    return Module.host.load(id, HEAPU8.slice(shown, shown + shown_size), HEAPU8.subarray(dst, dst + n));
});
EM_JS(void, host_write_at, (double offset, const u8 *p, size_t n),
      { Module.host.writeAt(offset, HEAPU8.subarray(p, p + n)); });
EM_JS(void, host_truncate, (double size), { Module.host.truncate(size); });

namespace {

// The message last returned, kept for JavaScript to read.
std::string last;

// A fault as the programs print it: one line, whatever its names hold.
const char *answer(const error &err)
{
    last = err ? as_one_line(err.message) : std::string();
    return last.c_str();
}

// The user's file, read where the worker says: at any offset for the index,
// and through the library's sequential view for the streaming reader.
class file_source final : public random_source {
  public:
    explicit file_source(u64 size) : size_(size) {}
    u64 size() const override { return size_; }
    result<size_t> read_at(u64 offset, u8 *dst, size_t n) override
    {
        if (offset >= size_)
            return size_t{0};
        if (n > size_ - offset)
            n = size_t(size_ - offset);
        return host_read_at(double(offset), dst, n);
    }

  private:
    u64 size_;
};

// Counts what a member expands to, keeping none of it: the listing's words.
class counting_sink final : public member_sink {
  public:
    void begin(const member_info &) override {}
    void write(const u8 *, size_t) override {}
    error commit(const member_info &m, u64 expanded) override
    {
        const std::string line = listing_checked(m.compressed, expanded);
        const std::string words = listing_expanded(m.compressed, expanded);
        host_checked(double(expanded), line.data(), line.size(), words.data(), words.size(),
                     listing_verdict.data(), listing_verdict.size());
        return {};
    }
    void abort() override {}
};

// Where each entry goes in the page's zip: one path for each path of the
// container, and no path for two. A zip is read on systems that take more
// than a slash for a separator or a drive ("C:evil.txt"), and by extractors
// that refuse names that are not UTF-8 or longer than a file system holds:
// each byte of a name that is not text, and each character Windows reads
// apart (\ : * ? " < > |), is written %xx; a name still too long is cut,
// and a name taken already gets ~2, ~3, ... before its extension.
class zip_paths {
  public:
    zip_paths() { taken_.insert(std::string(header_file_name)); }
    const std::string &add(std::string_view name, std::string_view path)
    {
        if (const auto found = given_.find(path); found != given_.end())
            return found->second;
        const size_t slash = path.rfind('/');
        std::string parent;
        if (slash != std::string_view::npos)
            parent = given_[std::string(path.substr(0, slash))] + "/";
        const std::string written = component(name);
        std::string candidate = parent + written;
        for (int n = 2; !taken_.insert(candidate).second; n++) {
            const size_t dot = written.rfind('.');
            const size_t cut = dot == std::string::npos || dot == 0 ? written.size() : dot;
            candidate = parent + written.substr(0, cut) + "~" + std::to_string(n) + written.substr(cut);
        }
        return given_[std::string(path)] = candidate;
    }

  private:
    static std::string component(std::string_view name)
    {
        static constexpr std::string_view apart = ":*?\"<>|";
        const std::string shown = listing_shown_name(name);
        std::string out;
        for (size_t at = 0; at < shown.size(); at++) {
            const unsigned char ch = static_cast<unsigned char>(shown[at]);
            if (ch == '\\') { // an escape's \x: its two digits follow
                out.push_back('%');
                at++;
            } else if (ch < 0x20 || ch == 0x7F || apart.find(char(ch)) != std::string_view::npos) {
                static constexpr char hex[] = "0123456789abcdef";
                out.push_back('%');
                out.push_back(hex[ch >> 4]);
                out.push_back(hex[ch & 0xF]);
            } else {
                out.push_back(char(ch));
            }
        }
        // Room for a ~n; cut where no UTF-8 sequence is split.
        constexpr size_t most = max_written_name - 8;
        if (out.size() > max_written_name) {
            size_t cut = most;
            while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
                cut--;
            out.resize(cut);
            out.append("~1");
        }
        return out;
    }

    std::map<std::string, std::string, std::less<>> given_;
    std::set<std::string> taken_;
};

// A path as the page shows it: each component shown as the library shows it.
std::string shown_path(std::string_view path)
{
    std::string shown;
    for (;;) {
        const size_t slash = path.find('/');
        shown.append(listing_shown_name(path.substr(0, slash)));
        if (slash == std::string_view::npos)
            return shown;
        shown.push_back('/');
        path.remove_prefix(slash + 1);
    }
}

// The words of a fault for the page, one line as the programs print it.
std::string unwritable_line(std::string_view name, bool is_dir)
{
    const error err = written_name_fault(name, is_dir);
    return err ? as_one_line(err.message) : std::string();
}

// The walk of unwrap-bundle, with its listing's events and no tree written:
// the reader judges the tree it would write.
class listing final : public reader_events {
  public:
    error archive(u32 entries) override
    {
        const std::string line = listing_count(entries);
        host_count(entries, line.data(), line.size());
        return {};
    }
    error enter_dir(std::string_view name, std::string_view path, int depth) override
    {
        const std::string line = listing_dir(name, depth);
        const std::string shown = listing_shown_name(name), shown_at = shown_path(path);
        const std::string &zip = zip_.add(name, path);
        const std::string unwritable = unwritable_line(name, true);
        host_dir(shown.data(), shown.size(), shown_at.data(), shown_at.size(), depth, line.data(),
                 line.size(), zip.data(), zip.size(), unwritable.data(), unwritable.size());
        return {};
    }
    member_sink *member(const member_info &) override { return &sink_; }
    void listed(const member_info &m) override
    {
        const std::string line = listing_member(m.name, m.depth, m.size);
        const std::string words = listing_size(m.size);
        const std::string shown = listing_shown_name(m.name), shown_at = shown_path(m.path);
        const std::string &zip = zip_.add(m.name, m.path);
        const std::string unwritable = unwritable_line(m.name, false);
        host_member(shown.data(), shown.size(), shown_at.data(), shown_at.size(), m.depth, double(m.size),
                    m.compressed, line.data(), line.size(), words.data(), words.size(), zip.data(),
                    zip.size(), unwritable.data(), unwritable.size());
    }

  private:
    counting_sink sink_;
    zip_paths zip_;
};

// A member's bytes, handed to the worker as they come, up to a limit.
class piece_sink final : public member_sink {
  public:
    explicit piece_sink(u64 most) : left_(most) {}
    void begin(const member_info &) override {}
    void write(const u8 *p, size_t n) override
    {
        if (n > left_)
            n = size_t(left_);
        left_ -= n;
        if (n != 0)
            host_piece(p, n);
    }
    error commit(const member_info &, u64) override { return {}; }
    void abort() override {}

  private:
    u64 left_;
};

std::unique_ptr<file_source> opened;
std::unique_ptr<archive> indexed;

// The tree the user gave to pack, as the browser listed it: sorted here in
// the container's order, as wrap-bundle's walk sorts a directory. A file
// keeps the number the worker knows it by.
struct tree_node {
    bool is_dir = true;
    u64 size = 0;
    u32 id = 0;
    std::map<std::string, tree_node, name_order> children;
};

std::string pack_root;
tree_node pack_tree;

tree_node &node_at(std::string_view path, bool is_dir)
{
    tree_node *at = &pack_tree;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        auto it = at->children.find(name);
        if (it == at->children.end())
            it = at->children.emplace(std::string(name), tree_node{}).first;
        at = &it->second;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    at->is_dir = is_dir;
    return *at;
}

// wrap-bundle's walk: each directory's names in order, the header block
// left out at the top, each checked as the plan adds it.
error walk(pack_plan &plan, const tree_node &dir, u32 self, int depth)
{
    for (const auto &[name, child] : dir.children) {
        // The header block is no member; a header.imet further down is one.
        if (is_header_file(name, depth + 1))
            continue;
        if (!child.is_dir) {
            if (result<u32> added = plan.add_file(self, name, child.size); !added)
                return std::move(added).fault();
            continue;
        }
        result<u32> added = plan.add_dir(self, name);
        if (!added)
            return std::move(added).fault();
        if (error below = walk(plan, child, *added, depth + 1))
            return below;
    }
    return {};
}

// A file's bytes from the worker, exactly n of them, as wrap-bundle reads a
// file it has walked: fewer, and the file is no longer what the walk saw.
error load_file(const tree_node &file, const std::string &shown, u8 *dst, size_t n)
{
    if (host_load(file.id, shown.data(), shown.size(), dst, n) != n)
        return changed_fault(shown);
    return {};
}

// The files' bytes, from the worker, by the plan's nodes: each node's place
// in the tree given, found once the plan is laid out.
class file_input final : public pack_input {
  public:
    explicit file_input(const pack_plan &plan) : at_(plan.nodes().size(), &pack_tree)
    {
        for (size_t i = 1; i < at_.size(); i++) {
            const pack_node &node = plan.nodes()[i];
            at_[i] = &at_[node.parent]->children.find(node.name)->second;
        }
    }
    error load(const pack_plan &plan, u32 index, u8 *dst, size_t n, bool, bool &) override
    {
        return load_file(*at_[index], plan.display_path(index), dst, n);
    }

  private:
    std::vector<const tree_node *> at_;
};

class worker_sink final : public container_sink {
  public:
    error write_at(u64 offset, const u8 *p, size_t n, bool) override
    {
        host_write_at(double(offset), p, n);
        return {};
    }
    error truncate(u64 size) override
    {
        host_truncate(double(size));
        return {};
    }
};

} // namespace

extern "C" {

// The listing's first line for a container chosen by its name, as
// unwrap-bundle prints it given that file and no directory: the page's tree
// is the zip, named as that directory.
EMSCRIPTEN_KEEPALIVE const char *web_listing_start(const char *name)
{
    last = listing_start(default_outdir(name));
    return last.c_str();
}

// Reads the container through, as unwrap-bundle does, telling each entry.
EMSCRIPTEN_KEEPALIVE const char *web_list(double size)
{
    file_source file{u64(size)};
    sequential_source src(file);
    listing events;
    return answer(read_container(src, events));
}

// Indexes the same container for reading members at will.
EMSCRIPTEN_KEEPALIVE const char *web_index(double size)
{
    indexed.reset();
    opened = std::make_unique<file_source>(u64(size));
    indexed = std::make_unique<archive>();
    const error err = indexed->open(*opened);
    // The entries before a fault stay readable, as unwrap-bundle wrote them.
    return answer(err);
}

EMSCRIPTEN_KEEPALIVE u32 web_entries() { return indexed ? u32(indexed->entries().size()) : 0; }

// The format's header block: its size, and the name of its copy at the top
// of the tree unwrap-bundle writes.
EMSCRIPTEN_KEEPALIVE size_t web_header_size() { return header_block_size; }

EMSCRIPTEN_KEEPALIVE const char *web_header_name()
{
    static const std::string name(header_file_name);
    return name.c_str();
}

// The header block, copied to dst (header_block_size bytes), once indexed.
EMSCRIPTEN_KEEPALIVE bool web_header(u8 *dst)
{
    if (!indexed || indexed->header().size() != header_block_size)
        return false;
    std::copy(indexed->header().begin(), indexed->header().end(), dst);
    return true;
}

// The entry at i of the index: a member's bytes, expanded and checked, in
// pieces, the first most bytes of them (a negative most: all).
EMSCRIPTEN_KEEPALIVE const char *web_read(u32 i, double most)
{
    if (!indexed || i >= indexed->entries().size())
        return answer(fault(error_kind::usage, "No such entry"));
    piece_sink sink(most < 0 ? ~u64(0) : u64(most));
    return answer(indexed->read(indexed->entries()[i], sink));
}

EMSCRIPTEN_KEEPALIVE void web_pack_begin(const char *root)
{
    pack_root = root;
    pack_tree = tree_node{};
}

// A directory, or a file the worker knows by id, at its path below the root.
EMSCRIPTEN_KEEPALIVE void web_pack_add(const char *path, double size, bool is_dir, u32 id)
{
    tree_node &node = node_at(path, is_dir);
    node.size = u64(size);
    node.id = id;
}

// Packs the tree added since web_pack_begin as wrap-bundle packs it, in
// its order of checks: the header block first, then the walk.
EMSCRIPTEN_KEEPALIVE const char *web_pack(bool store)
{
    // A folder picked empty comes without its name.
    const std::string header_path =
        (pack_root.empty() ? std::string() : pack_root + "/") + std::string(header_file_name);
    const auto found = pack_tree.children.find(header_file_name);
    if (found == pack_tree.children.end())
        return answer(
            fault(error_kind::read, "Cannot open %s: %s", header_path.c_str(), std::strerror(ENOENT)));
    const tree_node &header_file = found->second;
    if (error err = header_file_fault(header_path, !header_file.is_dir, header_file.size))
        return answer(err);
    u8 header[header_block_size];
    if (error err = load_file(header_file, header_path, header, sizeof header))
        return answer(err);
    pack_plan plan(pack_root);
    if (error err = walk(plan, pack_tree, 0, 0))
        return answer(err);
    if (error err = plan.finish())
        return answer(err);
    file_input in(plan);
    worker_sink out;
    pack_options options;
    options.store = store;
    return answer(pack(plan, header, in, out, options));
}

// A file the worker could not read, named as the faults name it, with the
// browser's reason: the line the programs give for a read that failed.
EMSCRIPTEN_KEEPALIVE const char *web_read_fault(const char *shown, const char *reason)
{
    return answer(fault(error_kind::read, "Cannot read %s: %s", shown, reason));
}

} // extern "C"
