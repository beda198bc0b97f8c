#include <bundle/version.h>

// The build names the version once, in the project's CMakeLists.txt.
#ifndef BUNDLE_VERSION
#error "BUNDLE_VERSION: the build gives the library its version"
#endif

namespace bundle {

const char *version() noexcept { return BUNDLE_VERSION; }

} // namespace bundle
