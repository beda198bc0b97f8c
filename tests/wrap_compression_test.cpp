// When wrap-bundle compresses a member: only when the stream is shorter than
// the file, or when the file begins with the tag and must be, with or
// without --store.
#include "packed.h"
#include "param_names.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

struct store_case {
    const char *label;
    bytes contents;
    bool compressed_by_default, compressed_with_store;
};

bytes prefixed(std::string_view head, const bytes &rest)
{
    bytes b = to_bytes(head);
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

const store_case store_cases[] = {
    {"Empty", {}, false, false},
    {"OneByte", to_bytes("L"), false, false},
    {"ThreeBytesOfTheTag", to_bytes("LZ7"), false, false},
    {"TagAlone", to_bytes("LZ77"), true, true},
    {"TagThenNoise", prefixed("LZ77", noise_bytes(200, 9)), true, true},
    {"TagLaterInText", prefixed("xLZ77", text_bytes(2000, 4)), true, false},
    {"Text", text_bytes(8000, 2), true, false},
    {"Noise", noise_bytes(4096, 3), false, false},
    // Any stream for 4 to 19 equal bytes takes at least a flag, a literal and
    // a reference: 4 bytes, so with the tag and the word 12 in all. Kept only
    // when strictly shorter than the file.
    {"TwelveZeros", bytes(12, 0), false, false},
    {"ThirteenZeros", bytes(13, 0), true, false},
    // Repeats farther apart than any span a sample of the file could see.
    {"NoiseRepeatedFarApart", repeated(noise_bytes(3000, 10), 200000), true, false},
};

void PrintTo(const store_case &c, std::ostream *os) { *os << c.label; }

class StoreRule : public testing::TestWithParam<store_case> {};

TEST_P(StoreRule, CompressedOnlyWhenShorterOrWhenItMustBe)
{
    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "--store" : "default");
        sandbox sb;
        sb.write("in/header.imet", container::default_header());
        sb.write("in/f", GetParam().contents);
        std::vector<std::string> args{"in", "c.bin"};
        if (store)
            args.insert(args.begin(), "--store");
        const run_result r = sb.run_wrap(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes c = sb.read("c.bin");
        const packed_container p = read_packed(c);
        EXPECT_EQ(p.faults, std::vector<std::string>{});
        ASSERT_EQ(p.members.size(), 1U);
        const packed_member &m = p.members[0];
        EXPECT_EQ(m.compressed, store ? GetParam().compressed_with_store : GetParam().compressed_by_default);
        if (m.compressed)
            EXPECT_EQ(m.expanded_word, GetParam().contents.size());
        else
            EXPECT_EQ(m.payload_size, GetParam().contents.size());
        ASSERT_EQ(sb.run({"c.bin", "out"}).status, 0);
        EXPECT_EQ(sb.read("out/f"), GetParam().contents);
    }
}

INSTANTIATE_TEST_SUITE_P(Members, StoreRule, testing::ValuesIn(store_cases), row_label<StoreRule::ParamType>);

} // namespace
