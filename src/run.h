// What both programs do the same way around their work: a fault is one line
// on standard error and exit status 1, standard output flushed first, once
// the run's incomplete file is gone.
#ifndef UNWRAP_BUNDLE_RUN_H
#define UNWRAP_BUNDLE_RUN_H

#include <cstdarg>
#include <cstdio>

namespace run {

// The one line: the incomplete file removed, standard output flushed (a
// half-written listing line shows above the fault), then the message, in
// which a line feed or a terminal control (a name may hold them) shows as
// '?', so that a fault is always one line ending in a line feed. Exit status 1.
[[noreturn]] [[gnu::format(printf, 1, 0)]] void vfault(const char *fmt, va_list ap) noexcept;

// The command line in UTF-8, which every name inside is: on Windows, taken
// again from the system's UTF-16 one (argv there is in the console's code
// page, which cannot hold most names); elsewhere as it came. The standard
// streams carry bytes unchanged: on Windows, binary, never text, whose
// line ends would turn every 0x0A into 0x0D 0x0A.
void take_command_line(int &argc, char **&argv);

// fopen for a path in UTF-8, on any system.
std::FILE *open_for_reading(const char *path);

} // namespace run

#endif
