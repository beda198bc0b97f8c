// What both programs do the same way around their work: a fault is one line
// on standard error and exit status 1, standard output flushed first, once
// the run's incomplete file is gone.
#ifndef UNWRAP_BUNDLE_RUN_H
#define UNWRAP_BUNDLE_RUN_H

#include <cstdarg>

namespace run {

// The one line: the incomplete file removed, standard output flushed (a
// half-written listing line shows above the fault), then the message, in
// which a line feed or a terminal control (a name may hold them) shows as
// '?', so that a fault is always one line ending in a line feed. Exit status 1.
[[noreturn]] [[gnu::format(printf, 1, 0)]] void vfault(const char *fmt, va_list ap) noexcept;

} // namespace run

#endif
