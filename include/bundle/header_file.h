// The header block as a tree to pack holds it: header.imet at the tree's top
// (header_file_name), copied into the container as it is. The rule of what
// may stand there, with its fault, for every packer of a tree: the programs'
// walk and the page.
#ifndef BUNDLE_HEADER_FILE_H
#define BUNDLE_HEADER_FILE_H

#include <bundle/error.h>
#include <bundle/export.h>
#include <bundle/format.h>

#include <string>

namespace bundle {

// What stands at the header file's place, a regular file or not, of size
// bytes: no fault when it is a regular file of exactly header_block_size
// bytes; otherwise the fault, naming it shown, as the caller's faults name
// paths. Nothing at all standing there is the caller's own fault to tell
// ("Cannot open <path>: <reason>"), in the words of whatever it opens.
BUNDLE_API error header_file_fault(const std::string &shown, bool regular_file, u64 size);

} // namespace bundle

#endif
