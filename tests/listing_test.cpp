// The listing's words as the library gives them to unwrap-bundle and the
// page: each part of a line, and the words of a table's cells, which must
// put together the very line the program prints. unwrap-bundle's own
// output is held byte for byte by the command-line tests.
#include "param_names.h"

#include <bundle/listing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using bundle::u32;
using bundle::u64;

struct member_case {
    const char *label;
    const char *name;
    int depth;
    u32 size;
    bool compressed;
    u64 expanded;
    std::string line; // the whole line, as unwrap-bundle prints it
};

void PrintTo(const member_case &tc, std::ostream *os) { *os << tc.label; }

const member_case members[] = {
    {"StoredAtTheTop", "readme.txt", 1, 123, false, 91, " readme.txt (123 bytes, md5 ok)\n"},
    {"CompressedTwoDown", "story.txt", 3, 2948, true, 6000,
     "   story.txt (2948 bytes, uncompressed 6000 bytes, md5 ok)\n"},
    {"CompressedToNothing", "e", 1, 40, true, 0, " e (40 bytes, uncompressed 0 bytes, md5 ok)\n"},
    {"FifteenDown", "deep", 16, 33, false, 1, std::string(16, ' ') + "deep (33 bytes, md5 ok)\n"},
    {"LongestMember", "big", 1, 0xFFFFFFFF, false, 0xFFFFFFFF - 32, " big (4294967295 bytes, md5 ok)\n"},
    // An expansion is not bound to 32 bits: its length is printed whole.
    {"ExpandedPastFourGiB", "huge", 1, 64, true, u64{5} << 32,
     " huge (64 bytes, uncompressed 21474836480 bytes, md5 ok)\n"},
    {"NameWithSpacesAndParentheses", "a (b) c", 2, 33, false, 1, "  a (b) c (33 bytes, md5 ok)\n"},
};

class MemberLine : public testing::TestWithParam<member_case> {};

TEST_P(MemberLine, ItsTwoPartsMakeTheProgramsLine)
{
    const member_case &tc = GetParam();
    const std::string start = bundle::listing_member(tc.name, tc.depth, tc.size);
    const std::string end = bundle::listing_checked(tc.compressed, tc.expanded);
    EXPECT_EQ(start + end, tc.line);
    // A member at fault ends its line before its verdict: the start alone
    // says nothing of how it was stored, and is indented by its depth.
    EXPECT_TRUE(start.ends_with(" (" + bundle::listing_size(tc.size))) << start;
    EXPECT_EQ(start.find_first_not_of(' '), size_t(tc.depth));
}

TEST_P(MemberLine, TheCellsWordsStandInTheLine)
{
    const member_case &tc = GetParam();
    const std::string size = bundle::listing_size(tc.size);
    const std::string expanded = bundle::listing_expanded(tc.compressed, tc.expanded);
    EXPECT_EQ(size, std::to_string(tc.size) + " bytes");
    EXPECT_NE(tc.line.find("(" + size + ", "), std::string::npos);
    if (tc.compressed) {
        EXPECT_EQ(expanded, "uncompressed " + std::to_string(tc.expanded) + " bytes");
        EXPECT_NE(tc.line.find(", " + expanded + ", "), std::string::npos);
    } else {
        EXPECT_EQ(expanded, "") << "a stored member's length says it all";
        EXPECT_EQ(tc.line.find("uncompressed"), std::string::npos);
    }
    EXPECT_NE(tc.line.find(", " + std::string(bundle::listing_verdict) + ")\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Listing, MemberLine, testing::ValuesIn(members), row_label<MemberLine::ParamType>);

TEST(Listing, DirectoriesAreIndentedByTheirDepthAsMembersAre)
{
    EXPECT_EQ(bundle::listing_dir("data", 1), " data/\n");
    EXPECT_EQ(bundle::listing_dir("text", 2), "  text/\n");
    EXPECT_EQ(bundle::listing_dir("d15", 15), std::string(15, ' ') + "d15/\n");
    // A member below a directory stands one column further in.
    const std::string dir = bundle::listing_dir("d", 2);
    const std::string member = bundle::listing_member("m", 3, 33);
    EXPECT_EQ(dir.find('d'), 2U);
    EXPECT_EQ(member.find('m'), 3U);
}

TEST(Listing, TheCountNamesTheEntriesBelowTheRoot)
{
    EXPECT_EQ(bundle::listing_count(0), "Number of files: 0\n");
    EXPECT_EQ(bundle::listing_count(7), "Number of files: 7\n");
    EXPECT_EQ(bundle::listing_count(0xFFFFFFFF), "Number of files: 4294967295\n");
}

// The first line, and the directory it names when none is given: .out
// added, and the whole cut to 127 bytes, the name first.
TEST(Listing, TheFirstLineNamesWhereTheTreeGoes)
{
    EXPECT_EQ(bundle::listing_start("sample.bin.out"), "Extracting files to sample.bin.out.\n");
    EXPECT_EQ(bundle::listing_start("out dir"), "Extracting files to out dir.\n");
    struct length_case {
        size_t length;
        std::string suffix;
    };
    for (const length_case &tc : std::vector<length_case>{
             {0, ".out"}, {123, ".out"}, {124, ".ou"}, {126, "."}, {127, ""}, {200, ""}}) {
        SCOPED_TRACE(tc.length);
        const std::string name(tc.length, 'n');
        EXPECT_EQ(bundle::default_outdir(name), name.substr(0, std::min<size_t>(tc.length, 127)) + tc.suffix);
    }
}

struct shown_case {
    const char *label;
    std::string name;
    std::string shown;
};

void PrintTo(const shown_case &tc, std::ostream *os) { *os << tc.label; }

const shown_case shown_names[] = {
    {"PlainText", "readme.txt", "readme.txt"},
    {"TextBeyondAscii", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6",
     "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
    {"ReplacementCharacterHeld", "a\xef\xbf\xbd.txt", "a\xef\xbf\xbd.txt"},
    {"Latin1Byte", "a\xe9.txt", "a\\xe9.txt"},
    {"AnotherLatin1Byte", "a\xea.txt", "a\\xea.txt"},
    {"LoneContinuation", "\x80", "\\x80"},
    {"SequenceCutShortAtTheEnd", "ab\xe2\x82", "ab\\xe2\\x82"},
    {"SequenceCutShortInside", "\xe2\x82z", "\\xe2\\x82z"},
    {"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
    {"OverlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
    {"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"PastTheLastCodePoint", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"LastCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    {"ControlCharactersAreText", "a\tb\x1b", "a\tb\x1b"},
    {"HighByteLowDigits", "\xff\x0a", "\\xff\x0a"},
};

class ShownName : public testing::TestWithParam<shown_case> {};

TEST_P(ShownName, IsTheNameWithEveryByteThatIsNotTextEscaped)
{
    EXPECT_EQ(bundle::listing_shown_name(GetParam().name), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Listing, ShownName, testing::ValuesIn(shown_names), row_label<ShownName::ParamType>);

// Names that differ in their bytes are shown apart, the page's rows and
// paths among them.
TEST(Listing, NamesThatDifferAreShownApart)
{
    std::vector<std::string> shown;
    for (const shown_case &tc : shown_names)
        shown.push_back(bundle::listing_shown_name(tc.name));
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
}

TEST(Listing, ANameTooLongToWriteIsTheProgramsFault)
{
    const std::string longest(bundle::max_written_name, 'n');
    EXPECT_FALSE(bundle::written_name_fault(longest, false));
    EXPECT_FALSE(bundle::written_name_fault(longest, true));
    const std::string too_long = longest + "n";
    EXPECT_EQ(bundle::written_name_fault(too_long, false).message,
              "Cannot create " + too_long + ": File name too long");
    EXPECT_EQ(bundle::written_name_fault(too_long, true).message,
              "Cannot create directory " + too_long + ": File name too long");
    EXPECT_EQ(bundle::written_name_fault(too_long, false).kind, bundle::error_kind::write);
}

} // namespace
