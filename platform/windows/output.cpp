// The container's new file on Windows: made hidden beside <file> and moved
// over it once complete, or made in the temporary directory and copied to
// standard output. Never written in place: a fault, a stop or another
// process holding <file> leaves it as it was.
#include "win32.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using windows::with_code;

namespace {

// Bytes copied at once from the new file to standard output.
constexpr size_t copy_size = size_t{8} << 20;

std::atomic<unsigned> files_made{0};

} // namespace

struct output_file::state {
    explicit state(const options &o) : opts(o) {}
    ~state() { discard(); }
    state(const state &) = delete;
    state &operator=(const state &) = delete;

    error cannot_create(unsigned long system_error) const { return cannot_create_named(name, system_error); }
    static error cannot_create_named(const std::string &which, unsigned long system_error)
    {
        const windows::system_fault f = windows::fault_of(system_error);
        return with_code(fault(error_kind::write, "Cannot create %s: %s", which.c_str(), f.words), f.code);
    }
    error cannot_replace(unsigned long system_error) const
    {
        const windows::system_fault f = windows::fault_of(system_error);
        return with_code(fault(error_kind::write, "Cannot replace %s: %s", name.c_str(), f.words), f.code);
    }
    error write_fault(unsigned long system_error) const
    {
        const windows::system_fault f = windows::fault_of(system_error);
        return with_code(fault(error_kind::write, "Cannot write %s: %s", write_name.c_str(), f.words),
                         f.code);
    }
    error check_what_stands() const;
    error make(const std::wstring &path, DWORD attributes);
    error copy_to_stdout();
    void discard();

    options opts;
    std::string name;             // <file> as given
    bool to_stdout = false;       // "-", with dash_is_stdout
    windows::file_id stdout_file; // with "-", the file standard output is, if one
    std::string write_name;       // what a fault of the new file names
    std::wstring target;          // <file> as Windows opens it
    std::wstring dir;             // the directory it goes into, ending in '\'
    std::wstring made;            // the new file's hidden name beside it
    HANDLE file = INVALID_HANDLE_VALUE;
};

// Moved over <file>: a device or a pipe there is refused, as a FIFO and a
// device are on Linux, and a directory (or a link to one) could not be
// replaced at all. A link to a file is replaced, not followed.
error output_file::state::check_what_stands() const
{
    // A device's name stands for the device in any directory: \\.\NUL.
    switch (windows::device_at(target)) {
    case windows::device_kind::none: break;
    case windows::device_kind::pipe: return fault(error_kind::read, "Refusing FIFO %s", name.c_str());
    default: return fault(error_kind::read, "Refusing device %s", name.c_str());
    }
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        // Free, or in a directory that is missing, which the creation reports.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return {};
        return cannot_create(code);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return with_code(fault(error_kind::write, "Cannot replace %s: %s", name.c_str(), "Is a directory"),
                         EISDIR);
    return {};
}

error output_file::check(const std::string &name)
{
    state &s = *state_;
    s.name = name;
    s.to_stdout = s.opts.dash_is_stdout && name == "-";
    if (s.to_stdout) {
        // A file standard output is redirected to, which the walk refuses
        // wherever it meets it, as the new file.
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        BY_HANDLE_FILE_INFORMATION info{};
        if (out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_DISK &&
            GetFileInformationByHandle(out, &info) != 0) {
            s.stdout_file.volume = info.dwVolumeSerialNumber;
            s.stdout_file.index = u64{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
            s.stdout_file.known = true;
        }
        return {};
    }
    if (name.empty())
        return s.cannot_create(ERROR_FILE_NOT_FOUND);
    const std::optional<std::wstring> target = windows::long_path(name);
    if (!target)
        return s.cannot_create(windows::not_utf8);
    s.target = *target;
    return s.check_what_stands();
}

error output_file::open_dir()
{
    state &s = *state_;
    if (s.to_stdout)
        return {};
    const size_t cut = s.target.find_last_of(L'\\');
    s.dir = cut == std::wstring::npos ? L"" : s.target.substr(0, cut + 1);
    return {};
}

error output_file::state::make(const std::wstring &path, DWORD attributes)
{
    // Nothing else writes it. Deleting it is shared, so that the fault path
    // and Ctrl-C, which delete it by its name (remove_incomplete_file), can
    // while it is open: it then goes when the run ends.
    file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return cannot_create_named(write_name, GetLastError());
    made = path;
    if (opts.watched)
        windows::note_incomplete_file(made);
    return {};
}

error output_file::create()
{
    state &s = *state_;
    if (s.to_stdout) {
        wchar_t dir[MAX_PATH + 1] = {};
        const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
        s.write_name = "a temporary file in the temporary directory";
        if (n == 0 || n > MAX_PATH)
            return state::cannot_create_named(s.write_name, GetLastError());
        const std::wstring path =
            std::wstring(dir) + L"." +
            std::wstring(s.opts.program, s.opts.program + std::char_traits<char>::length(s.opts.program)) +
            L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(files_made++);
        return s.make(path, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE);
    }
    s.write_name = s.name;
    const std::string program = s.opts.program;
    const std::wstring hidden = L"." + std::wstring(program.begin(), program.end()) + L"." +
                                std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(files_made++);
    return s.make(s.dir + hidden, FILE_ATTRIBUTE_HIDDEN);
}

error output_file::write_at(u64 offset, const u8 *p, size_t n, bool /*lasting*/)
{
    state &s = *state_;
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD put = 0;
        if (WriteFile(s.file, p, DWORD(std::min<size_t>(n, size_t{1} << 30)), &put, &at) == 0)
            return s.write_fault(GetLastError());
        if (put == 0)
            return s.write_fault(ERROR_WRITE_FAULT);
        p += put;
        offset += put;
        n -= put;
    }
    return {};
}

error output_file::truncate(u64 size)
{
    state &s = *state_;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = LONGLONG(size);
    if (SetFileInformationByHandle(s.file, FileEndOfFileInfo, &end, sizeof end) == 0)
        return s.write_fault(GetLastError());
    return {};
}

error output_file::sync() { return {}; }

// The finished container, from the temporary file to standard output, in
// binary: the C library's text mode would write every 0x0A as 0x0D 0x0A.
error output_file::state::copy_to_stdout()
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::vector<u8> buffer(copy_size);
    for (u64 at = 0;;) {
        OVERLAPPED where{};
        where.Offset = DWORD(at);
        where.OffsetHigh = DWORD(at >> 32);
        DWORD got = 0;
        if (ReadFile(file, buffer.data(), DWORD(buffer.size()), &got, &where) == 0) {
            const DWORD code = GetLastError();
            if (code == ERROR_HANDLE_EOF)
                break;
            const windows::system_fault f = windows::fault_of(code);
            return with_code(fault(error_kind::read, "Cannot read %s: %s", write_name.c_str(), f.words),
                             f.code);
        }
        if (got == 0)
            break;
        for (DWORD put = 0; put < got;) {
            DWORD k = 0;
            if (WriteFile(out, buffer.data() + put, got - put, &k, nullptr) == 0 || k == 0) {
                const windows::system_fault f =
                    windows::fault_of(k == 0 ? GetLastError() : ERROR_WRITE_FAULT);
                return with_code(fault(error_kind::write, "Cannot write standard output: %s", f.words),
                                 f.code);
            }
            put += k;
        }
        at += got;
    }
    discard();
    return {};
}

// The new file goes, whatever it holds: a temporary one by its closing.
void output_file::state::discard()
{
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
        if (!to_stdout)
            DeleteFileW(made.c_str());
        if (opts.watched)
            windows::forget_incomplete_file();
    }
}

// The container takes <file>'s name, no longer hidden. A read-only file
// under the name is replaced, as on Linux, where only the directory's
// permissions count; one that another process holds open without letting
// it be deleted stays as it was, and the run says so.
error output_file::finish()
{
    state &s = *state_;
    if (s.to_stdout)
        return s.copy_to_stdout();
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (FlushFileBuffers(s.file) == 0 ||
        SetFileInformationByHandle(s.file, FileBasicInfo, &basic, sizeof basic) == 0)
        return s.write_fault(GetLastError());
    CloseHandle(s.file);
    s.file = INVALID_HANDLE_VALUE;
    if (s.opts.watched)
        hold_stop_signals();
    const unsigned long code = windows::put_in_place(s.made, s.target, MOVEFILE_WRITE_THROUGH);
    if (s.opts.watched)
        windows::forget_incomplete_file();
    if (code != 0)
        return s.cannot_replace(code);
    return {};
}

windows::own_output windows::own_of(const output_file *out)
{
    if (out == nullptr)
        return {};
    const output_file::state &s = out->inside();
    if (s.to_stdout)
        return {s.stdout_file, {}, "standard output"};
    return {id_of(s.made), id_of(s.dir.empty() ? std::wstring(L".") : s.dir), s.name.c_str()};
}

// The directory <file> goes into, and every one above it up to its
// volume's root, by identity: neither spelling nor links hide the tree.
error output_file::refuse_inside(const tree_reader &tree)
{
    const state &s = *state_;
    if (s.to_stdout)
        return {};
    const windows::file_id root = windows::id_of(windows::root_of(tree));
    std::wstring dir = s.dir;
    while (!dir.empty() && dir.back() == L'\\')
        dir.pop_back();
    // \\?\C: is the shortest a directory's path is cut to.
    while (dir.size() > 6) {
        if (windows::id_of(dir + L"\\") == root)
            return windows::lies_inside(s.name.c_str(), tree.path());
        const size_t cut = dir.find_last_of(L'\\');
        if (cut == std::wstring::npos || cut < 6)
            break;
        dir.resize(cut);
    }
    return {};
}

output_file::output_file(options o) : state_(std::make_unique<state>(o)) {}

output_file::~output_file() = default;

} // namespace platform
