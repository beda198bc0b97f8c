// Containers that unwrap-bundle extracts without a fault but that no packer
// of ours would write: entries in no order, names shared or not, a string
// table in any order with bytes after its names, gaps of 0 to 32 bytes that
// are not zero, odd directory data offsets and end indices, reserved bytes
// set, bytes after the last member, and LZ77 streams our encoder would write
// differently. For the tests that a repack keeps what it does not change.
#ifndef UNWRAP_BUNDLE_TESTS_ODD_LAYOUT_H
#define UNWRAP_BUNDLE_TESTS_ODD_LAYOUT_H

#include "packed.h"

#include <bundle/pack.h>

#include <string>
#include <vector>

struct odd_layout {
    bytes container;
    // What unwrap-bundle writes from it: header.imet and the tree, the last
    // member of a repeated name standing.
    tree_map tree;
};

// The same seed, the same container.
odd_layout make_odd_layout(u32 seed);

#endif
