// The faults the library reports. It never prints and never ends the
// process: every call that can fail returns an error, and an error's message
// is the very line the programs print for that fault, without its line end.
#ifndef BUNDLE_ERROR_H
#define BUNDLE_ERROR_H

#include <algorithm>
#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace bundle {

enum class error_kind {
    none,
    format, // the container breaks the format, or ends too soon
    read,   // the source could not be read
    write,  // the caller's side (a sink, a file) could not take the output, or the
            // tree on disk could not: a file where a directory of its name stands,
            // or the reverse (code EISDIR, ENOTDIR), as the file system refuses it
    memory, // memory ran out
    usage,  // the call was not one the library can make: a directory read as a member
};

struct [[nodiscard]] error {
    error_kind kind = error_kind::none;
    std::string message;
    // The system's error number behind a read or write fault, where there is
    // one; 0 otherwise.
    int code = 0;

    error() = default;
    error(error_kind k, std::string m, int c = 0) : kind(k), message(std::move(m)), code(c) {}
    // True when there is a fault.
    explicit operator bool() const { return kind != error_kind::none; }
};

// What a call that makes something returns: the value, or the fault that
// kept it from one, never both. True when it holds the value (unlike an
// error, which is true when it holds a fault):
//
//     result<size_t> got = src.read(dst, n);
//     if (!got)
//         return got.fault();
//     use(*got);
template <class T> class [[nodiscard]] result {
  public:
    // NOLINTNEXTLINE(google-explicit-constructor): a value is returned as it is
    result(T value) : value_(std::move(value)) {}
    // NOLINTNEXTLINE(google-explicit-constructor): and so is a fault, which
    // must be one: a result of neither would pass for a value it lacks.
    result(error err) : fault_(std::move(err)) { assert(fault_); }

    explicit operator bool() const { return !fault_; }
    // The value; only when there is one.
    T &operator*() & { return *value_; }
    const T &operator*() const & { return *value_; }
    T &&operator*() && { return std::move(*value_); }
    T *operator->() { return &*value_; }
    const T *operator->() const { return &*value_; }
    // The fault; none when there is a value.
    const error &fault() const & { return fault_; }
    error &&fault() && { return std::move(fault_); }

  private:
    std::optional<T> value_;
    error fault_;
};

// An error of a kind with its printf-style line, as long as it takes: how the
// library makes its faults, and how a caller's source or sink may make its
// own so that they read as the library's ("Cannot read %s: %s").
[[gnu::format(printf, 2, 3)]] inline error fault(error_kind kind, const char *fmt, ...)
{
    va_list ap;
    va_list again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string line(size_t(std::max(n, 0)), '\0');
    std::vsnprintf(line.data(), line.size() + 1, fmt, again);
    va_end(again);
    return {kind, std::move(line)};
}

// A fault as the programs show it: always one line, a line feed or any
// other control character (a name from an archive may hold them) shown as
// '?', so that the terminal takes nothing in it for a command.
inline void as_one_line(char *line, size_t n)
{
    for (size_t k = 0; k < n; k++)
        if (static_cast<unsigned char>(line[k]) < 0x20 || line[k] == 0x7F)
            line[k] = '?';
}

inline std::string as_one_line(std::string line)
{
    as_one_line(line.data(), line.size());
    return line;
}

} // namespace bundle

#endif
