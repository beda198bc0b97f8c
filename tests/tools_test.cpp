#include <bundle/format.h>

#include <gtest/gtest.h>

using namespace bundle;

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
    // Top bits set: no sign extension on the way through int.
    const u8 high[] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(be16(high), 0xFFFEu);
    EXPECT_EQ(be32(high), 0xFFFEFDFCu);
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
    for (const u32 x : {0U, 1U, 0x01234567U, 0xFFFFFFFFU, 0x80000001U}) {
        SCOPED_TRACE(x);
        wbe32(buf, x);
        EXPECT_EQ(be32(buf), x);
        EXPECT_EQ(buf[0], u8(x >> 24));
        EXPECT_EQ(buf[3], u8(x));
    }
}
