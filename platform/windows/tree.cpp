// Packing a directory tree on Windows, as unwrap-bundle leaves it: the walk
// that checks every name and builds the plan, the header block, and the
// files' bytes for the packer, read again in node order. A reparse point
// (a symbolic link, a junction) is never followed: it is refused, as Linux
// refuses a symbolic link.
#include "win32.h"

#include <bundle/header_file.h>
#include <bundle/lz77.h>
#include <bundle/pack.h>

#include <windows.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

using bundle::pack_node;
using bundle::pack_plan;
using windows::with_code;

namespace {

error open_fault(const std::string &path, unsigned long system_error)
{
    const windows::system_fault f = windows::fault_of(system_error);
    return with_code(fault(error_kind::read, "Cannot open %s: %s", path.c_str(), f.words), f.code);
}

error read_fault(const std::string &path, unsigned long system_error)
{
    const windows::system_fault f = windows::fault_of(system_error);
    return with_code(fault(error_kind::read, "Cannot read %s: %s", path.c_str(), f.words), f.code);
}

error refusing_link(const std::string &path)
{
    return with_code(fault(error_kind::read, "Refusing symbolic link %s", path.c_str()), ELOOP);
}

std::string utf8_of(const std::wstring &wide)
{
    if (wide.empty())
        return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Exactly n bytes of the file at path, which must still be a regular file of
// that size: one that changes while it is read would be packed cut short or
// in part.
error read_file(const std::wstring &wide, const std::string &path, u8 *dst, size_t n,
                const std::function<error(size_t)> &told)
{
    const HANDLE h = CreateFileW(
        wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return open_fault(path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    error err;
    if (GetFileInformationByHandle(h, &info) == 0)
        err = read_fault(path, GetLastError());
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        err = refusing_link(path);
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
             (u64{info.nFileSizeHigh} << 32 | info.nFileSizeLow) != n)
        err = bundle::changed_fault(path);
    // With told, a MiB at a time, each told once it is in.
    const size_t piece = told ? size_t{1} << 20 : size_t{1} << 30;
    size_t have = 0;
    while (!err && have < n) {
        DWORD got = 0;
        if (ReadFile(h, dst + have, DWORD(std::min(n - have, piece)), &got, nullptr) == 0)
            err = read_fault(path, GetLastError());
        else if (got == 0)
            break;
        else if (told)
            err = told(got);
        have += got;
    }
    u8 more = 0;
    DWORD after = 0;
    if (!err && (have != n || (ReadFile(h, &more, 1, &after, nullptr) != 0 && after != 0)))
        err = bundle::changed_fault(path);
    CloseHandle(h);
    return err;
}

// Every name of the directory, sorted by its bytes in UTF-8, so that nothing
// depends on the order in which the file system lists them.
struct dir_entry {
    std::string name;
    DWORD attributes;
    u64 size;
};

error sorted_entries(const std::wstring &dir, const std::string &path, std::vector<dir_entry> &entries)
{
    WIN32_FIND_DATAW found{};
    const HANDLE h =
        FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE)
        return read_fault(path, GetLastError());
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back(
                {utf8_of(name), found.dwFileAttributes, u64{found.nFileSizeHigh} << 32 | found.nFileSizeLow});
    } while (FindNextFileW(h, &found) != 0);
    const DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES)
        return read_fault(path, code);
    std::sort(entries.begin(), entries.end(),
              [](const dir_entry &a, const dir_entry &b) { return bundle::name_order{}(a.name, b.name); });
    return {};
}

error walk_below(pack_plan &plan, const std::wstring &dir, const std::string &path,
                 const std::string &root_path, const windows::own_output &own, int depth, u32 self)
{
    std::vector<dir_entry> entries;
    if (error err = sorted_entries(dir, path, entries))
        return err;
    for (const dir_entry &e : entries) {
        // The header block is no member; a header.imet further down is one.
        const bundle::entry_refusal why = bundle::name_refusal(e.name, depth + 1);
        if (why == bundle::entry_refusal::header_file)
            continue;
        const std::string here = path + "/" + e.name;
        if (why != bundle::entry_refusal::none)
            return bundle::refusal_fault(why, here);
        if ((e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            return refusing_link(here);
        const std::wstring below = dir + L"\\" + *windows::wide(e.name);
        const bool is_dir = (e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (own.file.known || own.dir.known) {
            const windows::file_id id = windows::id_of(below);
            if ((!is_dir && id == own.file) || (is_dir && id == own.dir))
                return windows::lies_inside(own.name, root_path);
        }
        if (!is_dir) {
            if (bundle::result<u32> added = plan.add_file(self, e.name, e.size); !added)
                return std::move(added).fault();
            continue;
        }
        bundle::result<u32> added = plan.add_dir(self, e.name);
        if (!added)
            return std::move(added).fault();
        if (error err = walk_below(plan, below, here, root_path, own, depth + 1, *added))
            return err;
    }
    return {};
}

// The files, read again by their paths in node order; every name was
// checked by the walk.
class tree_input final : public bundle::pack_input {
  public:
    std::wstring root;
    std::string root_path;
    std::function<error(size_t)> told;

    error load(const pack_plan &plan, u32 index, u8 *dst, size_t n, bool /*ahead*/, bool & /*later*/) override
    {
        std::wstring wide = root;
        std::vector<u32> chain;
        for (u32 i = index; i != 0; i = plan.nodes()[i].parent)
            chain.push_back(i);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            wide += L"\\" + *windows::wide(plan.nodes()[*it].name);
        return read_file(wide, plan.display_path(index), dst, n, told);
    }
};

} // namespace

struct tree_reader::state {
    std::string path;
    tree_input input;
};

tree_reader::tree_reader() : state_(std::make_unique<state>()) {}

tree_reader::~tree_reader() = default;

const std::string &tree_reader::path() const { return state_->path; }

bundle::pack_input &tree_reader::input() { return state_->input; }

void tree_reader::tell(std::function<error(size_t)> told) { state_->input.told = std::move(told); }

// Each thread ahead opens its files by path, and holds one at a time; none
// where the run is to take one thread.
unsigned tree_reader::threads_ahead(int /*max_depth*/)
{
    const unsigned threads = std::min(bundle::default_threads(), bundle::pack_threads_ahead_most);
    return threads <= 1 ? 0 : threads;
}

// As many as the reader takes by default.
unsigned tree_reader::original_threads() { return 0; }

// One per core the process may run on.
unsigned tree_reader::encoder_threads()
{
    unsigned threads = bundle::default_threads();
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0)
        threads = std::min(threads, unsigned(std::popcount(std::uint64_t(process))));
    return threads;
}

// Paths in faults are <dir> as given, then the names below it.
error tree_reader::open(const std::string &dir)
{
    std::string &root_path = state_->path;
    root_path = dir;
    while (root_path.size() > 1 && (root_path.back() == '/' || root_path.back() == '\\'))
        root_path.pop_back();
    const std::optional<std::wstring> wide = windows::long_path(root_path);
    if (!wide)
        return open_fault(root_path, windows::not_utf8);
    // The directory is taken as the user named it, even through a link.
    const DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return open_fault(root_path, GetLastError());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return open_fault(root_path, ERROR_DIRECTORY);
    state_->input.root = *wide;
    while (state_->input.root.size() > 1 && state_->input.root.back() == L'\\')
        state_->input.root.pop_back();
    return {};
}

error tree_reader::read_header(u8 (&header)[bundle::header_block_size], const output_file *out)
{
    const std::string header_path = state_->path + "/" + std::string(bundle::header_file_name);
    const std::wstring wide = state_->input.root + L"\\" + *windows::wide(bundle::header_file_name);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return open_fault(header_path, GetLastError());
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return refusing_link(header_path);
    const windows::own_output own = windows::own_of(out);
    if (own.file.known && windows::id_of(wide) == own.file)
        return windows::lies_inside(own.name, state_->path);
    WIN32_FILE_ATTRIBUTE_DATA data{};
    const bool is_file = GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data) != 0 &&
                         (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    const u64 size = is_file ? (u64{data.nFileSizeHigh} << 32 | data.nFileSizeLow) : 0;
    if (error err = bundle::header_file_fault(header_path, is_file, size))
        return err;
    return read_file(wide, header_path, header, sizeof header, {});
}

error tree_reader::walk(pack_plan &plan, const output_file *out)
{
    return walk_below(plan, state_->input.root, state_->path, state_->path, windows::own_of(out), 0, 0);
}

const std::wstring &windows::root_of(const tree_reader &tree) { return tree.inside().input.root; }

} // namespace platform
