// What the shared library exports: the calls and classes declared with
// BUNDLE_API, and nothing of its own inside (the library is compiled with
// hidden visibility), so that its ABI is its API and no more.
#ifndef BUNDLE_EXPORT_H
#define BUNDLE_EXPORT_H

#if defined(_WIN32)
// The DLL's objects are compiled apart, with BUNDLE_BUILDING_DLL: it
// exports what is marked, and the static library's objects, which the
// programs are linked with, export nothing. A program of the DLL's takes
// its calls through the import library, and its data (a class's vtable)
// through mingw-w64's auto-import: nothing to mark on that side.
#ifdef BUNDLE_BUILDING_DLL
#define BUNDLE_API __declspec(dllexport)
#else
#define BUNDLE_API
#endif
#define BUNDLE_LOCAL
#else
#define BUNDLE_API __attribute__((visibility("default")))
// The library's own types nested in an exported class (its state behind a
// pointer), which would be exported with it.
#define BUNDLE_LOCAL __attribute__((visibility("hidden")))
#endif

#endif
