// Fixed-width types and big-endian helpers shared by the extractor and its tests.
#ifndef UNWRAP_BUNDLE_TOOLS_H
#define UNWRAP_BUNDLE_TOOLS_H

#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Every field is decoded from its bytes, never read through a cast pointer, so
// the results do not depend on the host's byte order or on alignment.
constexpr u16 be16(const u8 *p) { return u16(p[0] << 8 | p[1]); }

constexpr u32 be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }

constexpr u64 be64(const u8 *p) { return u64(be32(p)) << 32 | be32(p + 4); }

// A word counting 4-byte units: the result needs up to 34 bits.
constexpr u64 be34(const u8 *p) { return u64(be32(p)) * 4; }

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

constexpr void wbe64(u8 *p, u64 x)
{
    wbe32(p, u32(x >> 32));
    wbe32(p + 4, u32(x));
}

#endif
