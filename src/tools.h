// Fixed-width types and big-endian helpers shared by both programs and their tests.
#ifndef UNWRAP_BUNDLE_TOOLS_H
#define UNWRAP_BUNDLE_TOOLS_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Every field is decoded from its bytes, never read through a cast pointer, so
// the results do not depend on the host's byte order or on alignment.
constexpr u16 be16(const u8 *p) { return u16(p[0] << 8 | p[1]); }

constexpr u32 be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }

constexpr void wbe16(u8 *p, u16 x)
{
    p[0] = u8(x >> 8);
    p[1] = u8(x);
}

constexpr void wbe32(u8 *p, u32 x)
{
    wbe16(p, u16(x >> 16));
    wbe16(p + 2, u16(x));
}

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
