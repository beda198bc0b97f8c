// The listing unwrap-bundle prints as it writes the tree, in its words, for
// everyone who shows it: the program on its standard output, and the page
// (through its glue) under its table, whose cells take the same words. Each
// call gives the text of one part, its line end included where it has one.
// Names are shown as the archive holds them, raw: the listing is data, not
// a fault line.
#ifndef BUNDLE_LISTING_H
#define BUNDLE_LISTING_H

#include <bundle/export.h>
#include <bundle/format.h>

#include <string>
#include <string_view>

namespace bundle {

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

} // namespace bundle

#endif
