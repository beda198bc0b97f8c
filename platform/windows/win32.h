// What the Windows implementation's parts share: names between UTF-8, which
// the programs and the library speak, and UTF-16, which Windows takes, and
// the words of a fault, which are the ones the programs print on Linux.
#ifndef BUNDLE_PLATFORM_WIN32_H
#define BUNDLE_PLATFORM_WIN32_H

#include <bundle/error.h>
#include <platform/platform.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using bundle::error_kind;
using bundle::fault;
using bundle::u32;
using bundle::u64;
using bundle::u8;

} // namespace platform

namespace platform::windows {

// A system error (GetLastError's) as the programs word it: the words of
// the C library's error on Linux for the same fault, so that a line reads
// the same on both systems ("No such file or directory"), and the error
// number that goes with them, for a caller that tells faults apart by it.
struct system_fault {
    const char *words;
    int code;
};
system_fault fault_of(unsigned long system_error);

inline error with_code(error err, int code)
{
    err.code = code;
    return err;
}

// The name Windows is given for a UTF-8 one; nothing for bytes that are
// not UTF-8, which no name on Windows can hold.
std::optional<std::wstring> wide(std::string_view utf8);
// The system error of such bytes.
constexpr unsigned long not_utf8 = 1113; // ERROR_NO_UNICODE_TRANSLATION

// path as Windows opens it whatever its length: absolute, with its slashes
// turned, behind the \\?\ prefix that lifts the limit of 260 characters.
std::optional<std::wstring> long_path(std::string_view utf8);

// What a path as long_path gives it names in Windows's own namespace of
// devices (\\.\), where a device's name in any directory (NUL, CON,
// CONOUT$) and a pipe (\\.\pipe\x) stand: none for a file's or a
// directory's path.
enum class device_kind { none, pipe, null_device, other };
device_kind device_at(const std::wstring &path);

// A file's identity, as a walk compares it with the container being made:
// the volume and the file's index on it.
struct file_id {
    unsigned long volume = 0;
    u64 index = 0;
    bool known = false;
    bool operator==(const file_id &o) const
    {
        return known && o.known && volume == o.volume && index == o.index;
    }
};
// Of the file or directory at path, never through a reparse point.
file_id id_of(const std::wstring &path);

// The container, when a walk meets it or its directory: "Refusing <file>:
// it lies inside <dir>", said by the check of <file>'s directory too.
inline error lies_inside(const char *output, const std::string &root_path)
{
    return fault(error_kind::format, "Refusing %s: it lies inside %s", output, root_path.c_str());
}

// The container being made, which a walk refuses wherever it meets it, and
// the directory it goes into (output.cpp); nothing known for none.
struct own_output {
    file_id file;
    file_id dir;
    const char *name = nullptr;
};
own_output own_of(const output_file *out);

// The tree's directory, as Windows opens it (tree.cpp).
const std::wstring &root_of(const tree_reader &tree);

// The new file made takes target's place, replacing a file there, a
// read-only one too, as on Linux, where only the directory's permissions
// count. 0, or the system error that kept it from it: then target stays as
// it was, read-only again if it was, and made is removed. A file that
// another process holds open without letting it be deleted is a sharing
// violation, which Windows reports as a refused access.
unsigned long put_in_place(const std::wstring &made, const std::wstring &target, unsigned long move_flags);

// The run's incomplete file, which Ctrl-C or Ctrl-Break removes before the
// run ends (process.cpp): noted as it is made, forgotten once it has its
// name or is gone.
void note_incomplete_file(const std::wstring &path);
void forget_incomplete_file();

} // namespace platform::windows

#endif
