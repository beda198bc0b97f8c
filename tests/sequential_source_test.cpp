// The sequential view over a random source: whatever the sizes of the reads
// and of its buffer, the bytes of [from, end) in order, each read whole but
// at the end; a read fault returned as the source gave it.
#include "container.h"
#include "param_names.h"

#include <bundle/archive.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fails every read at or past fail_at.
struct failing_source final : random_source {
    // Held by reference, so the bytes must outlive the source.
    const bytes &data;
    u64 fail_at;
    // Counts failed reads too, since it goes up before the check against fail_at.
    size_t calls = 0;
    failing_source(const bytes &d, u64 f) : data(d), fail_at(f) {}
    u64 size() const override { return data.size(); }
    result<size_t> read_at(u64 offset, u8 *dst, size_t n) override
    {
        calls++;
        // A read that merely crosses fail_at fails whole, with no bytes copied. With fail_at at
        // ~u64{0} no read fails, as no sum can exceed the largest u64.
        if (offset + n > fail_at)
            return error(error_kind::read, "Cannot read f: Input/output error", 5);
        // The inner min keeps the subtraction from wrapping below zero when offset lies past the
        // end. Of 10 bytes, a read of 4 at offset 8 gives 2.
        const size_t k = size_t(std::min<u64>(n, data.size() - std::min<u64>(offset, data.size())));
        std::copy_n(data.begin() + std::ptrdiff_t(offset), k, dst);
        return k;
    }
};

TEST(SequentialSource, GivesTheViewsBytesInOrderWhateverTheReads)
{
    const bytes data = noise_bytes(300000, 7);
    struct view {
        const char *label;
        u64 from, end;
        size_t buffer;
    };
    const view views[] = {{"whole_unbuffered", 0, data.size(), 0},
                          {"whole_buffered", 0, data.size(), 65536},
                          {"window_buffered", 1000, 200000, 4096},
                          {"end_past_the_data", 5, ~u64{0}, 65536},
                          {"empty", 10, 10, 65536}};
    const std::vector<size_t> reads = {1, 3, 32, 4095, 4096, 4097, 70000, 7, 262144, 1};
    for (const view &v : views) {
        SCOPED_TRACE(v.label);
        failing_source src(data, ~u64{0});
        sequential_source in(src, v.from, v.end, v.buffer);
        // The view's end is cut to the data: for end_past_the_data it becomes 300000, so 299995
        // bytes are expected from offset 5.
        const u64 end = std::min<u64>(v.end, data.size());
        bytes got;
        // Goes on until the view is used up and every size in reads has been tried once. The empty
        // view thus still gets ten reads, each of which must succeed with 0 bytes.
        for (size_t k = 0; got.size() < end - v.from || k < reads.size(); k++) {
            const size_t want = reads[k % reads.size()];
            bytes piece(want);
            const result<size_t> n = in.read(piece.data(), want);
            ASSERT_TRUE(n) << n.fault().message;
            const u64 left = end - v.from - got.size();
            ASSERT_EQ(*n, std::min<u64>(want, left)) << "read " << k << ": short only at the end";
            got.insert(got.end(), piece.begin(), piece.begin() + std::ptrdiff_t(*n));
        }
        EXPECT_EQ(got, bytes(data.begin() + std::ptrdiff_t(v.from), data.begin() + std::ptrdiff_t(end)));
    }
}

TEST(SequentialSource, ABufferSavesTheSourceACallForEverySmallRead)
{
    const bytes data = noise_bytes(8192, 1);
    for (const size_t buffer : {size_t{0}, size_t{4096}}) {
        SCOPED_TRACE("buffer " + std::to_string(buffer));
        failing_source src(data, ~u64{0});
        sequential_source in(src, 0, data.size(), buffer);
        u8 b[16];
        for (int k = 0; k < 512; k++)
            ASSERT_TRUE(in.read(b, sizeof b));
        // The 512 reads of 16 bytes cover all 8192 bytes: one call each without a buffer, two
        // fills of 4096 with it.
        EXPECT_EQ(src.calls, buffer == 0 ? 512U : 2U);
    }
}

TEST(SequentialSource, AReadFaultIsTheSourcesOwn)
{
    const bytes data = noise_bytes(100000, 3);
    for (const size_t buffer : {size_t{0}, size_t{65536}}) {
        SCOPED_TRACE("buffer " + std::to_string(buffer));
        failing_source src(data, 50000);
        sequential_source in(src, 0, data.size(), buffer);
        bytes piece(20000);
        size_t read = 0;
        result<size_t> n = size_t{0};
        // Only a fault ends this loop, since a read of 0 bytes at the end still counts as success;
        // fail_at must therefore lie inside the data.
        while ((n = in.read(piece.data(), piece.size())))
            read += *n;
        EXPECT_EQ(n.fault().message, "Cannot read f: Input/output error");
        EXPECT_EQ(n.fault().code, 5);
        // A bound, not an equality: unbuffered, two reads give 40000 bytes and the third, reaching
        // 60000, fails, while a buffer may ask for more at once and meet the fault sooner.
        EXPECT_LE(read, 50000U) << "nothing past the fault";
    }
}

} // namespace
