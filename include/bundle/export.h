// What the shared library exports: the calls and classes declared with
// BUNDLE_API, and nothing of its own inside (the library is compiled with
// hidden visibility), so that its ABI is its API and no more.
#ifndef BUNDLE_EXPORT_H
#define BUNDLE_EXPORT_H

#if defined(_WIN32)
// Windows takes the library statically: nothing to export or import.
#define BUNDLE_API
#define BUNDLE_LOCAL
#else
#define BUNDLE_API __attribute__((visibility("default")))
// The library's own types nested in an exported class (its state behind a
// pointer), which would be exported with it.
#define BUNDLE_LOCAL __attribute__((visibility("hidden")))
#endif

#endif
