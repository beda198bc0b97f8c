// The LZ77 encoder: every stream decodes to its data, through the codec's
// decoder and through a byte-by-byte one written here; its length is the
// least any parse can reach, checked against a brute-force parse; it is the
// same for any number of threads; and it keeps to its limit.
#include "container.h"
#include "environment.h"
#include <bundle/lz77.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>

// ThreadSanitizer's runtime defines operator new itself, and a second
// definition does not link: there the allocations are not counted, and the
// test that fails them is skipped.
#if defined(__SANITIZE_THREAD__)
#define COUNTED_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define COUNTED_ALLOCATIONS 0
#endif
#endif
#ifndef COUNTED_ALLOCATIONS
#define COUNTED_ALLOCATIONS 1
#endif

#if COUNTED_ALLOCATIONS
// Every allocation of the test program goes through here, so that a test
// can make the next ones fail: from the given count on, when it is 0 or
// more.
static std::atomic<long> allocations_left{-1};

void *operator new(size_t n)
{
    if (allocations_left.load() >= 0 && allocations_left.fetch_sub(1) <= 0)
        throw std::bad_alloc();
    if (void *p = std::malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}

// g++ takes free() of what operator new returned for a mismatch, not seeing
// that operator new is malloc() here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t /*size*/) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace {

constexpr size_t no_limit = std::numeric_limits<size_t>::max();

std::optional<bytes> encode(const bytes &data, size_t limit = no_limit, const lz77_options &options = {})
{
    bytes stream;
    const result<bool> kept = compress_lz77(
        data.data(), data.size(), limit,
        [&](const u8 *p, size_t k) { stream.insert(stream.end(), p, p + k); }, options);
    EXPECT_TRUE(kept) << kept.fault().message;
    if (!kept || !*kept)
        return std::nullopt;
    return stream;
}

// What a stream holds, decoded one byte at a time. Empty when a reference
// reaches before the start or is cut short, or a group holds no token: the
// encoder must make none of these.
struct decoded {
    bytes data;
    size_t references = 0;
    size_t farthest = 0;
};

std::optional<decoded> reference_decode(const bytes &stream)
{
    decoded d;
    size_t i = 0;
    while (i < stream.size()) {
        const u8 flag = stream[i++];
        if (i == stream.size())
            return std::nullopt;
        for (int bit = 7; bit >= 0 && i < stream.size(); bit--) {
            if ((flag >> bit & 1) == 0) {
                d.data.push_back(stream[i++]);
                continue;
            }
            if (stream.size() - i < 2)
                return std::nullopt;
            const size_t length = size_t(stream[i] >> 4) + 3;
            const size_t distance = (size_t(stream[i] & 0x0F) << 8 | stream[i + 1]) + 1;
            i += 2;
            if (distance > d.data.size())
                return std::nullopt;
            for (size_t k = 0; k < length; k++)
                d.data.push_back(d.data[d.data.size() - distance]);
            d.references++;
            d.farthest = std::max(d.farthest, distance);
        }
    }
    return d;
}

bytes codec_decode(const bytes &stream)
{
    result<std::vector<u8>> out = decompress_lz77(stream.data(), stream.size());
    if (!out)
        return to_bytes("(the decoder refused the stream)");
    return std::move(*out);
}

// The least stream length, by a shortest path that tries every distance and
// every length at every position.
size_t brute_force_optimum(const bytes &data)
{
    const size_t n = data.size();
    std::vector<size_t> bits(n + 1, std::numeric_limits<size_t>::max());
    bits[0] = 0;
    for (size_t i = 0; i < n; i++) {
        bits[i + 1] = std::min(bits[i + 1], bits[i] + 9);
        for (size_t d = 1; d <= std::min<size_t>(i, 4096); d++) {
            for (size_t l = 0; l < 18 && i + l < n && data[i + l] == data[i + l - d]; l++) {
                if (l + 1 >= 3)
                    bits[i + l + 1] = std::min(bits[i + l + 1], bits[i] + 17);
            }
        }
    }
    return (bits[n] + 7) / 8;
}

struct sample {
    std::string label;
    bytes data;
};

// At most best / fraction over the optimum (a 500th unless said), never below.
void expect_near(size_t stream, size_t best, size_t fraction = 500)
{
    EXPECT_GE(stream, best);
    EXPECT_LE(stream, best + best / fraction);
}

struct blocked_sample {
    const char *label;
    bytes data;
    size_t block_size;
};

// Inputs small enough for the brute-force parse.
std::vector<sample> small_samples()
{
    std::vector<sample> s;
    for (size_t n = 0; n <= 40; n++) {
        s.push_back({"text of " + std::to_string(n), text_bytes(n, 5)});
        s.push_back({"zeros of " + std::to_string(n), bytes(n, 0)});
        s.push_back({"period 2 of " + std::to_string(n), repeated(to_bytes("ab"), n)});
    }
    s.push_back({"text", text_bytes(3000, 1)});
    s.push_back({"word text", word_text_bytes(5000, 2)});
    s.push_back({"noise", noise_bytes(2000, 3)});
    s.push_back({"zeros", bytes(1000, 0)});
    for (size_t period = 1; period <= 20; period++)
        s.push_back({"period " + std::to_string(period), repeated(noise_bytes(period, 6), 300)});
    // Noise repeated at the window's edge: distance 4096 is in reach, 4097 is not.
    for (size_t period : {4095, 4096, 4097})
        s.push_back({"period " + std::to_string(period), repeated(noise_bytes(period, 7), 2 * period + 300)});
    return s;
}

void expect_round_trip(const bytes &data, const bytes &stream)
{
    EXPECT_LE(stream.size(), (9 * data.size() + 7) / 8) << "longer than all literals";
    const auto ref = reference_decode(stream);
    ASSERT_TRUE(ref.has_value()) << "not a well-formed stream";
    EXPECT_TRUE(ref->data == data) << "reference decoder";
    EXPECT_TRUE(codec_decode(stream) == data) << "codec decoder";
}

TEST(Lz77Encoder, RoundTrips)
{
    std::vector<sample> s = small_samples();
    s.push_back({"text over blocks", text_bytes(lz77_block_size + 50000, 8)});
    s.push_back({"word text over blocks", word_text_bytes(2 * lz77_block_size + 1000, 9)});
    s.push_back({"noise over blocks", noise_bytes(lz77_block_size + 3, 10)});
    s.push_back({"zeros over blocks", bytes(lz77_block_size + 17, 0)});
    s.push_back({"runs over blocks", runs(lz77_block_size + 100, 11)});
    for (const auto &tc : s) {
        SCOPED_TRACE(tc.label);
        const auto stream = encode(tc.data);
        ASSERT_TRUE(stream.has_value());
        expect_round_trip(tc.data, *stream);
    }
}

TEST(Lz77Encoder, ReachesTheWindowsEdgeAndNotBeyond)
{
    for (size_t period : {4095, 4096, 4097}) {
        SCOPED_TRACE(period);
        const bytes data = repeated(noise_bytes(period, 7), 3 * period);
        const auto stream = encode(data);
        ASSERT_TRUE(stream.has_value());
        const auto ref = reference_decode(*stream);
        ASSERT_TRUE(ref.has_value());
        // Noise repeats only at its period: past the first copy, nearly all of
        // it is references when the period is in reach, and none is otherwise.
        if (period <= 4096) {
            EXPECT_EQ(ref->farthest, period);
            EXPECT_GT(ref->references, 2 * period / 18 - 10);
        } else {
            EXPECT_LT(ref->references, 20U);
        }
    }
}

TEST(Lz77Encoder, IsAsShortAsTheBestParse)
{
    for (const auto &tc : small_samples()) {
        SCOPED_TRACE(tc.label);
        const auto stream = encode(tc.data);
        ASSERT_TRUE(stream.has_value());
        EXPECT_EQ(stream->size(), brute_force_optimum(tc.data));
        EXPECT_LE(stream->size(), lz77_encode(tc.data).size()) << "longer than the greedy parse";
    }
}

TEST(Lz77Encoder, IsNearlyAsShortAsTheBestParseWhereTheWalkIsCut)
{
    // Inputs whose trees grow into long chains, which the match finder once
    // walked to their ends (numbered lines cost 20 times word text), or deep
    // by nature (two letters make eight trees): the walk is cut, and what
    // that may lose is weighed against the optimum.
    struct near_sample {
        std::string label;
        bytes data;
        size_t fraction; // as in expect_near
    };
    const near_sample cases[] = {
        {"numbered lines", numbered_lines(16384, 0), 500},
        {"numbered lines past a carry", numbered_lines(16384, 99999500), 500},
        {"records of a fixed prefix and a counting byte", prefixed_records(16384), 500},
        // The cap of 16 nodes a walk, which bounds its time, bites on runs
        // and two letters: 3,000 bytes of runs come out a byte over the
        // optimum, which they once met, and two letters 0.6 % over.
        {"runs", runs(16384, 44), 500},
        {"runs of 3,000 bytes, the walk's cap biting", runs(3000, 4), 500},
        {"two letters at random, the walk's cap biting", letters(16384, 2, 45), 100},
        {"four letters at random", letters(16384, 4, 46), 500},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto stream = encode(tc.data);
        ASSERT_TRUE(stream.has_value());
        expect_round_trip(tc.data, *stream);
        expect_near(stream->size(), brute_force_optimum(tc.data), tc.fraction);
    }
}

TEST(Lz77Encoder, BlocksCostLittle)
{
    // Blocks far smaller than the real ones, so that a small input crosses
    // several. At a block end the best path's reference that crosses it is
    // cut in two, each part a reference or at most two literals: 19 bits more.
    const blocked_sample cases[] = {
        {"text", text_bytes(8000, 12), 2000},
        {"word text", word_text_bytes(8000, 13), 2000},
        {"zeros", bytes(2000, 0), 500},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto stream = encode(tc.data, no_limit, {.threads = 1, .block_size = tc.block_size});
        ASSERT_TRUE(stream.has_value());
        expect_round_trip(tc.data, *stream);
        const size_t best = brute_force_optimum(tc.data);
        EXPECT_GE(stream->size(), best);
        const size_t block_ends = (tc.data.size() - 1) / tc.block_size;
        EXPECT_LE(stream->size(), best + (19 * block_ends + 7) / 8);
    }
}

TEST(Lz77Encoder, StreamDoesNotDependOnThreads)
{
    const blocked_sample cases[] = {
        {"word text, real blocks", word_text_bytes(2 * lz77_block_size + 5000, 14), lz77_block_size},
        {"text, small blocks", text_bytes(50000, 15), 1000},
        {"runs, blocks of one byte", runs(600, 16), 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto one = encode(tc.data, no_limit, {.threads = 1, .block_size = tc.block_size});
        ASSERT_TRUE(one.has_value());
        expect_round_trip(tc.data, *one);
        // Beyond 8, which was once the most a call took.
        for (unsigned threads : {2, 3, 7, 16, 40}) {
            SCOPED_TRACE(threads);
            EXPECT_TRUE(encode(tc.data, no_limit, {.threads = threads, .block_size = tc.block_size}) == one);
        }
    }
}

TEST(Lz77Encoder, KeepsToItsLimit)
{
    std::vector<sample> s = {
        {"text", text_bytes(5000, 17)},
        {"zeros", bytes(1000, 0)},
        {"noise", noise_bytes(3000, 18)},
        {"one byte", bytes(1, 'x')},
        {"word text over blocks", word_text_bytes(lz77_block_size + 20000, 19)},
        {"noise past 16 KiB", noise_bytes(21384, 20)},
    };
    for (const auto &tc : s) {
        SCOPED_TRACE(tc.label);
        const auto full = encode(tc.data);
        ASSERT_TRUE(full.has_value());
        const size_t length = full->size();
        for (unsigned threads : {1, 3}) {
            SCOPED_TRACE(threads);
            const lz77_options options{.threads = threads};
            EXPECT_FALSE(encode(tc.data, length, options).has_value()) << "limit = the stream's length";
            EXPECT_TRUE(encode(tc.data, length + 1, options) == full) << "limit = one more";
            EXPECT_FALSE(encode(tc.data, length / 2 + 1, options).has_value());
        }
    }
    EXPECT_FALSE(encode({}, 0).has_value());
    EXPECT_TRUE(encode({}, 1) == bytes{});
}

// Positions where a three-byte repeat begins within the window, by brute force.
size_t repeat_starts(const bytes &data)
{
    size_t m = 0;
    for (size_t p = 0; p + 3 <= data.size(); p++) {
        for (size_t d = 1; d <= std::min<size_t>(p, 4096); d++) {
            if (data[p] == data[p - d] && data[p + 1] == data[p + 1 - d] && data[p + 2] == data[p + 2 - d]) {
                m++;
                break;
            }
        }
    }
    return m;
}

TEST(Lz77Encoder, KeepsAStreamThatMeetsTheLeastBoundExactly)
{
    // Noise with three-byte repeats that extend no further, planted until
    // the stream the quick test foresees, 9 n - 10 M bits for M repeats,
    // is a whole number of bytes: each repeat saves exactly the 10 bits the
    // test allows it, so that stream is the optimum, and a limit one above
    // it must be tried, not given up on. The large one was once only sampled.
    for (const size_t n : {1000, 20000}) {
        SCOPED_TRACE(n);
        bytes data = noise_bytes(n, 40);
        size_t m = repeat_starts(data);
        for (size_t k = 0; k < 4 || (9 * n - 10 * m) % 8 != 0; k++) {
            std::copy_n(data.begin() + ptrdiff_t(100 + 200 * k), 3, data.begin() + ptrdiff_t(200 + 200 * k));
            m = repeat_starts(data);
        }
        const size_t least = (9 * n - 10 * m) / 8;
        ASSERT_EQ(brute_force_optimum(data), least);
        EXPECT_FALSE(encode(data, least).has_value());
        const auto stream = encode(data, least + 1);
        ASSERT_TRUE(stream.has_value());
        EXPECT_EQ(stream->size(), least);
        expect_round_trip(data, *stream);
    }
}

// Rows of noise, each the row above with about one byte in 64 changed: the
// shape of an uncompressed picture.
bytes image_like(size_t n, size_t row, u32 seed)
{
    const bytes pick = noise_bytes(2 * n, seed);
    bytes out(pick.begin(), pick.begin() + ptrdiff_t(row));
    for (size_t i = row; i < n; i++)
        out.push_back(pick[2 * i] % 64 == 0 ? pick[2 * i + 1] : out[i - row]);
    return out;
}

// Zeros with noise over the eight spans of 8 KiB where an earlier weighing
// sampled 4 MiB: incompressible wherever it looked, and almost all zeros.
bytes noise_at_the_old_spots()
{
    constexpr size_t n = size_t{4} << 20;
    constexpr size_t span = 8192;
    constexpr size_t spots = 8;
    bytes out(n, 0);
    for (size_t k = 0; k < spots; k++) {
        const bytes noise = noise_bytes(span, u32(30 + k));
        std::copy(noise.begin(), noise.end(), out.begin() + ptrdiff_t((n - span) / (spots - 1) * k));
    }
    return out;
}

TEST(Lz77Encoder, KeepsWhatCompressesWhereverItsRepeatsLie)
{
    // Each shrinks by far more than a 32nd, with repeats farther apart than
    // a span the weighing once sampled, and was once stored. The limit is
    // the one a member gives.
    const sample cases[] = {
        {"3,000 bytes of noise repeated to 200,000", repeated(noise_bytes(3000, 41), 200000)},
        {"4,096 bytes of noise repeated to 16,384", repeated(noise_bytes(4096, 42), 16384)},
        {"4,096 bytes of noise repeated to 16,385", repeated(noise_bytes(4096, 42), 16385)},
        {"rows of 2,400 bytes, each nearly the row above", image_like(240000, 2400, 43)},
        {"zeros with noise at the old sample spots", noise_at_the_old_spots()},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        const auto stream = encode(tc.data, tc.data.size() - 8);
        EXPECT_TRUE(stream.has_value()) << "stored";
        if (!stream.has_value())
            continue;
        EXPECT_LE(stream->size(), tc.data.size() - tc.data.size() / 32);
        expect_round_trip(tc.data, *stream);
    }
}

TEST(Lz77Encoder, GivesUpOnNoiseAndNotOnText)
{
    // The limit a member gives: shorter than storing the bytes.
    const sample cases[] = {
        {"noise", noise_bytes(4000, 21)},
        {"noise past 16 KiB", noise_bytes(49152, 22)},
        {"noise over blocks", noise_bytes(lz77_block_size + 1000, 23)},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        EXPECT_FALSE(encode(tc.data, tc.data.size() - 8).has_value());
    }
    // Large data is weighed in parts of 1 MiB or more, one per thread: the
    // parts' repeats are all counted, wherever they lie.
    const bytes noise = noise_bytes((size_t{3} << 20) + 100, 29);
    bytes late = noise;
    std::fill(late.begin() + ptrdiff_t(late.size() / 2), late.end(), 0);
    bytes straddling = noise;
    for (size_t k = 1; k < 3; k++) {
        const auto edge = straddling.begin() + ptrdiff_t(straddling.size() / 3 * k);
        const bytes text = text_bytes(300000, u32(k));
        std::copy(text.begin(), text.end(), edge - 150000);
    }
    for (unsigned threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        const lz77_options options{.threads = threads};
        EXPECT_FALSE(encode(noise, noise.size() - 8, options).has_value()) << "noise";
        for (const bytes *data : {&late, &straddling}) {
            SCOPED_TRACE(data == &late ? "zeros in the second half" : "text across the edges of the parts");
            const auto stream = encode(*data, data->size() - 8, options);
            ASSERT_TRUE(stream.has_value());
            expect_round_trip(*data, *stream);
        }
    }
    // Text with noise in front or around it: still parsed.
    const sample parsed[] = {
        {"noise, then text", cat(noise_bytes(8192, 24), text_bytes(32768, 25))},
        {"text between noise",
         cat(cat(noise_bytes(16384, 26), text_bytes(65536, 27)), noise_bytes(16384, 28))},
    };
    for (const auto &tc : parsed) {
        SCOPED_TRACE(tc.label);
        const auto stream = encode(tc.data, tc.data.size() - 8);
        ASSERT_TRUE(stream.has_value());
        expect_round_trip(tc.data, *stream);
    }
}

// A caller's stop is asked on the caller's thread alone, in the weighing and
// between blocks, on one thread or many: one that never says so changes
// nothing, and one that does gives up there, as a limit that cannot be met
// does, having put only what came before.
TEST(Lz77Encoder, StopsWhereItsCallerAsks)
{
    const bytes noise = noise_bytes(size_t{4} << 20, 52);
    const bytes text = text_bytes(size_t{4} << 20, 53);
    for (const bytes *data : {&noise, &text}) {
        for (const unsigned threads : {1U, 4U}) {
            SCOPED_TRACE(std::string(data == &noise ? "noise" : "text") + " on " + std::to_string(threads));
            const size_t limit = data->size() - 8;
            const auto whole = encode(*data, limit, {.threads = threads});
            size_t asked = 0;
            bool elsewhere = false;
            const std::thread::id caller = std::this_thread::get_id();
            const auto never =
                encode(*data, limit, {.threads = threads, .stop = [&] {
                                          asked++;
                                          elsewhere = elsewhere || std::this_thread::get_id() != caller;
                                          return false;
                                      }});
            EXPECT_TRUE(never == whole);
            EXPECT_FALSE(elsewhere);
            // The weighing of noise asks at least once a MiB, the parse once a block.
            ASSERT_GE(asked, data == &noise ? 4U : data->size() / lz77_block_size - 1);
            // Stopped at the second ask, in the weighing of noise; once the
            // stream of text has begun, between its blocks.
            size_t asks = 0;
            size_t put = 0;
            const auto at_second = [&] { return ++asks == 2; };
            const auto once_begun = [&] { return put > 0; };
            for (const std::function<bool()> &stop :
                 {std::function<bool()>(at_second), std::function<bool()>(once_begun)}) {
                asks = 0;
                put = 0;
                const result<bool> kept = compress_lz77(
                    data->data(), data->size(), limit, [&](const u8 *, size_t k) { put += k; },
                    lz77_options{.threads = threads, .stop = stop});
                ASSERT_TRUE(kept) << kept.fault().message;
                EXPECT_FALSE(*kept);
                if (whole.has_value()) {
                    EXPECT_LT(put, whole->size());
                }
            }
            // The last, of text, stopped within the stream, not before it.
            if (whole.has_value()) {
                EXPECT_GT(put, 0U);
            }
        }
    }
}

// Memory that runs out at any allocation, the threads that weigh or parse a
// large input among them, ends in bad_alloc for the caller or in fewer
// threads, never in the end of the process (a running thread destroyed).
TEST(Lz77Encoder, MemoryThatRunsOutAtAnyAllocationReachesTheCaller)
{
#if !COUNTED_ALLOCATIONS
    GTEST_SKIP() << "the allocations are not counted under ThreadSanitizer";
#else
    const bytes noise = noise_bytes(size_t{4} << 20, 50);
    const bytes text = text_bytes(size_t{3} << 20, 51);
    for (const bytes *data : {&noise, &text}) {
        SCOPED_TRACE(data == &noise ? "noise" : "text");
        bool whole = false;
        for (long left = 0; !whole && left < 400; left++) {
            size_t stream = 0;
            allocations_left = left;
            const result<bool> kept = compress_lz77(
                data->data(), data->size(), data->size() - 8, [&](const u8 *, size_t k) { stream += k; },
                lz77_options{.threads = 4});
            allocations_left = -1;
            if (!kept) {
                EXPECT_EQ(kept.fault().kind, error_kind::memory) << "after " << left << " allocations";
                EXPECT_EQ(kept.fault().message, "Out of memory");
                continue;
            }
            whole = true;
            EXPECT_EQ(*kept, data == &text);
        }
        EXPECT_TRUE(whole) << "never came through";
    }
#endif
}

} // namespace

// What a user sets in BUNDLE_NUM_THREADS, where it is a number of threads.
TEST(DefaultThreads, FollowTheEnvironmentWhereItNamesANumber)
{
    const char *was = std::getenv("BUNDLE_NUM_THREADS");
    const std::optional<std::string> saved = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
    unset_environment("BUNDLE_NUM_THREADS");
    const unsigned unset = bundle::default_threads();
    struct row {
        const char *value;
        unsigned expected;
    };
    const row rows[] = {
        {"1", 1},
        {"2", 2},
        {"64", 64}, // more than cores, and once more than any call took
        {"0", unset},
        {"", unset},
        {"-1", unset},
        {"3x", unset},
        {"x", unset},
        // digits and nothing else: a space, a sign or a unit is no number
        {" 1", unset},
        {"1 ", unset},
        {"+1", unset},
        {" -1", unset},
        {"2k", unset},
        {"1.0", unset},
        {"01", 1},
        {"99999999999999999999", std::numeric_limits<unsigned>::max()},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("BUNDLE_NUM_THREADS=") + r.value);
        set_environment("BUNDLE_NUM_THREADS", r.value);
        EXPECT_EQ(bundle::default_threads(), r.expected);
    }
    if (saved)
        set_environment("BUNDLE_NUM_THREADS", saved->c_str());
    else
        unset_environment("BUNDLE_NUM_THREADS");
}
