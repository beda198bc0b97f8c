// Faults as the library's sources make them: a kind and a printf-style line.
#ifndef BUNDLE_LIB_FAULT_H
#define BUNDLE_LIB_FAULT_H

#include <bundle/error.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

namespace bundle {

[[gnu::format(printf, 2, 3)]] inline error fault(error_kind kind, const char *fmt, ...)
{
    va_list ap;
    va_list again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string msg(size_t(std::max(n, 0)), '\0');
    std::vsnprintf(msg.data(), msg.size() + 1, fmt, again);
    va_end(again);
    return {kind, std::move(msg)};
}

} // namespace bundle

#endif
