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
// What write copies from the original is checked as it goes against what
// open read: each wrapper and gap byte for byte, each payload against its
// wrapper's digest, the bytes after the last member against theirs. An
// original that changed or shrank in between is a fault, never a container.
#ifndef BUNDLE_EDIT_H
#define BUNDLE_EDIT_H

#include <bundle/archive.h>
#include <bundle/error.h>
#include <bundle/export.h>
#include <bundle/format.h>
#include <bundle/lz77.h>
#include <bundle/pack.h>
#include <bundle/reader.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bundle {

class BUNDLE_API edit {
  public:
    // An edit over no original yet: open gives it one.
    edit();
    ~edit();
    // Movable, not copyable. An edit moved from may be opened again, or
    // assigned to, or destroyed.
    edit(edit &&other) noexcept;
    edit &operator=(edit &&other) noexcept;
    edit(const edit &) = delete;
    edit &operator=(const edit &) = delete;

    // Opens the original that src holds, which must outlive the edit, and
    // reads it through as unwrap-bundle extracts it: a container that it
    // could not extract is refused with the fault it would meet. Whatever
    // the edit held before is dropped.
    error open(random_source &src);
    // The same, its read-through on the threads options allows.
    error open(random_source &src, const read_options &options);

    // The original, as open indexed it, to read its members from; opened
    // again, it would no longer be what the edit was made over.
    const archive &original() const;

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
    void show_paths_under(std::string root);
    // The encoder's options for the files write compresses anew: its number
    // of threads (0, as after open: default_threads()) and what each of its
    // threads runs first.
    void encode_with(const lz77_options &options);
    // A fault of write met reading the original (it changed after open, or
    // could not be read) is shown as original_fault shows it under name; as
    // it is when name is empty, as it is after open.
    void show_original_as(std::string name);

  private:
    // The original as the edit sees it, and the changes made to it.
    struct state;
    std::unique_ptr<state> state_;
};

// A fault of an original, as the programs show it: its name and ": " in front
// of the line, unless the line names it already (a read fault, "Cannot read
// <name>: <reason>"). Only a fault that is one is changed.
BUNDLE_API error original_fault(error err, std::string_view name);

} // namespace bundle

#endif
