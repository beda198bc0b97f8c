// The library's version, as the build that made it names it: the version
// of the library a program runs with, which may be newer than the headers
// it was built with (the same major version, as the shared library's
// soname says).
#ifndef BUNDLE_VERSION_H
#define BUNDLE_VERSION_H

#include <bundle/export.h>

namespace bundle {

// "major.minor.patch", such as "2.0.0".
BUNDLE_API const char *version() noexcept;

} // namespace bundle

#endif
