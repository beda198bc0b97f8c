// Member wrappers and LZ77 payloads: what is written, what is refused.
#include "sandbox.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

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
        SCOPED_TRACE("a payload of " + std::to_string(payload.size()) + " bytes");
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

// Many streams in one container, so one run of the tool checks them all.
void expect_streams_decode_byte_by_byte(const std::vector<bytes> &streams)
{
    sandbox sb;
    container c;
    std::vector<bytes> expected;
    for (size_t i = 0; i < streams.size(); i++) {
        expected.push_back(lz77_reference_decode(streams[i]).value());
        entry e = file(std::to_string(i) + ".lz", expected.back());
        e.lz77_raw = streams[i];
        c.root.push_back(std::move(e));
    }
    sb.write("x.bin", c.build());
    const run_result r = sb.run({"x.bin", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t i = 0; i < streams.size(); i++)
        EXPECT_EQ(sb.read("out/" + std::to_string(i) + ".lz"), expected[i]) << "stream " << i;
}

TEST(Lz77, EveryDistanceAndLengthNearTheBlockSize)
{
    // After 20 distinct bytes, references of every length at one distance,
    // then enough literals that every group is decoded with input to spare;
    // and the same without them, so the last groups check every token.
    // Distances 1 to 17 overlap the bytes they make or sit at the edge of a
    // 16-byte block; distance 20 reaches the first byte.
    std::vector<bytes> streams;
    for (u16 distance : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 18, 19, 20}) {
        std::vector<lz77_token> refs;
        for (u16 length = 3; length <= 18; length++)
            refs.push_back({0, length, distance});
        // Lengths in falling order too, so each meets other neighbours.
        for (u16 length = 18; length >= 3; length--)
            refs.push_back({0, length, distance});
        streams.push_back(lz77_stream(literals(20, distance) + refs + literals(40, 7)));
        streams.push_back(lz77_stream(literals(20, distance) + refs));
    }
    // Distance equal to the length, for every length.
    std::vector<lz77_token> equal;
    for (u16 length = 3; length <= 18; length++)
        equal.push_back({0, length, length});
    streams.push_back(lz77_stream(literals(18, 3) + equal + literals(40, 4)));
    // The farthest reach, to the first byte, just when it becomes possible.
    for (const size_t before : {4096, 4097})
        streams.push_back(lz77_stream(
            literals(before, 5) + std::vector<lz77_token>{{0, 18, 4096}, {0, 3, 4096}} + literals(40, 6)));
    expect_streams_decode_byte_by_byte(streams);
}

TEST(Lz77, EveryInputEndAcrossTheLastGroups)
{
    // One stream of mixed tokens, and every prefix of it: the input ends at
    // each byte of the last groups, on a flag byte, a literal, or inside a
    // reference. Its first group holds eight literals (a zero flag byte).
    std::vector<lz77_token> tokens = literals(8, 21);
    u64 state = 12345;
    size_t produced = 8;
    while (tokens.size() < 60) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const u32 r = u32(state >> 33);
        if (r % 5 < 2) {
            tokens.push_back({u8(r >> 8), 0, 0});
            produced++;
            continue;
        }
        const u16 length = u16(3 + (r >> 4) % 16);
        const u16 distance = u16(1 + (r >> 12) % std::min<size_t>(produced, 40));
        tokens.push_back({0, length, distance});
        produced += length;
    }
    const bytes whole = lz77_stream(tokens);
    std::vector<bytes> streams;
    for (size_t n = 0; n <= whole.size(); n++)
        streams.emplace_back(whole.begin(), whole.begin() + std::ptrdiff_t(n));
    // Trailing zero bytes after a full stream: more literals and zero flags.
    for (size_t zeros = 1; zeros <= 40; zeros += 13)
        streams.push_back(cat(whole, bytes(zeros, 0)));
    expect_streams_decode_byte_by_byte(streams);
}

TEST(Lz77, ReferenceOneBeyondTheOutputIsRefused)
{
    const bytes streams[] = {
        {0x80, 0x00, 0x00},                               // first token, distance 1
        {0x10, 'a', 'b', 'c', 0x00, 0x03},                // distance 4 after 3 bytes
        {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x80, 0x00, 0x08}, // distance 9 after 8
        // The same with input to spare after the reference, and deeper in a group.
        lz77_stream(std::vector<lz77_token>{{0, 3, 1}} + literals(40, 1)),
        lz77_stream(literals(20, 2) + std::vector<lz77_token>{{0, 3, 21}} + literals(40, 3)),
        lz77_stream(literals(5, 4) + std::vector<lz77_token>{{0, 18, 5}, {0, 3, 24}} + literals(40, 5)),
        lz77_stream(literals(4095, 6) + std::vector<lz77_token>{{0, 3, 4096}} + literals(40, 7)),
    };
    for (size_t k = 0; k < std::size(streams); k++) {
        SCOPED_TRACE("stream " + std::to_string(k));
        const bytes &stream = streams[k];
        entry e = file("a", bytes{});
        e.lz77_raw = stream;
        const one_member m = extract_one(e);
        EXPECT_EQ(m.r.status, 1);
        EXPECT_EQ(m.r.err, "Inconsistency in LZ77 encoding\n");
        EXPECT_FALSE(m.written);
    }
}

// Exactly n bytes of output in whole groups, so that the next token opens a
// group there: 8 * k - 1 literals and one reference that makes up the rest.
std::vector<lz77_token> whole_groups_making(size_t n, u32 seed)
{
    const size_t count = 8 * ((n - 2) / 8) - 1;
    return literals(count, seed) + std::vector<lz77_token>{{0, u16(n - count), 100}};
}

// Until 4096 bytes are out, a reference may reach before the start; from
// there on none can. Each group below is followed by enough input that the
// decoder need not check the input left, at the edges of that reach.
TEST(Lz77, ReachBeforeTheStartIsCheckedUntil4096BytesAreOut)
{
    struct reach_case {
        const char *label;
        size_t group_at; // the output when the group opens
        std::vector<lz77_token> group;
        bool valid;
    };
    const std::vector<lz77_token> far{{0, 3, 4096}};
    const reach_case cases[] = {
        {"group at 4095 opening with a reference of 4096", 4095, far + literals(7, 1), false},
        {"group at 4096 opening with a reference of 4096", 4096, far + literals(7, 2), true},
        {"group at 4095, a reference of 4096 after a literal", 4095, literals(1, 3) + far + literals(6, 4),
         true},
        {"group at 4088, a reference of 4096 eighth, at 4095", 4088, literals(7, 5) + far, false},
        {"group at 4088, a reference of 4096 seventh, at 4096", 4088,
         literals(5, 6) + std::vector<lz77_token>{{0, 3, 2}, {0, 18, 4096}} + literals(1, 7), true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        const bytes stream = lz77_stream(whole_groups_making(tc.group_at, 8) + tc.group + literals(40, 9));
        const std::optional<bytes> expected = lz77_reference_decode(stream);
        ASSERT_EQ(expected.has_value(), tc.valid); // the fixture is what its label says
        entry e = file("a", expected.value_or(bytes{}));
        e.lz77_raw = stream;
        const one_member m = extract_one(e);
        if (tc.valid) {
            EXPECT_EQ(m.r.status, 0) << m.r.err;
            EXPECT_TRUE(m.output == *expected);
        } else {
            EXPECT_EQ(m.r.status, 1);
            EXPECT_EQ(m.r.err, "Inconsistency in LZ77 encoding\n");
            EXPECT_FALSE(m.written);
        }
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

// A member's name that is not UTF-8, which Windows cannot spell: there the
// program's line for it, as the listing shows it, nothing made for it, and
// what came before it in place; elsewhere it is written under its bytes.
TEST(MemberName, NotUtf8IsRefusedOnWindowsInOneLine)
{
    sandbox sb;
    container c;
    c.root = {file("first", "one"), file("x\xff.bin", "latin")};
    sb.write("x.bin", c.build());
    const run_result r = sb.run({"x.bin", "out"});
    if (on_windows) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Unsafe name \"x\\xff.bin\": not UTF-8\n");
        EXPECT_EQ(sb.tree(), (std::vector<std::string>{"out/", "out/first", "out/header.imet", "x.bin"}));
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sb.read("out/x\xff.bin"), to_bytes("latin"));
    }
}

} // namespace
