// Packing a directory tree as unwrap-bundle leaves it: the walk that checks
// every name and builds the plan, the header block, and the files' bytes for
// the packer, read again in node order. Shared by wrap-bundle and the Python
// module's pack(); every fault is returned, with wrap-bundle's own line.
#ifndef UNWRAP_BUNDLE_PACK_TREE_H
#define UNWRAP_BUNDLE_PACK_TREE_H

#include "run.h"
#include "tools.h"
#include <bundle/error.h>
#include <bundle/pack.h>

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

namespace pack_tree {

constexpr const char *header_name = "header.imet";

// Linux moves at most about 2 GiB in one read or write.
constexpr size_t most_at_once = size_t{1} << 30;

using run::fault;
using run::with_code;

bool same_file(const struct stat &a, const struct stat &b);

// The container being made, when it is a file the walk could come to, and
// the directory it goes into: the walk refuses either, by device and inode.
// The new file may have no name until it is complete, so the walk finds the
// directory where it could not find the file.
struct own_file {
    bool known = false;
    struct stat st {};
    bool dir_known = false;
    struct stat dir {};
    const char *name = nullptr; // as its fault names it
};

// A path for a fault: given, or a node of the plan's, whose name is made only
// when a fault needs it, so that the threads ahead build no string a file.
struct path_name {
    const std::string *given = nullptr;
    const pack_plan *plan = nullptr;
    u32 index = 0;
    path_name(const std::string &path) : given(&path) {}
    path_name(const pack_plan &p, u32 i) : plan(&p), index(i) {}
    std::string str() const { return given != nullptr ? *given : plan->display_path(index); }
};

error refuse_unless_file_or_dir(mode_t mode, const path_name &path);

// <dir> as given, less its trailing slashes, which would follow a link.
error open_root(const std::string &root_path, int &fd);

// <dir>/header.imet: a regular file of exactly header_block_size bytes.
error read_header(int root_fd, const std::string &root_path, const own_file &own,
                  u8 (&header)[header_block_size]);

// Every name below <dir> but the top's header.imet, sorted by its bytes and
// checked, into the plan.
error walk(pack_plan &plan, int root_fd, const std::string &root_path, const own_file &own);

// The directories of the tree, opened again in node order, one descriptor
// per open level; every name was checked by the walk. A thread ahead keeps
// the directories of its last file open, for the next, which mostly lies
// beside it, and gives way to the packer's own thread wherever it cannot
// open what it needs: no descriptor is ever taken that the packer's thread
// will want.
class tree_input final : public pack_input {
  public:
    explicit tree_input(int root_fd) { dir_fd_[0] = root_fd; }
    error enter_dir(const pack_plan &plan, u32 index) override;
    error leave_dir(const pack_plan &plan, u32 index) override;
    error load(const pack_plan &plan, u32 index, u8 *dst, size_t n, bool ahead, bool &later) override;

  private:
    int dir_fd_[max_open_dirs + 1] = {};
};

// The threads ahead the descriptors left over allow (see pack_tree.cpp).
unsigned threads_ahead(int max_depth);

} // namespace pack_tree

#endif
