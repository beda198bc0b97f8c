#include "tools.h"

#include <gtest/gtest.h>

// Constant-evaluated, so the helpers stay usable in constant expressions.
constexpr u8 tag_bytes[] = {0x55, 0xAA, 0x38, 0x2D};
static_assert(be32(tag_bytes) == 0x55AA382D);
static_assert(be16(tag_bytes) == 0x55AA);

TEST(ByteOrder, ReadsBigEndian)
{
    const u8 one_hundred[] = {0x01, 0x00};
    EXPECT_EQ(be16(one_hundred), 256);
    const u8 tag[] = {0x55, 0xAA, 0x38, 0x2D};
    EXPECT_EQ(be32(tag), 0x55AA382Du);
    const u8 wide[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(be64(wide), 0x0123456789ABCDEFull);
    // Top bits set: no sign extension on the way through int.
    const u8 high[] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(be16(high), 0xFFFEu);
    EXPECT_EQ(be32(high), 0xFFFEFDFCu);
}

TEST(ByteOrder, Be34NeedsMoreThan32Bits)
{
    const u8 quarter[] = {0x40, 0x00, 0x00, 0x00};
    EXPECT_EQ(be34(quarter), 0x100000000ull);
    const u8 all[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(be34(all), 0x3FFFFFFFCull);
}

TEST(ByteOrder, WritersRoundTrip)
{
    u8 buf[8] = {};
    wbe16(buf, 0xBEEF);
    EXPECT_EQ(buf[0], 0xBE);
    EXPECT_EQ(buf[1], 0xEF);
    wbe32(buf, 0x494D4435);
    EXPECT_EQ(buf[0], 'I');
    EXPECT_EQ(buf[3], '5');
    EXPECT_EQ(be32(buf), 0x494D4435u);
    for (const u64 x : {0ull, 1ull, 0x0123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull, 0x8000000000000001ull}) {
        wbe64(buf, x);
        EXPECT_EQ(be64(buf), x);
        EXPECT_EQ(buf[0], u8(x >> 56));
        EXPECT_EQ(buf[7], u8(x));
    }
}
