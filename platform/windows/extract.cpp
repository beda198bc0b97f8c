// Writing a container's tree into a directory on Windows: the header block
// to header.imet, every directory made and entered, never through a
// reparse point (a symbolic link, a junction), every member written to a
// new hidden file that takes its name only once the member is checked.
//
// Paths, not handles: each directory is named by its whole \\?\ path, so a
// rename in the output tree's own path while a run writes it is not
// guarded against as the POSIX writer's open directories guard it.
#include "win32.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using bundle::member_info;
using windows::with_code;

namespace {

std::atomic<unsigned> files_made{0};

error cannot_create(const char *name, unsigned long system_error)
{
    const windows::system_fault f = windows::fault_of(system_error);
    return with_code(fault(error_kind::write, "Cannot create %s: %s", name, f.words), f.code);
}

error cannot_write(const char *name, unsigned long system_error)
{
    const windows::system_fault f = windows::fault_of(system_error);
    return with_code(fault(error_kind::write, "Cannot write %s: %s", name, f.words), f.code);
}

error cannot_create_directory(const char *name, unsigned long system_error)
{
    const windows::system_fault f = windows::fault_of(system_error);
    return with_code(fault(error_kind::write, "Cannot create directory %s: %s", name, f.words), f.code);
}

error cannot_enter_directory(const char *name, unsigned long system_error)
{
    const windows::system_fault f = windows::fault_of(system_error);
    return with_code(fault(error_kind::write, "Cannot enter directory %s: %s", name, f.words), f.code);
}

// A reparse point where a file or a directory goes is the file system's
// state, not the container's: a write fault, with the number Linux's
// O_NOFOLLOW gives a link.
error refusing_link(const char *name)
{
    return with_code(fault(error_kind::write, "Refusing symbolic link %s", name), ELOOP);
}

bool is_reparse_point(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// dir\name, for a name in UTF-8; nothing for one that is not.
std::optional<std::wstring> below(const std::wstring &dir, std::string_view name)
{
    std::optional<std::wstring> wide = windows::wide(name);
    if (!wide)
        return std::nullopt;
    return dir + L"\\" + *wide;
}

// Why a directory could not be made: Windows says a path is missing where
// one of its directories is a file, which Linux calls not a directory.
unsigned long why_not_made(const std::wstring &path)
{
    const unsigned long code = GetLastError();
    if (code != ERROR_PATH_NOT_FOUND)
        return code;
    const size_t cut = path.find_last_of(L'\\');
    const DWORD above =
        cut == std::wstring::npos ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.substr(0, cut).c_str());
    return above != INVALID_FILE_ATTRIBUTES && (above & FILE_ATTRIBUTE_DIRECTORY) == 0 ? ERROR_DIRECTORY
                                                                                       : code;
}

// Makes the directory if missing and enters it: it must be a directory of
// its own, not a reparse point to one.
error enter(const std::wstring &path, const char *name)
{
    if (CreateDirectoryW(path.c_str(), nullptr) == 0 && GetLastError() != ERROR_ALREADY_EXISTS)
        return cannot_create_directory(name, why_not_made(path));
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return cannot_enter_directory(name, GetLastError());
    if (is_reparse_point(attributes))
        return refusing_link(name);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return cannot_enter_directory(name, ERROR_DIRECTORY);
    return {};
}

} // namespace

// A member's or the header block's new file, and the first fault making or
// writing it, which waits until the member is checked: the container's own
// fault, if it has one, comes first.
struct out_file {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::wstring made;   // the hidden name it is written under
    std::wstring target; // the name it takes
    std::string name;    // as its faults name it
    unsigned long err = 0;
    bool write_failed = false; // err is a write fault, not a create fault
};

struct tree_writer::state {
    explicit state(tree_writer::options o) : watched(o.watched) {}
    ~state() { discard(file); }
    state(const state &) = delete;
    state &operator=(const state &) = delete;

    void open_out(out_file &f, const std::wstring &dir, std::string_view name);
    static void write_out(out_file &f, const u8 *p, size_t size);
    error commit_out(out_file &f);
    void discard(out_file &f) const;

    bool watched;
    std::vector<std::wstring> dirs; // the output directory, then those entered
    out_file file;
};

tree_writer::tree_writer(options o) : state_(std::make_unique<state>(o)) {}

tree_writer::~tree_writer() = default;

error tree_writer::open(const std::string &outdir)
{
    const std::optional<std::wstring> path = windows::long_path(outdir);
    if (!path)
        return cannot_create_directory(outdir.c_str(), windows::not_utf8);
    // A device or a pipe is no directory, as Linux says of /dev/null; made
    // or entered, Windows would fault for its own reasons.
    if (windows::device_at(*path) != windows::device_kind::none)
        return cannot_enter_directory(outdir.c_str(), ERROR_DIRECTORY);
    // The output directory is taken as it is, even through a link, as the
    // user named it.
    if (CreateDirectoryW(path->c_str(), nullptr) == 0 && GetLastError() != ERROR_ALREADY_EXISTS)
        return cannot_create_directory(outdir.c_str(), why_not_made(*path));
    const DWORD attributes = GetFileAttributesW(path->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return cannot_enter_directory(
            outdir.c_str(), attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY);
    std::wstring dir = *path;
    while (dir.size() > 1 && dir.back() == L'\\')
        dir.pop_back();
    state_->dirs.assign(1, dir);
    return {};
}

// The new file is hidden beside its name until it takes it: the old file,
// or a device under the name, is never opened, and stays as it was until
// the new file replaces it, whatever stops the run.
void tree_writer::state::open_out(out_file &f, const std::wstring &dir, std::string_view name)
{
    f = out_file{};
    f.name = std::string(name);
    const std::optional<std::wstring> target = below(dir, name);
    if (!target) {
        f.err = windows::not_utf8;
        return;
    }
    f.target = *target;
    f.made = dir + L"\\.unwrap-bundle." + std::to_wstring(GetCurrentProcessId()) + L"." +
             std::to_wstring(files_made++);
    // Deleting it is shared, as remove_incomplete_file deletes it by name.
    f.handle = CreateFileW(f.made.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (f.handle == INVALID_HANDLE_VALUE) {
        f.err = GetLastError();
        return;
    }
    if (watched)
        windows::note_incomplete_file(f.made);
}

void tree_writer::state::write_out(out_file &f, const u8 *p, size_t size)
{
    if (f.err != 0)
        return; // the member is still read and checked; its fault comes after theirs
    while (size > 0) {
        DWORD put = 0;
        if (WriteFile(f.handle, p, DWORD(std::min<size_t>(size, size_t{1} << 30)), &put, nullptr) == 0 ||
            put == 0) {
            f.err = put == 0 ? GetLastError() : ERROR_WRITE_FAULT;
            f.write_failed = true;
            return;
        }
        p += put;
        size -= put;
    }
}

void tree_writer::state::discard(out_file &f) const
{
    if (f.handle != INVALID_HANDLE_VALUE) {
        CloseHandle(f.handle);
        f.handle = INVALID_HANDLE_VALUE;
        DeleteFileW(f.made.c_str());
        if (watched)
            windows::forget_incomplete_file();
    }
}

// The new file takes the name, replacing a file there (a read-only one too,
// as on Linux). A reparse point there is refused, and so is a directory,
// which a file could not replace; a file that another process holds open
// without letting it be deleted stays whole, and the run says so.
error tree_writer::state::commit_out(out_file &f)
{
    const char *name = f.name.c_str();
    if (f.err != 0) {
        discard(f);
        if (f.write_failed)
            return cannot_write(name, f.err);
        return cannot_create(name, f.err);
    }
    const DWORD was = GetFileAttributesW(f.target.c_str());
    if (is_reparse_point(was)) {
        discard(f);
        return refusing_link(name);
    }
    if (was != INVALID_FILE_ATTRIBUTES && (was & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        discard(f);
        return with_code(fault(error_kind::write, "Cannot create %s: %s", name, "Is a directory"), EISDIR);
    }
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (SetFileInformationByHandle(f.handle, FileBasicInfo, &basic, sizeof basic) == 0) {
        const DWORD code = GetLastError();
        discard(f);
        return cannot_write(name, code);
    }
    CloseHandle(f.handle);
    f.handle = INVALID_HANDLE_VALUE;
    const unsigned long code = windows::put_in_place(f.made, f.target, 0);
    if (watched)
        windows::forget_incomplete_file();
    return code == 0 ? error{} : cannot_create(name, code);
}

error tree_writer::header(const u8 *block)
{
    state &s = *state_;
    s.open_out(s.file, s.dirs[0], bundle::header_file_name);
    state::write_out(s.file, block, bundle::header_block_size);
    return s.commit_out(s.file);
}

error tree_writer::enter_dir(std::string_view name, std::string_view /*path*/, int depth)
{
    state &s = *state_;
    const std::string shown(name);
    const std::optional<std::wstring> path = below(s.dirs[size_t(depth - 1)], name);
    if (!path)
        return cannot_create_directory(shown.c_str(), windows::not_utf8);
    if (error err = enter(*path, shown.c_str()))
        return err;
    s.dirs.resize(size_t(depth));
    s.dirs.push_back(*path);
    return {};
}

error tree_writer::leave_dir(int depth)
{
    state_->dirs.resize(size_t(depth));
    return {};
}

bundle::member_sink *tree_writer::member(const member_info & /*m*/) { return this; }

void tree_writer::begin(const member_info &m)
{
    state &s = *state_;
    s.open_out(s.file, s.dirs[size_t(m.depth - 1)], m.name);
}

void tree_writer::write(const u8 *p, size_t n) { state::write_out(state_->file, p, n); }

error tree_writer::commit(const member_info & /*m*/, u64 /*expanded*/)
{
    return state_->commit_out(state_->file);
}

void tree_writer::abort() { state_->discard(state_->file); }

// Every member is put in place on the reader's thread here.
error tree_writer::finish() { return {}; }

void tree_writer::show(std::string text, bool whole) { shown(text, whole); }

error tree_writer::commit_then_show(const member_info &m, u64 expanded, std::string text)
{
    if (error err = tree_writer::commit(m, expanded))
        return err;
    shown(text, true);
    return {};
}

} // namespace platform
