#include "win32.h"

#include <windows.h>

#include <cerrno>
#include <climits>

namespace platform::windows {

system_fault fault_of(unsigned long system_error)
{
    switch (system_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE: return {"No such file or directory", ENOENT};
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE: return {"Permission denied", EACCES};
    // Another process holds the file open without sharing it.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return {"Device or resource busy", EBUSY};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return {"File exists", EEXIST};
    case ERROR_DIRECTORY: return {"Not a directory", ENOTDIR};
    case ERROR_DIR_NOT_EMPTY: return {"Directory not empty", ENOTEMPTY};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return {"No space left on device", ENOSPC};
    case ERROR_FILENAME_EXCED_RANGE: return {"File name too long", ENAMETOOLONG};
    case ERROR_WRITE_PROTECT: return {"Read-only file system", EROFS};
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return {"Cannot allocate memory", ENOMEM};
    case ERROR_TOO_MANY_OPEN_FILES: return {"Too many open files", EMFILE};
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return {"Broken pipe", EPIPE};
    case ERROR_SEEK:
    case ERROR_NEGATIVE_SEEK: return {"Illegal seek", ESPIPE};
    case ERROR_NO_UNICODE_TRANSLATION: return {"Invalid or incomplete multibyte or wide character", EILSEQ};
    // Every code not listed lands here, 0 included, so a code is worth passing only after a call
    // has failed.
    default: return {"Input/output error", EIO};
    }
}

std::optional<std::wstring> wide(std::string_view utf8)
{
    // MultiByteToWideChar fails on a length of 0, so without this an empty name would be taken for
    // bad UTF-8.
    if (utf8.empty())
        return std::wstring();
    // The API takes the length as an int; a larger size would not survive the casts below.
    if (utf8.size() > size_t(INT_MAX))
        return std::nullopt;
    // This call only measures. The length is explicit, so n counts no terminator: the two bytes C3
    // A9 give n = 1.
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::optional<std::wstring> long_path(std::string_view utf8)
{
    std::optional<std::wstring> name = wide(utf8);
    if (!name)
        return std::nullopt;
    // Already in the form that takes any length, or a device's (\\.\pipe\x):
    // as it is.
    if (name->rfind(L"\\\\?\\", 0) == 0 || name->rfind(L"\\\\.\\", 0) == 0)
        return name;
    for (wchar_t &c : *name)
        if (c == L'/')
            c = L'\\';
    // GetFullPathNameW resolves "." and ".." as the system does before any
    // \\?\ name could: after the prefix, they would be names of their own.
    const DWORD n = GetFullPathNameW(name->c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return name; // its open then says what is wrong with it
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(name->c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n)
        return name;
    full.resize(got);
    // A device's name (NUL, CON) is the device's own: \\.\NUL, as it is.
    if (full.rfind(L"\\\\.\\", 0) == 0)
        return full;
    // A network share's full name is \\server\share\...: \\?\UNC\server\...
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

device_kind device_at(const std::wstring &path)
{
    if (path.rfind(L"\\\\.\\", 0) != 0)
        return device_kind::none;
    const std::wstring rest = path.substr(4);
    // Case is ignored, and the backslash must be there: \\.\PIPE\x is a pipe, while \\.\pipe alone
    // is other.
    if (rest.size() >= 5 && _wcsnicmp(rest.c_str(), L"pipe\\", 5) == 0)
        return device_kind::pipe;
    if (_wcsicmp(rest.c_str(), L"NUL") == 0)
        return device_kind::null_device;
    return device_kind::other;
}

file_id id_of(const std::wstring &path)
{
    // Backup semantics are what let CreateFileW open a directory. Sharing everything keeps this
    // brief open from getting in the way of other users of the file.
    const HANDLE h = CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Stays unknown if the open or the query fails, and an unknown id equals nothing, not even
    // itself.
    file_id id;
    BY_HANDLE_FILE_INFORMATION info{};
    if (h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) != 0) {
        id.volume = info.dwVolumeSerialNumber;
        // Widened before the shift, which would otherwise overflow 32 bits: high 1 and low 2 give
        // 0x100000002.
        id.index = u64{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
        id.known = true;
    }
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return id;
}

unsigned long put_in_place(const std::wstring &made, const std::wstring &target, unsigned long move_flags)
{
    const DWORD was = GetFileAttributesW(target.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so a missing target would pass for read-only
    // without the first test.
    const bool read_only = was != INVALID_FILE_ATTRIBUTES && (was & FILE_ATTRIBUTE_READONLY) != 0;
    // MoveFileExW refuses to replace a read-only file, so the attribute goes first and is put back
    // only if the move fails.
    if (read_only)
        SetFileAttributesW(target.c_str(), was & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (MoveFileExW(made.c_str(), target.c_str(), move_flags | MOVEFILE_REPLACE_EXISTING) != 0)
        return 0;
    // Taken at once, as the calls below overwrite the thread's last error.
    DWORD code = GetLastError();
    // Which it is, an open for deleting it tells.
    if (code == ERROR_ACCESS_DENIED) {
        // The probe shares everything, so a sharing violation here means another handle does not
        // allow deletion. Any other outcome leaves the code as access denied.
        const HANDLE probe =
            CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (probe == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION)
            code = ERROR_SHARING_VIOLATION;
        if (probe != INVALID_HANDLE_VALUE)
            CloseHandle(probe);
    }
    if (read_only)
        SetFileAttributesW(target.c_str(), was);
    DeleteFileW(made.c_str());
    return code;
}

} // namespace platform::windows
