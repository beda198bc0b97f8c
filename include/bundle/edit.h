// Repacking a container like the original it came from: the changes made to
// its tree go in, and everything else keeps the original's bytes. An
// unchanged original gives its own bytes back, whatever its layout. What a
// change moves:
// - a changed member gets a new wrapper (the original's reserved bytes kept)
//   and payload, compressed if the original's was, stored if it was stored,
//   and compressed whenever the file begins with the LZ77 tag;
// - a new file or directory goes after the existing entries of its
//   directory, new entries among themselves in the bytes' order of their
//   names; a new file is stored when every member of the original is, and
//   otherwise compressed when that is shorter, as wrap-bundle packs it;
// - a removed entry is dropped; its name stays in the string table, and new
//   names are appended to it unless an existing one is the same;
// - members that must move keep the original's alignment, the largest power
//   of two up to 32 that divides every member's offset, with zero bytes in
//   front of them; a member that stands where it stood keeps its gap bytes.
// A name repeated within one directory, which unwrap-bundle writes over,
// keeps its earlier members as they are: a path names the last of them.
#ifndef BUNDLE_EDIT_H
#define BUNDLE_EDIT_H

#include <bundle/archive.h>
#include <bundle/error.h>
#include <bundle/format.h>
#include <bundle/pack.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bundle {

class edit {
  public:
    // Opens the original that src holds, which must outlive the edit, and
    // reads it through as unwrap-bundle extracts it: a container that it
    // could not extract is refused with the fault it would meet.
    error open(random_source &src);

    // The original, as open indexed it, to read its members from; opened
    // again, it would no longer be what the edit was made over.
    const archive &original() const { return original_; }

    // What the changed tree holds at a '/'-separated path.
    enum class kind { none, file, dir };
    kind at(std::string_view path) const;

    // The header block, header_block_size bytes.
    void replace_header(const u8 *block);
    // A file's bytes. Its faults: no such entry, or a directory there.
    error replace(std::string_view path, std::vector<u8> data);
    // A new file or directory, with its missing directories on the way. A
    // directory added again is the same one; a file added where the path is
    // taken is a fault, as is a name that unwrap-bundle would refuse.
    error add_file(std::string_view path, std::vector<u8> data);
    error add_dir(std::string_view path);
    // An entry, and everything below a directory. Its fault: no such entry.
    error remove(std::string_view path);

    // The changed container, from offset 0, into the sink.
    error write(container_sink &out) const;
    // A fault of write names an entry as root, '/' and its path, as
    // wrap-bundle names the files of the tree it packs; by its path alone
    // when root is empty, as it is after open.
    void show_paths_under(std::string root) { shown_root_ = std::move(root); }

  private:
    // A node of the original after the root, as the walk meets it.
    struct node {
        U8_node raw{};
        bool is_dir = false;
        u32 parent = 0; // the node index of the directory the walk has it in; 0 at the top
        u32 end = 0;    // directories: the index the walk leaves it at
        std::string path;
        u32 name_offset = 0;
        u64 before = 0; // members: where the stream stood, before the gap
        u64 offset = 0; // and where the member starts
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

    place find(std::string_view path) const;
    std::string shown(std::string_view path) const;
    u32 last_live(const std::vector<u32> &nodes) const;
    error add(std::string_view path, bool is_dir, std::vector<u8> data);
    class writer;

    random_source *src_ = nullptr;
    archive original_;
    std::vector<u8> header_;
    U8_archive_header u8_header_{};
    U8_node root_{};
    std::vector<u8> strings_;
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
};

} // namespace bundle

#endif
