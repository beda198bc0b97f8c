/*
 * Turns the differences between a walked directory tree and an existing container into edits on
 * that container. The original must be opened first, which ties its edit to the source it reads.
 * The comparison then takes the plan's nodes in order, loads each file's bytes and touches the
 * edit only where kind or content differs. A last pass over the original's entries removes what
 * the tree no longer has. A fault returns at once, leaving the changes made so far in the edit.
 */
#include "like_tree.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace like_tree {

using bundle::error;
using bundle::pack_node;
using bundle::u32;
using bundle::u8;

bundle::error open(const char *path, original &o, const bundle::read_options &options)
{
    bundle::result<std::unique_ptr<platform::random_file>> file = platform::random_file::open(path);
    if (!file)
        return std::move(file).fault();
    // Moved into o before the edit opens over it, so that the source outlives this call.
    o.src = std::move(*file);
    o.name = path;
    bundle::error err = o.edit.open(*o.src, options);
    o.edit.show_original_as(path);
    return bundle::original_fault(std::move(err), path);
}

bundle::error compare(original &o, const bundle::pack_plan &plan, bundle::pack_input &in,
                      const bundle::u8 (&header)[bundle::header_block_size])
{
    bundle::edit &e = o.edit;
    const bundle::archive &a = e.original();
    if (!std::equal(a.header().begin(), a.header().end(), header))
        e.replace_header(header);

    const std::vector<pack_node> &nodes = plan.nodes();
    std::vector<std::string> path_at(size_t(bundle::max_open_dirs) + 2);
    std::set<std::string, std::less<>> on_disk;
    std::vector<u8> bytes;
    std::vector<u8> was;
    bundle::plan_cursor cursor(plan, in);
    for (u32 i = 1; i < nodes.size(); i++) {
        const pack_node &node = nodes[i];
        std::string &path = path_at[size_t(node.depth)];
        // Relies on a parent coming before its children: after a at depth 1, b at depth 2 gives
        // a/b, and its sibling c then overwrites that slot with a/c.
        path = node.depth == 1 ? node.name : path_at[size_t(node.depth) - 1] + "/" + node.name;
        on_disk.insert(path);
        const bundle::edit::kind there = e.at(path);
        if (node.is_dir) {
            if (there == bundle::edit::kind::file)
                if (error err = e.remove(path))
                    return err;
            // there was read before the removal above, so a file that became a directory is
            // removed and then added here.
            if (there != bundle::edit::kind::dir)
                if (error err = e.add_dir(path))
                    return err;
            if (error err = cursor.arrive(i))
                return err;
        } else {
            bytes.resize(size_t(node.size));
            bool later = false;
            if (error err = in.load(plan, i, bytes.data(), bytes.size(), false, later))
                return err;
            if (there == bundle::edit::kind::file) {
                // The original's member at the path: the one unwrap-bundle
                // wrote last there.
                const bundle::archive_entry *member = a.find(path);
                if (member != nullptr && !member->is_dir)
                    if (error err = a.read(*member, was))
                        return bundle::original_fault(std::move(err), o.name);
                // The first two tests guard the third: without a read just above, was may still
                // hold an earlier file's bytes.
                if (member == nullptr || member->is_dir || was != bytes)
                    if (error err = e.replace(path, bytes))
                        return err;
            } else {
                if (there == bundle::edit::kind::dir)
                    if (error err = e.remove(path))
                        return err;
                if (error err = e.add_file(path, bytes))
                    return err;
            }
        }
        if (error err = cursor.pass(i))
            return err;
    }
    for (const bundle::archive_entry &entry : a.entries()) {
        const std::string path = a.path(entry);
        // The edit is asked again, since earlier removals may already have taken this path.
        if (!on_disk.contains(path) && e.at(path) != bundle::edit::kind::none)
            if (error err = e.remove(path))
                return err;
    }
    return {};
}

} // namespace like_tree
