// Member wrappers and LZ77 payloads: what is written, what is refused.
#include "sandbox.h"

#include <gtest/gtest.h>

using namespace std::literals;

namespace {

constexpr const char *start = "Extracting files to out.\nNumber of files: 1\n";

struct one_member {
    run_result r;
    bool written;
    bytes output;
};

one_member extract_one(const entry &e)
{
    sandbox sb;
    container c;
    c.root = {e};
    sb.write("x.bin", c.build());
    one_member m{sb.run({"x.bin", "out"}), sb.exists("out/" + e.name), {}};
    if (m.written)
        m.output = sb.read("out/" + e.name);
    return m;
}

std::string line(const entry &e, const std::string &status)
{
    return std::string(start) + " " + e.name + " (" + std::to_string(wrap_member(e).size()) + " bytes" +
           status;
}

TEST(Member, StoredPayloadsAreWrittenAsTheyAre)
{
    struct stored_case {
        const char *label;
        bytes payload;
    };
    const stored_case cases[] = {
        {"empty", {}},
        {"short of a tag word", to_bytes("LZ7")},
        {"tag not at the start", to_bytes("xLZ77 is not at offset zero")},
        {"other compression", to_bytes("Yaz0\0\0\0\x10 compressed some other way"sv)},
        {"binary", noise_bytes(4000, 3)},
    };
    for (const auto &tc : cases) {
        const entry e = file("a", tc.payload);
        const one_member m = extract_one(e);
        EXPECT_EQ(m.r.status, 0) << tc.label << m.r.err;
        EXPECT_EQ(m.r.out, line(e, ", md5 ok)\n")) << tc.label;
        ASSERT_TRUE(m.written) << tc.label;
        EXPECT_EQ(m.output, tc.payload) << tc.label;
    }
}

TEST(Member, TagWithoutAStreamExpandsToNothing)
{
    for (const std::string_view payload : {"LZ77"sv, "LZ77\x01"sv, "LZ77\x01\x02\x03"sv, "LZ77\0\0\0\0"sv}) {
        const entry e = file("a", to_bytes(payload));
        const one_member m = extract_one(e);
        EXPECT_EQ(m.r.status, 0) << payload.size() << m.r.err;
        EXPECT_EQ(m.r.out, line(e, ", uncompressed 0 bytes, md5 ok)\n")) << payload.size();
        ASSERT_TRUE(m.written);
        EXPECT_TRUE(m.output.empty());
    }
}

TEST(Member, RefusedMembersLeaveNoFileAndAnOpenLine)
{
    struct refusal {
        const char *label;
        void (*spoil)(entry &);
        const char *err;
    };
    const refusal cases[] = {
        {"tag", [](entry &e) { e.imd5_tag = 0x494D4436; }, "No IMD5 tag\n"},
        {"size one more", [](entry &e) { e.size_field = u32(e.payload.size() + 1); }, "Size mismatch\n"},
        {"size one less", [](entry &e) { e.size_field = u32(e.payload.size() - 1); }, "Size mismatch\n"},
        {"digest", [](entry &e) { e.spoil_md5 = true; }, "MD5 mismatch\n"},
        {"member of 3 bytes", [](entry &e) { e.raw_member = to_bytes("IMD"); }, "No IMD5 tag\n"},
        {"empty member", [](entry &e) { e.raw_member = bytes{}; }, "No IMD5 tag\n"},
        {"tag alone", [](entry &e) { e.raw_member = to_bytes("IMD5"); }, "Size mismatch\n"},
        // 8 - 32 wraps to 0xFFFFFFE8: a short member must not pass by wrap-around.
        {"size that wraps", [](entry &e) { e.raw_member = to_bytes("IMD5\xFF\xFF\xFF\xE8"); },
         "Size mismatch\n"},
        {"31 bytes",
         [](entry &e) {
             e.raw_member = wrap_member(e);
             e.raw_member->resize(31);
         },
         "Size mismatch\n"},
        {"reference before the start",
         [](entry &e) {
             e.lz77_raw = bytes{0x80, 0x00, 0x00};
             e.spoil_md5 = false;
         },
         "Inconsistency in LZ77 encoding\n"},
    };
    for (const auto &tc : cases) {
        entry e = file("a", "twelve bytes");
        tc.spoil(e);
        const one_member m = extract_one(e);
        EXPECT_EQ(m.r.status, 1) << tc.label;
        EXPECT_EQ(m.r.err, tc.err) << tc.label;
        EXPECT_EQ(m.r.out, line(e, "")) << tc.label;
        EXPECT_FALSE(m.written) << tc.label;
    }
}

struct lz77_case {
    const char *label;
    bytes stream;
    bytes expected;
};

bytes repeat(u8 b, size_t n) { return bytes(n, b); }
bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Lz77, StreamsExpandAsTheirTokensSay)
{
    const bytes eight = to_bytes("12345678");
    const bytes six = to_bytes("uvwxyz");
    const lz77_case cases[] = {
        {"eight literals", cat({0x00}, eight), eight},
        {"overlapping run of 18", cat({0x40, 'A', 0xF0, 0x00}, six), cat(repeat('A', 19), six)},
        {"distance equal to the output", {0x10, 'a', 'b', 'c', 0x00, 0x02}, to_bytes("abcabc")},
        {"overlap at distance 2", {0x20, 'a', 'b', 0x40, 0x01}, to_bytes("ababababa")},
        {"full group then trailing zeros", cat(cat({0x00}, eight), {0x00, 0x00}), cat(eight, {0x00})},
        {"trailing zeros inside a group", {0x00, 'a', 'b', 0x00, 0x00}, {'a', 'b', 0x00, 0x00}},
        {"reference cut short keeps the output", {0x40, 'x', 0x00}, to_bytes("x")},
        {"reference with nothing after its flag", {0x80}, {}},
        {"eight references",
         {0x7F, 'z', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         repeat('z', 22)},
    };
    for (const auto &tc : cases) {
        entry e = file("a", tc.expected);
        e.lz77_raw = tc.stream;
        const one_member m = extract_one(e);
        EXPECT_EQ(m.r.status, 0) << tc.label << m.r.err;
        EXPECT_EQ(m.r.out,
                  line(e, ", uncompressed " + std::to_string(tc.expected.size()) + " bytes, md5 ok)\n"))
            << tc.label;
        EXPECT_EQ(m.output, tc.expected) << tc.label;
    }
}

TEST(Lz77, ReferenceOneBeyondTheOutputIsRefused)
{
    const bytes streams[] = {
        {0x80, 0x00, 0x00},                               // first token, distance 1
        {0x10, 'a', 'b', 'c', 0x00, 0x03},                // distance 4 after 3 bytes
        {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0x00, 0x08}, // distance 9 after 8
    };
    for (const auto &stream : streams) {
        entry e = file("a", bytes{});
        e.lz77_raw = stream;
        const one_member m = extract_one(e);
        EXPECT_EQ(m.r.status, 1);
        EXPECT_EQ(m.r.err, "Inconsistency in LZ77 encoding\n");
        EXPECT_FALSE(m.written);
    }
}

TEST(Lz77, EncoderOutputRoundTripsThroughTheTool)
{
    const lz77_case cases[] = {
        {"text", {}, text_bytes(100000, 5)},
        {"noise", {}, noise_bytes(20000, 9)},
        // About 8.5 bytes out per byte in: the buffer doubles several times.
        {"zeros", {}, bytes(300000, 0)},
        {"window edge", {}, cat(cat(noise_bytes(4096, 1), noise_bytes(100, 2)), noise_bytes(4096, 1))},
        {"nothing", {}, {}},
    };
    for (const auto &tc : cases) {
        const entry e = file("a", tc.expected, true);
        const one_member m = extract_one(e);
        EXPECT_EQ(m.r.status, 0) << tc.label << m.r.err;
        EXPECT_EQ(m.r.out,
                  line(e, ", uncompressed " + std::to_string(tc.expected.size()) + " bytes, md5 ok)\n"))
            << tc.label;
        EXPECT_TRUE(m.output == tc.expected) << tc.label;
    }
}

} // namespace
