// What may stand at a tree's header.imet, as every packer of a tree asks
// the library (wrap-bundle's walk and the page): a regular file of exactly
// the header block's size, and otherwise one fault, naming the path as the
// caller gives it. wrap-bundle's own lines are held by its refusal tests.
#include "param_names.h"

#include <bundle/format.h>
#include <bundle/header_file.h>

#include <gtest/gtest.h>

#include <ostream>

namespace {

using bundle::u64;

struct header_case {
    const char *label;
    u64 size;
    bool regular_file;
    bool taken;
};

void PrintTo(const header_case &tc, std::ostream *os) { *os << tc.label; }

const header_case cases[] = {
    {"ExactlyTheBlock", bundle::header_block_size, true, true},
    {"OneByteShort", bundle::header_block_size - 1, true, false},
    {"OneByteLong", bundle::header_block_size + 1, true, false},
    {"Empty", 0, true, false},
    {"TheBlockTwice", 2 * bundle::header_block_size, true, false},
    {"SizedRightButNoRegularFile", bundle::header_block_size, false, false},
    {"ADirectory", 0, false, false},
    // A size that fits no 32 bits must not pass for one that does.
    {"PastFourGiB", (u64{1} << 32) + bundle::header_block_size, true, false},
};

class HeaderFile : public testing::TestWithParam<header_case> {};

TEST_P(HeaderFile, TakenOnlyAsARegularFileOfTheBlocksSize)
{
    const header_case &tc = GetParam();
    const bundle::error err = bundle::header_file_fault("tree/header.imet", tc.regular_file, tc.size);
    if (tc.taken) {
        EXPECT_FALSE(err) << err.message;
        return;
    }
    EXPECT_EQ(err.kind, bundle::error_kind::format);
    EXPECT_EQ(err.message, "Header block tree/header.imet is not a regular file of 1536 bytes");
}

INSTANTIATE_TEST_SUITE_P(Rule, HeaderFile, testing::ValuesIn(cases), row_label<HeaderFile::ParamType>);

TEST(HeaderFile, TheFaultNamesThePathAsGiven)
{
    EXPECT_EQ(bundle::header_file_fault("header.imet", true, 1).message,
              "Header block header.imet is not a regular file of 1536 bytes");
    EXPECT_EQ(bundle::header_file_fault("a b/c\x1b/header.imet", false, 0).message,
              "Header block a b/c\x1b/header.imet is not a regular file of 1536 bytes")
        << "raw: the one who prints it makes it one line";
}

} // namespace
