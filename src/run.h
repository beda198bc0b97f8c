// What both programs do the same way around their work: a fault is one line
// on standard error and exit status 1, standard output flushed first; the
// stop signals end a run only once its incomplete file is gone.
#ifndef UNWRAP_BUNDLE_RUN_H
#define UNWRAP_BUNDLE_RUN_H

#include "new_file.h"
#include <bundle/error.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

namespace run {

// A fault as the layers under both programs return it (the tree walk, the
// tree writer), made as the library makes its own.
using bundle::fault;

// The system's error number goes with the line, for a caller that tells
// faults apart by it (the Python module's OSError).
inline bundle::error with_code(bundle::error err, int code)
{
    err.code = code;
    return err;
}

// The signals that end a run early but let it clean up first.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The program's new file, one at a time, as a fault and the stop signals
// must see it: its name, while it has one of the run's, is removed first.
name_watch &stop_watch() noexcept;

// The one line: the new file removed, standard output flushed (a half-written
// listing line shows above the fault), then the message, in which a line
// feed or a terminal control (a name may hold them) shows as '?', so that a
// fault is always one line ending in a line feed. Exit status 1.
[[noreturn]] [[gnu::format(printf, 1, 0)]] void vfault(const char *fmt, va_list ap) noexcept;

// Takes the stop signals, but those that whoever started the run ignores
// (nohup): they stay ignored. A stop signal removes the new file, then ends
// the process as it would have without the handler, so the caller sees 128 +
// the signal's number; while a name is being made and noted, it waits for the
// note. A limit on file size becomes a write fault like any other, with its
// message and nothing partial left, instead of a silent death.
void catch_stop_signals();

// The run's work is done (its file in place): a stop signal from here on
// could only make a success look like an interruption, so it waits until the
// process has ended.
void hold_stop_signals();

} // namespace run

#endif
