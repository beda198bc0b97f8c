// The plan of a tree to pack: its entries as they are added, checked one by
// one, then laid out in the canonical order with their string table; and the
// one directory cursor over it.
#include "write.h"

#include <bundle/error.h>
#include <bundle/pack.h>

#include <algorithm>
#include <map>
#include <utility>

namespace bundle {

pack_plan::pack_plan(std::string display_root) : root_(std::move(display_root))
{
    added root;
    root.node.is_dir = true;
    added_.push_back(std::move(root));
}

std::string pack_plan::added_path(u32 index) const
{
    std::vector<u32> chain;
    for (u32 i = index; i != 0; i = added_[i].node.parent)
        chain.push_back(i);
    std::string path = root_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += added_[*it].node.name;
    }
    return path;
}

result<u32> pack_plan::add(u32 parent, std::string_view name, bool is_dir, u64 size)
{
    // An index the plan never gave, or a file's: the caller's slip.
    if (parent >= added_.size() || !added_[parent].node.is_dir)
        return fault(error_kind::usage, "No directory %u in the plan", parent);
    added &dir = added_[parent];
    const auto found = dir.children.find(name);
    if (found != dir.children.end()) {
        const pack_node &there = added_[found->second].node;
        if (is_dir && there.is_dir)
            return found->second;
        return fault(error_kind::usage, "%s is already in the tree", added_path(found->second).c_str());
    }
    const u32 index = u32(added_.size());
    added entry;
    entry.node.name = std::string(name);
    entry.node.is_dir = is_dir;
    entry.node.parent = parent;
    entry.node.depth = dir.node.depth + 1;
    entry.node.size = size;
    added_.push_back(std::move(entry));
    if (const entry_refusal why = entry_refusal_for(name, added_[index].node.depth, is_dir, size);
        why != entry_refusal::none) {
        error refused = refusal_fault(why, added_path(index));
        added_.pop_back();
        return refused;
    }
    added_[parent].children.emplace(std::string(name), index);
    return index;
}

result<u32> pack_plan::add_dir(u32 parent, std::string_view name) { return add(parent, name, true, 0); }

result<u32> pack_plan::add_file(u32 parent, std::string_view name, u64 size)
{
    return add(parent, name, false, size);
}

// A path refused part of the way takes back the directories it added on
// the way, so that a caller who goes on after the fault packs no directory
// it never asked for.
void pack_plan::drop_from(size_t count)
{
    while (added_.size() > count) {
        const pack_node &node = added_.back().node;
        added_[node.parent].children.erase(node.name);
        added_.pop_back();
    }
}

error not_a_directory_fault(const std::string &shown)
{
    return fault(error_kind::usage, "%s is not a directory", shown.c_str());
}

result<u32> pack_plan::add_dirs(std::string_view path, bool entry)
{
    const size_t count = added_.size();
    u32 at = 0;
    for (;;) {
        const size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        if (slash != std::string_view::npos || !entry) {
            const auto found = added_[at].children.find(name);
            if (found != added_[at].children.end() && !added_[found->second].node.is_dir) {
                // Met before any directory of the path is added: the
                // file's own directories stand already.
                return not_a_directory_fault(added_path(found->second));
            }
        }
        result<u32> dir = add_dir(at, name);
        if (!dir) {
            drop_from(count);
            return std::move(dir).fault();
        }
        at = *dir;
        if (slash == std::string_view::npos)
            return at;
        path.remove_prefix(slash + 1);
    }
}

// A path is judged whole before any of it is added, as an edit judges it,
// so that a refusal names all of it: "/abs" is refused as "/abs", not as the
// empty name before its slash.
error pack_plan::path_fault(std::string_view path, bool is_dir, u64 size) const
{
    const entry_refusal why = path_refusal(path, is_dir, size);
    if (why == entry_refusal::none)
        return {};
    return refusal_fault(why, root_.empty() ? std::string(path) : root_ + '/' + std::string(path));
}

error pack_plan::add_dir(std::string_view path)
{
    if (error err = path_fault(path, true, 0))
        return err;
    result<u32> dirs = add_dirs(path, true);
    return dirs ? error{} : std::move(dirs).fault();
}

error pack_plan::add_file(std::string_view path, u64 size)
{
    if (error err = path_fault(path, false, size))
        return err;
    const size_t count = added_.size();
    const size_t slash = path.rfind('/');
    u32 at = 0;
    if (slash != std::string_view::npos) {
        result<u32> dir = add_dirs(path.substr(0, slash), false);
        if (!dir)
            return std::move(dir).fault();
        at = *dir;
        path.remove_prefix(slash + 1);
    }
    result<u32> file = add_file(at, path, size);
    if (!file) {
        drop_from(count);
        return std::move(file).fault();
    }
    return {};
}

error pack_plan::finish()
{
    nodes_.clear();
    strings_.assign(1, '\0'); // the root's empty name
    max_depth_ = 0;
    std::map<std::string_view, u16, std::less<>> offsets;
    // Preorder, children in the bytes' order: a stack of the directories
    // open and where each stands among its children.
    struct level {
        const added *dir;
        std::map<std::string, u32, name_order>::const_iterator next;
        u32 index; // in nodes_
    };
    std::vector<level> stack;
    nodes_.push_back(added_[0].node);
    stack.push_back({added_.data(), added_[0].children.begin(), 0});
    std::vector<u32> order_of(added_.size(), 0);
    while (!stack.empty()) {
        level &top = stack.back();
        if (top.next == top.dir->children.end()) {
            nodes_[top.index].end = u32(nodes_.size());
            stack.pop_back();
            continue;
        }
        const u32 from = top.next->second;
        ++top.next;
        const u32 index = u32(nodes_.size());
        order_of[from] = index;
        pack_node node = added_[from].node;
        node.parent = top.index;
        // Identical names share one string; a new one must start where a
        // 16-bit offset reaches.
        const auto found = offsets.find(node.name);
        if (found != offsets.end()) {
            node.name_offset = found->second;
        } else {
            if (strings_.size() >= name_offset_limit)
                return detail::string_table_full(added_path(from));
            node.name_offset = u16(strings_.size());
            strings_.append(node.name).push_back('\0');
            offsets.emplace(added_[from].node.name, node.name_offset);
        }
        max_depth_ = std::max(max_depth_, node.depth - (node.is_dir ? 0 : 1));
        nodes_.push_back(std::move(node));
        if (added_[from].node.is_dir)
            stack.push_back({&added_[from], added_[from].children.begin(), index});
    }
    return {};
}

std::string pack_plan::display_path(u32 index) const
{
    std::vector<u32> chain;
    for (u32 i = index; i != 0; i = nodes_[i].parent)
        chain.push_back(i);
    std::string path = root_;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '/';
        path += nodes_[*it].name;
    }
    return path;
}

error plan_cursor::arrive(u32 index)
{
    const pack_node &node = plan_.nodes()[index];
    if (!node.is_dir)
        return {};
    if (error err = in_.enter_dir(plan_, index))
        return err;
    depth_++;
    dir_end_[depth_] = node.end;
    dir_index_[depth_] = index;
    return {};
}

error plan_cursor::pass(u32 index)
{
    while (depth_ > 0 && dir_end_[depth_] == index + 1) {
        if (error err = in_.leave_dir(plan_, dir_index_[depth_]))
            return err;
        depth_--;
    }
    return {};
}

} // namespace bundle
