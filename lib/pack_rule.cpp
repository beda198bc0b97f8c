// What may be packed: the one judge of whether an entry may go into a
// container, for the plan, edit, the programs' walk, the Python module's
// Builder and the page.
#include "walk.h"

#include <bundle/error.h>
#include <bundle/pack.h>

#include <algorithm>

namespace bundle {

entry_refusal name_refusal(std::string_view name, int depth)
{
    if (!plain_name(name))
        return entry_refusal::unsafe_name;
    if (is_header_file(name, depth))
        return entry_refusal::header_file;
    return entry_refusal::none;
}

entry_refusal entry_refusal_for(std::string_view name, int depth, bool is_dir, u64 size)
{
    if (const entry_refusal why = name_refusal(name, depth); why != entry_refusal::none)
        return why;
    // unwrap-bundle holds at most this many directories open.
    if (is_dir && depth > max_open_dirs)
        return entry_refusal::too_deep;
    if (!is_dir && size > max_file_size)
        return entry_refusal::too_large;
    return entry_refusal::none;
}

entry_refusal path_refusal(std::string_view path, bool is_dir, u64 size)
{
    for (int depth = 1;; depth++) {
        const size_t slash = path.find('/');
        const bool last = slash == std::string_view::npos;
        const entry_refusal why =
            entry_refusal_for(path.substr(0, slash), depth, last ? is_dir : true, last ? size : 0);
        if (why != entry_refusal::none || last)
            return why;
        path.remove_prefix(slash + 1);
    }
}

error refusal_fault(entry_refusal why, const std::string &shown)
{
    switch (why) {
    case entry_refusal::none: break;
    case entry_refusal::unsafe_name: {
        // A NUL would end the line where it stands: it shows as the
        // programs show any control character, so that the name is whole.
        std::string whole = shown;
        std::replace(whole.begin(), whole.end(), '\0', '?');
        return fault(error_kind::format, "Unsafe name %s", whole.c_str());
    }
    case entry_refusal::header_file: return detail::header_file_fault();
    case entry_refusal::too_deep:
        return fault(error_kind::format, "Too many nested directories %s", shown.c_str());
    case entry_refusal::too_large:
        return fault(error_kind::format, "File too large for the format: %s", shown.c_str());
    }
    return {};
}

error changed_fault(const std::string &shown)
{
    return fault(error_kind::read, "Changed while being packed: %s", shown.c_str());
}

void sort_names(std::vector<std::string> &names) { std::sort(names.begin(), names.end(), name_order{}); }

} // namespace bundle
