// What may be packed, asked of the plan and of edit alike: a path that one
// refuses, the other refuses with the same line, and whatever either takes
// makes a container that unwrap-bundle extracts.
#include "odd_layout.h"
#include "sandbox.h"

#include <bundle/archive.h>
#include <bundle/edit.h>
#include <bundle/pack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct path_case {
    const char *label;
    std::string path;
    bool is_dir;
    std::string line; // the refusal; empty when the path may be packed
};

// By its label, where a row is named.
void PrintTo(const path_case &tc, std::ostream *os) { *os << tc.label; }

std::string nested(int levels)
{
    std::string path;
    for (int k = 1; k <= levels; k++)
        path += (k > 1 ? "/d" : "d") + std::to_string(k);
    return path;
}

const std::string header_line = "Refusing header.imet at the top of the archive";

std::vector<path_case> cases()
{
    return {
        {"HeaderFileAtTheTop", "header.imet", false, header_line},
        {"HeaderDirectoryAtTheTop", "header.imet", true, header_line},
        {"BelowAHeaderDirectoryAtTheTop", "header.imet/x", false, header_line},
        {"HeaderFileBelowTheTop", "d/header.imet", false, ""},
        {"HeaderDirectoryBelowTheTop", "d/header.imet/x", false, ""},
        {"ALongerNameAtTheTop", "header.imet2", false, ""},
        {"Backslash", "a\\b", false, "Unsafe name a\\b"},
        {"DotDot", "x/..", true, "Unsafe name x/.."},
        {"FifteenDirectories", nested(15), true, ""},
        {"AFileBelowFifteenDirectories", nested(15) + "/f", false, ""},
        {"SixteenDirectories", nested(16), true, "Too many nested directories " + nested(16)},
    };
}

// Every file empty: the rule is about paths.
struct empty_files final : pack_input {
    error enter_dir(const pack_plan & /*plan*/, u32 /*index*/) override { return {}; }
    error leave_dir(const pack_plan & /*plan*/, u32 /*index*/) override { return {}; }
    error load(const pack_plan & /*plan*/, u32 /*index*/, u8 * /*dst*/, size_t /*n*/, bool /*ahead*/,
               bool & /*later*/) override
    {
        return {};
    }
};

// What unwrap-bundle makes of a container: its fault line, or "" when it
// extracts it.
std::string extracted(const bytes &c)
{
    sandbox sb;
    sb.write("in.bin", c);
    const run_result r = sb.run({"in.bin", "out"});
    return r.status == 0 ? std::string() : r.err;
}

class Packable : public ::testing::TestWithParam<path_case> {};

TEST_P(Packable, ThePlanAndEditAnswerAlikeAndMakeWhatUnwrapBundleExtracts)
{
    const path_case &tc = GetParam();
    const bytes header = container::default_header();

    pack_plan plan;
    const error planned = tc.is_dir ? plan.add_dir(tc.path) : plan.add_file(tc.path, 0);
    EXPECT_EQ(planned.message, tc.line);
    if (!tc.line.empty()) {
        EXPECT_EQ(planned.kind, error_kind::format);
    } else {
        ASSERT_FALSE(plan.finish());
        empty_files in;
        bundle::memory_sink sink;
        ASSERT_FALSE(pack(plan, header.data(), in, sink, pack_options{}));
        EXPECT_EQ(extracted(sink.bytes()), "");
    }

    const bytes original = container::small_tree().build();
    memory_random_source src(original.data(), original.size());
    bundle::edit e;
    ASSERT_FALSE(e.open(src));
    const error edited = tc.is_dir ? e.add_dir(tc.path) : e.add_file(tc.path, {});
    EXPECT_EQ(edited.message, tc.line);
    if (!tc.line.empty()) {
        EXPECT_EQ(edited.kind, error_kind::format);
        // Nothing of the path was added.
        EXPECT_EQ(e.at(tc.path.substr(0, tc.path.find('/'))), bundle::edit::kind::none);
    } else {
        bundle::memory_sink sink;
        ASSERT_FALSE(e.write(sink));
        EXPECT_EQ(extracted(sink.bytes()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Packable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<path_case> &param) {
                             return std::string(param.param.label);
                         });

// The plan's entries by parent refuse the header block's name at the top
// too, and only there.
TEST(Packable, ByParentTheHeaderFileIsRefusedAtTheTopOnly)
{
    pack_plan plan;
    const result<u32> top = plan.add_file(0, "header.imet", 1536);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.fault().message, header_line);
    const result<u32> d = plan.add_dir(0, "d");
    ASSERT_TRUE(d) << d.fault().message;
    const result<u32> below = plan.add_dir(*d, "header.imet");
    EXPECT_TRUE(below) << below.fault().message;
}

// A walk's names sorted as the plan lays a directory out: by their bytes,
// unsigned, a name before every longer one it begins.
TEST(NameOrder, AWalksSortIsThePlansOrder)
{
    std::vector<std::string> names = {"b", "\xff", "ab", "a", "B", "a\x80", "a\x01", "aa"};
#ifdef _WIN32
    // Neither a control character nor a byte that is not UTF-8 is part of a
    // name on Windows: the high bytes there are UTF-8's.
    names = {"b", "\xc3\xbf", "ab", "a", "B", "a\xc2\x80", "aa"};
#endif
    pack_plan plan;
    for (const std::string &name : names)
        ASSERT_FALSE(plan.add_file(name, 0)) << name;
    ASSERT_FALSE(plan.finish());
    sort_names(names);
    std::vector<std::string> expected = {"B", "a", "a\x01", "aa", "ab", "a\x80", "b", "\xff"};
#ifdef _WIN32
    expected = {"B", "a", "aa", "ab", "a\xc2\x80", "b", "\xc3\xbf"};
#endif
    EXPECT_EQ(names, expected);
    std::vector<std::string> laid_out;
    for (size_t i = 1; i < plan.nodes().size(); i++)
        laid_out.push_back(plan.nodes()[i].name);
    EXPECT_EQ(laid_out, expected);
}

} // namespace
