// A container file read at any offset: ReadFile at an offset of its own for
// each call, so that any number of threads may read it at once, and nothing
// of it is held in memory but what a call asks for.
#include "win32.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace platform {

using windows::with_code;

namespace {

error read_fault(const std::string &path, unsigned long system_error)
{
    const windows::system_fault f = windows::fault_of(system_error);
    return with_code(fault(error_kind::read, "Cannot read %s: %s", path.c_str(), f.words), f.code);
}

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

random_file::random_file(std::intptr_t handle, u64 size, std::string name)
    : handle_(handle), size_(size), name_(std::move(name))
{
}

random_file::~random_file() { CloseHandle(handle_of(handle_)); }

bundle::result<std::unique_ptr<random_file>> random_file::open(const std::string &path)
{
    const std::optional<std::wstring> name = windows::long_path(path);
    // Others may read, write or rename the file meanwhile, as on Linux; a
    // directory opens too, to be refused for what it is.
    const HANDLE h = name ? CreateFileW(name->c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)
                          : INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        const windows::system_fault f = windows::fault_of(name ? GetLastError() : windows::not_utf8);
        return with_code(fault(error_kind::read, "Cannot open %s: %s", path.c_str(), f.words), f.code);
    }
    // The null device reads as no bytes, as Linux's /dev/null does, which
    // has offsets: a container of none.
    if (windows::device_at(*name) == windows::device_kind::null_device)
        return std::unique_ptr<random_file>(new random_file(reinterpret_cast<std::intptr_t>(h), 0, path));
    // What arrives in order only (a pipe, a console) has no offsets to read at.
    unsigned long code = GetFileType(h) == FILE_TYPE_DISK ? 0 : ERROR_SEEK;
    BY_HANDLE_FILE_INFORMATION info{};
    if (code == 0 && GetFileInformationByHandle(h, &info) == 0)
        code = GetLastError();
    const bool is_dir = code == 0 && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    LARGE_INTEGER end{};
    if (code == 0 && !is_dir && GetFileSizeEx(h, &end) == 0)
        code = GetLastError();
    if (code != 0 || is_dir) {
        CloseHandle(h);
        // A directory, as Linux's read says of one.
        if (is_dir)
            return with_code(fault(error_kind::read, "Cannot read %s: %s", path.c_str(), "Is a directory"),
                             EISDIR);
        return read_fault(path, code);
    }
    return std::unique_ptr<random_file>(
        new random_file(reinterpret_cast<std::intptr_t>(h), u64(end.QuadPart), path));
}

bundle::result<size_t> random_file::read_at(u64 offset, u8 *dst, size_t n)
{
    // Nothing past the end it had when opened: a file that grows meanwhile
    // is read as it was.
    n = size_t(std::min<u64>(n, size_ - std::min(offset, size_)));
    size_t have = 0;
    while (have < n) {
        OVERLAPPED at{};
        const u64 where = offset + have;
        at.Offset = DWORD(where);
        at.OffsetHigh = DWORD(where >> 32);
        DWORD k = 0;
        const DWORD want = DWORD(std::min<size_t>(n - have, size_t{1} << 30));
        if (ReadFile(handle_of(handle_), dst + have, want, &k, &at) == 0) {
            const DWORD code = GetLastError();
            if (code == ERROR_HANDLE_EOF)
                break;
            return read_fault(name_, code);
        }
        if (k == 0)
            break;
        have += k;
    }
    return have;
}

} // namespace platform
