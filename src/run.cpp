#include "run.h"

#include <bundle/error.h>
#include <platform/platform.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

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

} // namespace run
