// What both programs add to the library's format: the names they use it by,
// and what only Linux offers them.
#ifndef UNWRAP_BUNDLE_TOOLS_H
#define UNWRAP_BUNDLE_TOOLS_H

#include <bundle/format.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

using namespace bundle;

// Pages about to be filled at once: taking them in one call costs about a
// third less than a fault for every page as the bytes land, which is a good
// part of the time a buffer of many megabytes takes. Only a hint: when the
// call fails, the pages come by faults as before.
inline void prefault(u8 *p, size_t n)
{
#ifdef MADV_POPULATE_WRITE
    constexpr size_t worth_it = size_t{1} << 20;
    constexpr size_t page = 4096;
    const size_t lead = (page - reinterpret_cast<uintptr_t>(p) % page) % page;
    if (n >= worth_it)
        madvise(p + lead, (n - lead) / page * page, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

#endif
