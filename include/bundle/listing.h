// The listing unwrap-bundle prints as it writes the tree, in its words, for
// everyone who shows it: the program on its standard output, and the page
// (through its glue) under its table, whose cells take the same words. Each
// call gives the text of one part, its line end included where it has one.
// Names are shown as the archive holds them, raw: the listing is data, not
// a fault line.
#ifndef BUNDLE_LISTING_H
#define BUNDLE_LISTING_H

#include <bundle/error.h>
#include <bundle/export.h>
#include <bundle/format.h>

#include <string>
#include <string_view>

namespace bundle {

// The listing's first line, before the container is read: where the tree
// is written. "Extracting files to sample.bin.out.\n"
BUNDLE_API std::string listing_start(std::string_view outdir);
// Where unwrap-bundle writes the tree when it is given no directory: the
// container's last component with .out added, in the directory it runs in,
// cut to 127 bytes (the component first, then the whole). For the page, a
// chosen file's name is its last component.
constexpr size_t max_default_outdir = 127;
BUNDLE_API std::string default_outdir(std::string_view last_component);

// Once the archive's root is sound (reader_events::archive): the entries
// below the root, the root not counted. "Number of files: 7\n"
BUNDLE_API std::string listing_count(u32 entries);

// A directory, once entered: indented by its depth (1 at the top), its name
// and a slash. "  text/\n"
BUNDLE_API std::string listing_dir(std::string_view name, int depth);

// A member's line is told in two parts. Its start, once its bytes are read
// (reader_events::listed): indented by its depth as a directory is, its
// name and its length. "   story.txt (2948 bytes" A member at fault ends
// its line there, and the fault follows it.
BUNDLE_API std::string listing_member(std::string_view name, int depth, u32 size);
// Its end, once it is checked and complete: what a compressed one expanded
// to, and the digest's verdict. ", uncompressed 6000 bytes, md5 ok)\n"
BUNDLE_API std::string listing_checked(bool compressed, u64 expanded);

// The words of those lines for one who shows a member's parts apart, as the
// page's table does. Its length: "2948 bytes".
BUNDLE_API std::string listing_size(u64 size);
// What it expanded to: "uncompressed 6000 bytes" for a compressed member,
// nothing for a stored one, whose length says it all.
BUNDLE_API std::string listing_expanded(bool compressed, u64 expanded);
// The digest's verdict on a member checked.
constexpr std::string_view listing_verdict = "md5 ok";

// A name for one who can show only text (the page's table, its paths): the
// name as it is where it is UTF-8 text, and each byte that is not part of
// UTF-8 text as \xNN (two lower-case hex digits). Names that differ in
// their bytes differ here too: an archive's name holds no backslash (the
// reader refuses it), so every backslash shown starts an escape, and a
// U+FFFD the name holds stays one.
BUNDLE_API std::string listing_shown_name(std::string_view name);

// The longest name, in bytes, that the file systems unwrap-bundle writes to
// hold (NAME_MAX on POSIX systems, and as many UTF-16 units on Windows).
constexpr size_t max_written_name = 255;
// The fault unwrap-bundle meets creating an entry of a name longer than
// that, in its words: "Cannot create <name>: File name too long", or
// "Cannot create directory <name>: ..."; no fault for a name that fits.
// For one who judges a tree it does not write (the page).
BUNDLE_API error written_name_fault(std::string_view name, bool is_dir);

} // namespace bundle

#endif
