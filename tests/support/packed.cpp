/*
 * Moves directory trees between disk and maps, and checks a container against the canonical
 * layout. snapshot and write_tree do the former, with names in UTF-8 on each system. read_packed
 * walks the node records once, in order, keeping a stack of the directories still open, the end of
 * the data consumed so far and a string table rebuilt from the names met. It collects faults and
 * carries on, returning early only where the rest could not be read sensibly.
 */
#include "packed.h"

#include "sandbox.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

// Paths in UTF-8 both ways, as the programs take and show them: on Windows a
// std::string is the system's code page to std::filesystem, which holds few
// names. Elsewhere the bytes as they are.
namespace {

fs::path path_of(const std::string &utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string generic_utf8(const fs::path &p)
{
    const std::u8string s = p.generic_u8string();
    return {s.begin(), s.end()};
}

#ifdef _WIN32
// The C library of Windows lists a directory and takes a file's status by
// whole paths, of at most 260 characters: a tree deeper than that is listed
// here as \\?\ paths, which the system takes at any length.
void list_into(tree_map &out, const std::wstring &dir, const std::string &prefix)
{
    WIN32_FIND_DATAW found{};
    const HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot list " + prefix);
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::string rel = prefix + generic_utf8(fs::path(name));
        const std::wstring full = dir + L"\\" + name;
        // Tested before the directory bit, as a link to a directory carries both and would
        // otherwise be walked into.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            throw std::runtime_error("neither file nor directory: " + rel);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            out[rel] = std::nullopt;
            list_into(out, full, rel + "/");
        } else {
            out[rel] = read_file(fs::path(full));
        }
    } while (FindNextFileW(h, &found) != 0);
    FindClose(h);
}
#endif

} // namespace

tree_map snapshot(const fs::path &root)
{
    tree_map out;
#ifdef _WIN32
    list_into(out, L"\\\\?\\" + fs::absolute(root).make_preferred().wstring(), "");
#else
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = generic_utf8(fs::relative(it->path(), root));
        // Does not follow links, so a link counts as neither kind and throws even when it points
        // to a regular file.
        const fs::file_status st = it->symlink_status();
        if (fs::is_directory(st))
            out[rel] = std::nullopt;
        else if (fs::is_regular_file(st))
            out[rel] = read_file(it->path());
        else
            throw std::runtime_error("neither file nor directory: " + rel);
    }
#endif
    return out;
}

// Only the paths in order are made; one that tree does not hold throws from at().
void write_tree(const fs::path &root, const tree_map &tree, const std::vector<std::string> &order)
{
    fs::create_directories(root);
    for (const std::string &rel : order) {
        const auto &contents = tree.at(rel);
        const fs::path p = root / path_of(rel);
        fs::create_directories(p.parent_path());
        if (contents)
            write_file(p, *contents);
        else
            fs::create_directories(p);
    }
}

// In the map's byte order, which can put a sibling between a directory and its contents: a, a.b,
// a/b, as '.' sorts before '/'.
std::vector<std::string> paths_of(const tree_map &tree)
{
    std::vector<std::string> out;
    for (const auto &kv : tree)
        out.push_back(kv.first);
    return out;
}

namespace {

constexpr size_t block = 1536, u8_header = 32, node_size = 12, wrapper = 32, alignment = 32;

u32 word(const bytes &b, size_t at) { return be32(b.data() + at); }
u16 half(const bytes &b, size_t at) { return be16(b.data() + at); }
size_t round_up(size_t x) { return (x + alignment - 1) / alignment * alignment; }
bool all_zero(const bytes &b, size_t from, size_t to)
{
    return std::all_of(b.begin() + long(from), b.begin() + long(to), [](u8 x) { return x == 0; });
}

// A directory whose nodes are being read. path is empty for the root and otherwise ends in '/';
// last_name is the latest child, against which the next one's order is checked.
struct open_dir {
    u32 index, end;
    std::string path, last_name;
};

} // namespace

// Written from the rules of the layout alone: offsets are spelled out here,
// not taken from the programs' records.
packed_container read_packed(const bytes &c)
{
    packed_container r;
    auto fault = [&](const std::string &what) { r.faults.push_back(what); };
    if (c.size() < block + u8_header + node_size) {
        fault("too short");
        return r;
    }
    r.header.assign(c.begin(), c.begin() + block);
    const bytes a(c.begin() + block, c.end()); // archive offsets from here on
    if (word(a, 0) != 0x55AA382D)
        fault("no U8 tag");
    if (word(a, 4) != 0x20)
        fault("rootnode_offset is not 0x20");
    if (!all_zero(a, 16, 32))
        fault("reserved header bytes are not zero");
    const u32 header_size = word(a, 8);
    const u32 data_offset = word(a, 12);
    if (half(a, 32) != 0x0100 || half(a, 34) != 0 || word(a, 36) != 0)
        fault("root node is not a directory with name offset 0 and data offset 0");
    const u32 n = word(a, 40);
    // header_size counts from the end of the 32-byte header over nodes and names. With 3 nodes and
    // 10 bytes of names it is 46: the names lie from 68 to 78 and the data starts at 96.
    const size_t strings_at = u8_header + node_size * size_t(n);
    const size_t strings_end = u8_header + size_t(header_size);
    // Past this check every node record and the string table lie inside a, so the loop reads them
    // without further tests.
    if (n == 0 || strings_at > strings_end || strings_end > a.size() || data_offset > a.size()) {
        fault("node count or header_size out of range");
        return r;
    }
    if (data_offset != round_up(strings_end))
        fault("data_offset is not the end of the string table rounded up to 32");
    else if (!all_zero(a, strings_end, data_offset))
        fault("the bytes after the string table are not zero");

    // The string table must be each distinct name once, in order of first use.
    bytes expected_strings(1, 0);
    std::map<std::string, size_t> first_use;
    std::vector<open_dir> stack{{0, n, "", ""}};
    size_t running = data_offset;
    for (u32 i = 1; i < n; i++) {
        // Several directories can end at one node, hence the loop. The root stays on the stack.
        while (stack.size() > 1 && stack.back().end == i)
            stack.pop_back();
        const size_t at = u8_header + node_size * size_t(i);
        const u16 type = half(a, at);
        const u16 name_offset = half(a, at + 2);
        const u32 node_data = word(a, at + 4);
        const u32 size = word(a, at + 8);
        const size_t name_at = strings_at + name_offset;
        // The offset is clamped to the table's end, so one that is too large finds no NUL and is
        // reported below rather than read out of range.
        const auto nul =
            std::find(a.begin() + long(std::min(name_at, strings_end)), a.begin() + long(strings_end), 0);
        const std::string name(a.begin() + long(std::min(name_at, strings_end)), nul);
        if (nul == a.begin() + long(strings_end) || name.empty()) {
            fault("node " + std::to_string(i) + ": name outside the string table");
            return r;
        }
        const auto [it, fresh] = first_use.try_emplace(name, expected_strings.size());
        if (fresh) {
            expected_strings.insert(expected_strings.end(), name.begin(), name.end());
            expected_strings.push_back(0);
        }
        if (it->second != name_offset)
            fault(name + ": name offset is not that of the name's first use");
        // Refers into stack, so it must not be used after the push_back below, which may move the
        // entries.
        open_dir &parent = stack.back();
        // The + 1 takes in the NUL of the shorter name, so a sorts before ab. Equal names compare
        // as 0 and are a fault too.
        if (!parent.last_name.empty() && std::memcmp(parent.last_name.c_str(), name.c_str(),
                                                     std::min(parent.last_name.size(), name.size()) + 1) >= 0)
            fault(name + ": not after " + parent.last_name + " in byte order");
        parent.last_name = name;
        const std::string path = parent.path + name;
        if (type == 0x0100) {
            r.paths.push_back(path + "/");
            if (node_data != parent.index)
                fault(path + ": directory data offset is not its parent's index");
            if (size <= i || size > parent.end)
                fault(path + ": directory end index out of its parent's range");
            stack.push_back({i, std::min(size, parent.end), path + "/", ""});
            // The root is on the stack as well: 16 entries are 15 nested directories.
            if (stack.size() > 16)
                fault(path + ": more than 15 nested directories");
            continue;
        }
        if (type != 0x0000) {
            fault(path + ": unknown type");
            return r;
        }
        r.paths.push_back(path);
        if (node_data % alignment != 0)
            fault(path + ": member not at a multiple of 32");
        // The first test keeps the unsigned subtraction from wrapping. If the previous member
        // ended at 100, this one may start at 100 to 131, of which only 128 is a multiple of 32.
        if (node_data < running || node_data - running >= alignment || size_t(node_data) + size > a.size()) {
            fault(path + ": member not right after the previous one");
            return r;
        }
        if (!all_zero(a, running, node_data))
            fault(path + ": gap bytes are not zero");
        // Moved on before the wrapper is checked, so a bad wrapper does not make the next member
        // look misplaced.
        running = size_t(node_data) + size;
        // The size test comes first, because the reads after it and size - wrapper need a whole
        // wrapper.
        if (size < wrapper || word(a, node_data) != 0x494D4435 || word(a, node_data + 4) != size - wrapper ||
            !all_zero(a, node_data + 8, node_data + 16)) {
            fault(path + ": bad IMD5 wrapper");
            continue;
        }
        const bytes payload(a.begin() + long(node_data) + long(wrapper), a.begin() + long(running));
        const auto digest = md5_of(payload);
        if (!std::equal(digest.begin(), digest.end(), a.begin() + long(node_data) + 16))
            fault(path + ": digest is not the payload's");
        packed_member m;
        m.path = path;
        m.payload_size = u32(payload.size());
        m.compressed = payload.size() >= 4 && be32(payload.data()) == 0x4C5A3737;
        if (m.compressed && payload.size() >= 8)
            m.expanded_word = be32(payload.data() + 4);
        r.members.push_back(m);
    }
    // Compares the whole table, so bytes that no node refers to are found here even when each name
    // offset was right.
    if (!std::equal(expected_strings.begin(), expected_strings.end(), a.begin() + long(strings_at),
                    a.begin() + long(strings_end)) ||
        expected_strings.size() != strings_end - strings_at)
        fault("the string table is not each name once, in order of first use");
    if (running != a.size())
        fault("bytes after the last member");
    return r;
}
