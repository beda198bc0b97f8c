// The library's in-memory container: it grows as a file grows under
// writes at any offset, and truncate sets its size as ftruncate sets a
// file's.
#include <bundle/pack.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using bundle::u8;

// Each step works on the bytes the previous one left, so the order of the calls matters.
TEST(MemorySink, GrowsAndIsCutAsAFileIs)
{
    bundle::memory_sink sink;
    const std::vector<u8> abc = {'a', 'b', 'c'};
    // Three bytes at offset 4 of an empty sink give a size of 4 + 3 = 7.
    ASSERT_FALSE(sink.write_at(4, abc.data(), abc.size(), false));
    EXPECT_EQ(sink.bytes(), (std::vector<u8>{0, 0, 0, 0, 'a', 'b', 'c'})) << "a hole reads as zeros";
    ASSERT_FALSE(sink.write_at(1, abc.data(), 2, true));
    EXPECT_EQ(sink.bytes(), (std::vector<u8>{0, 'a', 'b', 0, 'a', 'b', 'c'})) << "written over, not moved";
    ASSERT_FALSE(sink.truncate(5));
    EXPECT_EQ(sink.bytes(), (std::vector<u8>{0, 'a', 'b', 0, 'a'}));
    // Index 5 held 'b' before the cut to 5, so a zero there shows that old bytes do not come back.
    ASSERT_FALSE(sink.truncate(6));
    EXPECT_EQ(sink.bytes(), (std::vector<u8>{0, 'a', 'b', 0, 'a', 0})) << "grown by zeros";
    ASSERT_FALSE(sink.write_at(6, abc.data(), 0, false));
    EXPECT_EQ(sink.bytes().size(), 6U) << "no bytes, no growth";
    EXPECT_FALSE(sink.sync());
    EXPECT_EQ(sink.take().size(), 6U);
    EXPECT_TRUE(sink.bytes().empty());
}

TEST(MemorySink, AnOffsetBeyondMemoryIsOutOfMemory)
{
    bundle::memory_sink sink;
    const u8 x = 1;
    // The offset is 2^64 - 1, so offset + 1 wraps to 0 in 64 bits: an end computed by plain
    // addition would seem to fit.
    const bundle::error err = sink.write_at(~bundle::u64{0}, &x, 1, false);
    EXPECT_EQ(err.kind, bundle::error_kind::memory);
    EXPECT_EQ(err.message, "Out of memory");
    EXPECT_TRUE(sink.bytes().empty());
}

} // namespace
