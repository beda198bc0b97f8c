// Packing a tree into the canonical container: the same tree always gives the
// same bytes. Entries are sorted by the bytes of their names, nodes laid out
// in preorder, identical names share one string, and members start at
// 32-byte boundaries. Each file is compressed when its LZ77 payload comes out
// strictly shorter than its bytes, or always when it begins with the LZ77 tag
// (stored, it would be read back as a stream), unless it is to be stored.
#ifndef BUNDLE_PACK_H
#define BUNDLE_PACK_H

#include <bundle/error.h>
#include <bundle/export.h>
#include <bundle/format.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bundle {

// Our own choice, not the format's: members and the data area start at
// multiples of this, so the gaps stay below the reader's limit.
constexpr u64 member_alignment = 32;
static_assert(member_alignment <= max_gap + 1);
// A member is the wrapper and the file's bytes, and its length a 32-bit
// field, as an archive offset is.
constexpr u64 max_file_size = max_archive_offset - imd5_wrapper_size;

// ---- What may be packed ----
// The one judge of whether an entry may go into a container, so that nothing
// packed is what unwrap-bundle refuses: the plan, edit, the programs' walk,
// the Python module's Builder and the page all ask here.

// What keeps an entry out, in the order the checks are made.
enum class entry_refusal {
    none,
    unsafe_name, // not one plain path component (plain_name)
    header_file, // the header block's own name at the top (is_header_file)
    too_deep,    // a directory deeper than unwrap-bundle holds open
    too_large,   // a file whose member's length would not fit 32 bits
};

// The name alone, at its depth (1 at the top): for a walk that looks at a
// name before it looks at what stands under it.
BUNDLE_API entry_refusal name_refusal(std::string_view name, int depth);
// A directory, or a file of size bytes, named name at depth.
BUNDLE_API entry_refusal entry_refusal_for(std::string_view name, int depth, bool is_dir, u64 size);
// Every component of a '/'-separated path from the top, in turn, each a
// directory but the last: an empty one (a slash at either end, or two
// together) is an unsafe name.
BUNDLE_API entry_refusal path_refusal(std::string_view path, bool is_dir, u64 size);
// The fault of a refusal, naming the entry as the caller shows it (the
// header file's line, which the streaming reader gives too, names none); no
// fault for entry_refusal::none.
BUNDLE_API error refusal_fault(entry_refusal why, const std::string &shown);
// The fault of an entry that is no longer what the walk saw (a file whose
// size, or kind, changed before its bytes were read): the walk's promise,
// that the container holds the tree as it was, is one no input can keep.
BUNDLE_API error changed_fault(const std::string &shown);
// The fault of a path that goes on below a file: the file stands where the
// path needs a directory, named as the caller shows it.
BUNDLE_API error not_a_directory_fault(const std::string &shown);

// The order of a directory's entries in the container: by the bytes of
// their names. A walk that adds them in this order meets their faults in the
// order the container will hold them.
struct name_order {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};
BUNDLE_API void sort_names(std::vector<std::string> &names);

// One directory or file of the tree, in the canonical order once the plan is
// finished.
struct pack_node {
    std::string name; // empty for the root
    bool is_dir = false;
    u32 parent = 0; // the directory holding it
    u32 end = 0;    // directories: the index after their contents
    int depth = 0;  // 0 for the root, 1 at the top
    u64 size = 0;   // files: their length
    u16 name_offset = 0;
};

// The tree to pack: its directories and files, added in any order, then laid
// out once by finish. Every name is checked as it is added; paths in faults
// are the display root (the directory as the user named it), a slash and the
// path below it, or that path alone when the display root is empty.
class BUNDLE_API pack_plan {
  public:
    explicit pack_plan(std::string display_root = {});

    // A directory or file with a parent added before it (0: the root): its
    // index among the entries added, which finish reorders; or the fault (an
    // unsafe name, nesting deeper than unwrap-bundle holds, a file too
    // large, or an entry that is already there as the other kind), and
    // nothing added. A directory added again is the same one, and its index.
    result<u32> add_dir(u32 parent, std::string_view name);
    result<u32> add_file(u32 parent, std::string_view name, u64 size);
    // The same by '/'-separated path from the top, its missing directories
    // added on the way. A directory added again is the same one; a file added
    // again is a fault. A path refused leaves the tree as it was.
    error add_dir(std::string_view path);
    error add_file(std::string_view path, u64 size);

    // Lays the tree out in the canonical order, with its string table. Its
    // fault: names too many for 16-bit offsets.
    error finish();

    // Once finished: every node in preorder, the root first.
    const std::vector<pack_node> &nodes() const { return nodes_; }
    const std::string &strings() const { return strings_; }
    // Directories below the root, at the deepest.
    int max_depth() const { return max_depth_; }
    // As faults name it.
    std::string display_path(u32 index) const;

  private:
    result<u32> add(u32 parent, std::string_view name, bool is_dir, u64 size);
    // The directories of a path, as add_dir(path) adds them: the last one's
    // index. entry: the last is the entry being added, not one a path below
    // it needs, so that a file standing there is one already in the tree.
    result<u32> add_dirs(std::string_view path, bool entry);
    void drop_from(size_t count);
    std::string added_path(u32 index) const;
    error path_fault(std::string_view path, bool is_dir, u64 size) const;

    std::string root_;
    // As added: children by name, in the container's order.
    struct added {
        pack_node node;
        std::map<std::string, u32, name_order> children;
    };
    std::vector<added> added_;
    std::vector<pack_node> nodes_;
    std::string strings_;
    int max_depth_ = 0;
};

// Where the container goes: bytes at any offset up to the end of what it has
// been given so far, which extends it.
struct BUNDLE_API container_sink {
    virtual ~container_sink() = default;
    // Writes n bytes at offset. When lasting, the bytes stay as they are
    // until the sink's next call returns, so the sink may write them on
    // another thread meanwhile and report that write's fault from a later
    // call; otherwise only until this call returns.
    virtual error write_at(u64 offset, const u8 *p, size_t n, bool lasting) = 0;
    // Drops every byte from size on.
    virtual error truncate(u64 size) = 0;
    // Every write handed over is done. A sink that writes every call's
    // bytes before it returns has nothing to wait for.
    virtual error sync() { return {}; }
};

// A container made in memory, in a vector that grows as the bytes come.
class BUNDLE_API memory_sink final : public container_sink {
  public:
    error write_at(u64 offset, const u8 *p, size_t n, bool lasting) override;
    error truncate(u64 size) override;
    const std::vector<u8> &bytes() const { return bytes_; }
    std::vector<u8> take() { return std::move(bytes_); }

  private:
    std::vector<u8> bytes_;
};

// Where the files' bytes come from.
struct BUNDLE_API pack_input {
    virtual ~pack_input() = default;
    // Each directory as the packer passes it in order, on the calling thread,
    // and as it leaves it: an input that must open it can check it is still
    // there.
    // An input that opens nothing has nothing to check.
    virtual error enter_dir(const pack_plan & /*plan*/, u32 /*index*/) { return {}; }
    virtual error leave_dir(const pack_plan & /*plan*/, u32 /*index*/) { return {}; }
    // Exactly the file's bytes, as many as the plan holds, into dst. With
    // ahead, the call comes from a thread of the packer's own, before the
    // packer comes to the file and maybe beside other such calls; an input
    // that lacks there what it needs (a descriptor, say) sets later, and is
    // asked again in turn on the calling thread. Otherwise the call comes in
    // turn, between the enter_dir and leave_dir of its directory.
    virtual error load(const pack_plan &plan, u32 index, u8 *dst, size_t n, bool ahead, bool &later) = 0;
};

// The one directory cursor over a plan: taken through its nodes in order, it
// tells the input of each directory as it is entered, at its node, and as it
// is left, after its last entry. For the packer, and for anyone who walks a
// plan's files in turn as the packer would (repacking like an original).
class BUNDLE_API plan_cursor {
  public:
    plan_cursor(const pack_plan &plan, pack_input &in) : plan_(plan), in_(in) {}
    // Before node index: enters it when it is a directory.
    error arrive(u32 index);
    // After node index: leaves every directory that ends with it.
    error pass(u32 index);

  private:
    const pack_plan &plan_;
    pack_input &in_;
    u32 dir_end_[max_open_dirs + 2] = {};
    u32 dir_index_[max_open_dirs + 2] = {};
    int depth_ = 0;
};

// The threads ahead (pack_options::threads_ahead) work on small files, most
// of their time in the system: opening, reading, and the page faults of the
// buffers they fill. Beyond 8 of them the kernel's locks took more than they gave (W4's 20,000 files in
// 0.07 s on 8 threads with 0.13 s of system time, 0.09 to 0.10 s on 15 with
// 0.37 to 0.46 s), and more threads than cores still helped where cores are
// few (W4's tree on 2 cores: 0.17 s on 8 threads, 0.20 s on 2).
constexpr unsigned pack_threads_ahead_most = 8;

struct pack_options {
    bool store = false; // store every member, but one that begins with the LZ77 tag
    // Threads that load, compress and hash files of up to 4 MiB ahead of the
    // packer's turn; 0 for none. Each then calls thread_start first, if set.
    unsigned threads_ahead = 0;
    void (*thread_start)() = nullptr;
    // The encoder's threads for a larger file, parsed in the packer's turn;
    // 0 for default_threads(). The bytes are the same for any number.
    unsigned encoder_threads = 0;
    // If given, asked on the calling thread before each file and between
    // the pieces of the work on a file in turn (the encoder's blocks and its
    // weighing, every MiB stored and hashed), and while it waits for a file
    // prepared ahead: a fault it returns stops the packing, which
    // returns it. A file of hundreds of MiB then stops within milliseconds.
    std::function<error()> stop = {};
};

// The most bytes the finished plan's container can come to, whatever its
// files hold: for a caller that packs into memory it must take at once.
BUNDLE_API u64 pack_size_most(const pack_plan &plan);

// Packs the finished plan, its header block of header_block_size bytes
// first, into the sink. The header block and room for the tables are written
// before any member, so that a sink that is a file shows the work begun.
BUNDLE_API error pack(const pack_plan &plan, const u8 *header, pack_input &in, container_sink &out,
                      const pack_options &options);

} // namespace bundle

#endif
