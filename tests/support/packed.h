// What the packer's tests need beside the sandbox: trees on disk as plain
// maps, and a reader of containers written apart from both programs, which
// checks the canonical layout wrap-bundle promises.
#ifndef UNWRAP_BUNDLE_TESTS_PACKED_H
#define UNWRAP_BUNDLE_TESTS_PACKED_H

#include "container.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Relative path (with '/') to contents; a directory has none.
using tree_map = std::map<std::string, std::optional<bytes>>;

// Every directory and regular file under root; anything else throws.
tree_map snapshot(const std::filesystem::path &root);
// Creates the tree under root (made if missing), in the order given: parents
// are made on the way, so any order of the paths works.
void write_tree(const std::filesystem::path &root, const tree_map &tree,
                const std::vector<std::string> &order);
std::vector<std::string> paths_of(const tree_map &tree);

struct packed_member {
    std::string path;
    bool compressed = false;
    u32 payload_size = 0;
    u32 expanded_word = 0; // compressed only: the word after the tag
};

struct packed_container {
    // Each departure from the canonical layout, in words; empty when there is none.
    std::vector<std::string> faults;
    bytes header;
    std::vector<std::string> paths; // every node but the root, in node order; directories end in '/'
    std::vector<packed_member> members;
};

packed_container read_packed(const bytes &container);

#endif
