// The streaming LZ77 decoder against the byte-by-byte reference: the same
// output and the same verdict however the stream is cut into pieces, with
// groups split at every byte and references reaching across the window's
// slides.
#include "container.h"
#include <bundle/lz77.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct decoded {
    error status;
    bytes out;
};

// Feeds the stream in pieces of the given sizes, over and over.
decoded decode_in_pieces(const bytes &stream, const std::vector<size_t> &sizes)
{
    decoded r;
    const lz77_output collect = [&](const u8 *p, size_t n) {
        r.out.insert(r.out.end(), p, p + n);
        return true;
    };
    lz77_decoder d;
    r.status = d.start();
    size_t at = 0;
    for (size_t k = 0; !r.status && at < stream.size(); k++) {
        const size_t n = std::min(sizes[k % sizes.size()], stream.size() - at);
        r.status = d.piece(stream.data() + at, n, collect);
        at += n;
    }
    if (!r.status)
        r.status = d.end(collect);
    return r;
}

decoded decode_whole(const bytes &stream)
{
    decoded r;
    result<std::vector<u8>> whole = decompress_lz77(stream.data(), stream.size());
    if (whole)
        r.out = std::move(*whole);
    else
        r.status = whole.fault();
    return r;
}

void expect_as_reference(const bytes &stream, const decoded &got, const std::string &label)
{
    const std::optional<bytes> want = lz77_reference_decode(stream);
    if (!want) {
        EXPECT_EQ(got.status.kind, error_kind::format) << label;
        EXPECT_EQ(got.status.message, "Inconsistency in LZ77 encoding") << label;
        return;
    }
    ASSERT_FALSE(got.status) << label << ": " << got.status.message;
    ASSERT_EQ(got.out.size(), want->size()) << label;
    EXPECT_TRUE(got.out == *want) << label;
}

// Piece sizes: single bytes, a group's worth and around it, the fast path's
// 33 bytes of input and around it, odd mixtures, and large pieces.
const std::vector<std::vector<size_t>> piece_patterns = {
    {1}, {2}, {3, 5, 7}, {16}, {17}, {18}, {32}, {33}, {34}, {1, 33, 2, 100, 17}, {4095}, {65536}, {1 << 20},
};

std::string pattern_label(const std::vector<size_t> &sizes)
{
    std::string s = "pieces of";
    for (const size_t n : sizes)
        s += " " + std::to_string(n);
    return s;
}

TEST(Lz77Stream, LongStreamsMatchTheReferenceInAnyPieces)
{
    // More than two window slides of output, references at every distance
    // up to the full reach, so many reach back across a slide.
    const bytes stream = random_lz77_stream(700000, 1);
    expect_as_reference(stream, decode_whole(stream), "whole");
    for (const auto &sizes : piece_patterns)
        expect_as_reference(stream, decode_in_pieces(stream, sizes), pattern_label(sizes));
}

TEST(Lz77Stream, EveryPrefixSplitAtEveryByteMatchesTheReference)
{
    // The input ends on a flag byte, a literal or inside a reference, and the
    // one cut falls anywhere before it: a group split between pieces must
    // decode as if whole, and one the stream cuts short keeps what it made.
    const bytes whole = random_lz77_stream(120, 2);
    for (size_t n = 0; n <= whole.size(); n++) {
        const bytes prefix(whole.begin(), whole.begin() + std::ptrdiff_t(n));
        for (size_t cut = 0; cut <= n; cut++) {
            const std::string label = "prefix " + std::to_string(n) + " cut at " + std::to_string(cut);
            expect_as_reference(prefix, decode_in_pieces(prefix, {cut == 0 ? n + 1 : cut, n + 1}), label);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

TEST(Lz77Stream, FullReachIsRefusedOneByteEarlyInAnyPieces)
{
    // A group that starts with 4095 bytes out and opens with a reference of
    // 4096 is refused; at 4096 out it is valid; and one that starts at 4088
    // may reach 4096 back once its literals have made the bytes. Each with
    // enough input after it for the fast path, cut at every byte near the
    // reference.
    struct reach_case {
        const char *label;
        std::vector<lz77_token> tokens;
        bool valid;
    };
    const std::vector<lz77_token> ref{{0, 3, 4096}};
    const reach_case cases[] = {
        {"4095 out", literals(4095, 1) + ref + literals(64, 2), false},
        {"4096 out", literals(4096, 3) + ref + literals(64, 4), true},
        {"late in a group from 4088", literals(4088, 5) + literals(7, 6) + ref + literals(64, 7), false},
        {"late in a group from 4088, reachable", literals(4088, 8) + literals(8, 9) + ref + literals(64, 10),
         true},
        {"after a long reference from 4088",
         literals(4088, 11) + std::vector<lz77_token>{{0, 18, 100}} + ref + literals(64, 12), true},
    };
    for (const auto &tc : cases) {
        const bytes stream = lz77_stream(tc.tokens);
        ASSERT_EQ(lz77_reference_decode(stream).has_value(), tc.valid) << tc.label;
        expect_as_reference(stream, decode_whole(stream), std::string(tc.label) + ", whole");
        const size_t near = stream.size() - 64 - 2 - 8;
        for (size_t cut = near - 40; cut < near + 40; cut++)
            expect_as_reference(stream, decode_in_pieces(stream, {cut, stream.size()}),
                                std::string(tc.label) + ", cut at " + std::to_string(cut));
    }
}

TEST(Lz77Stream, AnOutputThatRefusesEndsTheStream)
{
    const bytes stream = random_lz77_stream(600000, 3);
    size_t calls = 0;
    const lz77_output refuse_second = [&](const u8 *, size_t) { return ++calls < 2; };
    lz77_decoder d;
    ASSERT_FALSE(d.start());
    error s = d.piece(stream.data(), stream.size(), refuse_second);
    if (!s)
        s = d.end(refuse_second);
    EXPECT_EQ(s.kind, error_kind::memory);
    EXPECT_EQ(s.message, "Out of memory");
    EXPECT_EQ(calls, 2u);
}

TEST(Lz77Stream, ADecoderStartedAgainForgetsTheLastStream)
{
    // The second stream's first reference must be refused, not served from
    // the first stream's bytes still in the window.
    const bytes first = random_lz77_stream(5000, 4);
    const bytes second = {0x80, 0x00, 0x00};
    const lz77_output ignore = [](const u8 *, size_t) { return true; };
    lz77_decoder d;
    ASSERT_FALSE(d.start());
    ASSERT_FALSE(d.piece(first.data(), first.size(), ignore));
    ASSERT_FALSE(d.end(ignore));
    ASSERT_FALSE(d.start());
    error s = d.piece(second.data(), second.size(), ignore);
    if (!s)
        s = d.end(ignore); // the group waits for bytes that never come
    EXPECT_EQ(s.message, "Inconsistency in LZ77 encoding");
}

} // namespace
