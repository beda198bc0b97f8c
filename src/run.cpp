#include "run.h"

#include <bundle/error.h>
#include <platform/platform.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it stands on.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace run {

void vfault(const char *fmt, va_list ap) noexcept
{
    platform::remove_incomplete_file();
    std::fflush(stdout);
    // A name from an archive may be 64 KiB long: the line is as long as it
    // takes, and cut short, still ending in its line feed, only where memory
    // for it ran out.
    static char fallback[4096];
    va_list again;
    va_copy(again, ap);
    const int wanted = std::vsnprintf(nullptr, 0, fmt, ap);
    char *msg = wanted > 0 ? static_cast<char *>(std::malloc(size_t(wanted) + 1)) : nullptr;
    size_t n = 0;
    if (msg != nullptr) {
        // The analyzer does not follow va_copy from a parameter.
        std::vsnprintf(msg, size_t(wanted) + 1, fmt, again); // NOLINT(clang-analyzer-valist.Uninitialized)
        n = size_t(wanted);
    } else if (wanted > 0) {
        msg = fallback;
        std::vsnprintf(msg, sizeof fallback, fmt, again); // NOLINT(clang-analyzer-valist.Uninitialized)
        n = std::min(size_t(wanted), sizeof fallback - 1);
    }
    va_end(again);
    if (n > 0) {
        bundle::as_one_line(msg, n - 1);
        msg[n - 1] = '\n';
        std::fwrite(msg, 1, n, stderr);
    }
    std::exit(1);
}

#ifdef _WIN32

namespace {

std::string utf8_of(const wchar_t *wide)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? size_t(n) : 1, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.pop_back(); // the terminating NUL, which c_str() gives again
    return out;
}

} // namespace

void take_command_line(int &argc, char **&argv)
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    platform::show_utf8_on_a_console();
    int n = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide == nullptr)
        return; // as the C library split it, which is the best there is
    // For the whole run, as argv is.
    static std::vector<std::string> words;
    static std::vector<char *> pointers;
    for (int i = 0; i < n; i++)
        words.push_back(utf8_of(wide[i]));
    LocalFree(wide);
    for (std::string &w : words)
        pointers.push_back(w.data());
    pointers.push_back(nullptr);
    argc = n;
    argv = pointers.data();
}

// /dev/stdin names standard input, as on Linux: Windows has no such file.
std::FILE *open_for_reading(const char *path)
{
    if (std::string_view(path) == "/dev/stdin")
        return stdin;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) {
        errno = EILSEQ;
        return nullptr;
    }
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), n);
    std::FILE *fp = _wfopen(wide.c_str(), L"rb");
    // Windows opens no directory as a stream, and says of one that it may
    // not be opened: the words are Linux's, which reads it and fails.
    if (fp == nullptr && errno == EACCES) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            errno = EISDIR;
    }
    return fp;
}

#else

void take_command_line(int & /*argc*/, char **& /*argv*/) {}

std::FILE *open_for_reading(const char *path) { return std::fopen(path, "rb"); }

#endif

} // namespace run
