// Packing a directory tree like the container it was unpacked from: the tree
// is compared with that original, and only what differs is changed in it, so
// that an unchanged tree gives the original back, byte for byte.
#ifndef UNWRAP_BUNDLE_LIKE_TREE_H
#define UNWRAP_BUNDLE_LIKE_TREE_H

#include <bundle/archive.h>
#include <bundle/edit.h>
#include <bundle/error.h>
#include <bundle/format.h>
#include <bundle/pack.h>
#include <platform/platform.h>

#include <memory>
#include <string>

namespace like_tree {

// The original, open for as long as the edit over it is made and written.
struct original {
    std::unique_ptr<platform::random_file> src;
    std::string name; // as given, for its faults
    bundle::edit edit;
};

// Opens the container at path and reads it through as unwrap-bundle
// extracts it. A fault is unwrap-bundle's own, the container's path in front
// of a line that does not name it already. Read through on the threads
// options allows.
bundle::error open(const char *path, original &o, const bundle::read_options &options);

// Every difference between the walked tree (the plan, finished, and its
// header block) and the original, made in the original's edit: a file whose
// bytes differ is replaced, an entry missing from the tree removed, a new
// one added, and one that changed kind removed and added.
bundle::error compare(original &o, const bundle::pack_plan &plan, bundle::pack_input &in,
                      const bundle::u8 (&header)[bundle::header_block_size]);

} // namespace like_tree

#endif
