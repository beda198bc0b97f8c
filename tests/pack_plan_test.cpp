// The packer's plan as a library call: what it refuses as entries are added,
// and the limit of the string table, found where the canonical order puts it.
#include "container.h"
#include "param_names.h"

#include <bundle/pack.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

struct refusal_case {
    const char *label;
    std::function<error(pack_plan &)> add;
    error_kind kind;
    const char *message;
    size_t nodes; // in the finished plan, the root included
};

void PrintTo(const refusal_case &r, std::ostream *os) { *os << r.label; }

class PlanRefusals : public ::testing::TestWithParam<refusal_case> {};

TEST_P(PlanRefusals, NameThePathBelowTheDisplayRoot)
{
    const refusal_case &tc = GetParam();
    pack_plan plan("in");
    const error err = tc.add(plan);
    EXPECT_EQ(err.kind, tc.kind);
    EXPECT_EQ(err.message, tc.message);
    // What was refused is not in the tree, nor the directories on its way.
    ASSERT_FALSE(plan.finish());
    EXPECT_EQ(plan.nodes().size(), tc.nodes);
    for (size_t i = 1; i < plan.nodes().size(); i++)
        EXPECT_TRUE(plain_name(plan.nodes()[i].name)) << plan.nodes()[i].name;
}

std::string nested(int levels)
{
    std::string path;
    for (int k = 1; k <= levels; k++)
        path += (k > 1 ? "/d" : "d") + std::to_string(k);
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlanRefusals,
    ::testing::Values(
        refusal_case{"backslash", [](pack_plan &p) { return p.add_file("sub/bad\\name", 1); },
                     error_kind::format, "Unsafe name in/sub/bad\\name", 1},
        refusal_case{"nul", [](pack_plan &p) { return p.add_file(std::string_view("sub/a\0b", 7), 1); },
                     error_kind::format, "Unsafe name in/sub/a?b", 1},
        refusal_case{"dot_dot", [](pack_plan &p) { return p.add_dir("a/../b"); }, error_kind::format,
                     "Unsafe name in/a/../b", 1},
        refusal_case{"empty_component", [](pack_plan &p) { return p.add_file("a//b", 1); },
                     error_kind::format, "Unsafe name in/a//b", 1},
        // Named whole, as an edit names it, not as the empty name before the slash.
        refusal_case{"leading_slash", [](pack_plan &p) { return p.add_file("/abs", 1); }, error_kind::format,
                     "Unsafe name in//abs", 1},
        refusal_case{"fifteen_deep_is_fine", [](pack_plan &p) { return p.add_dir(nested(15)); },
                     error_kind::none, "", 16},
        refusal_case{"sixteen_deep", [](pack_plan &p) { return p.add_dir(nested(16)); }, error_kind::format,
                     "Too many nested directories in/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16",
                     1},
        refusal_case{"largest_file_is_fine", [](pack_plan &p) { return p.add_file("big", max_file_size); },
                     error_kind::none, "", 2},
        refusal_case{"file_too_large", [](pack_plan &p) { return p.add_file("big", max_file_size + 1); },
                     error_kind::format, "File too large for the format: in/big", 1},
        refusal_case{"file_twice",
                     [](pack_plan &p) {
                         EXPECT_FALSE(p.add_file("x", 1));
                         return p.add_file("x", 1);
                     },
                     error_kind::usage, "in/x is already in the tree", 2},
        refusal_case{"directory_over_file",
                     [](pack_plan &p) {
                         EXPECT_FALSE(p.add_file("x", 1));
                         return p.add_dir("x");
                     },
                     error_kind::usage, "in/x is already in the tree", 2},
        // The file stands where the path needs a directory: named as such,
        // not as the entry being added.
        refusal_case{"directory_below_file",
                     [](pack_plan &p) {
                         EXPECT_FALSE(p.add_file("x", 1));
                         return p.add_dir("x/y");
                     },
                     error_kind::usage, "in/x is not a directory", 2},
        refusal_case{"file_below_file",
                     [](pack_plan &p) {
                         EXPECT_FALSE(p.add_file("x", 1));
                         return p.add_file("x/y", 1);
                     },
                     error_kind::usage, "in/x is not a directory", 2},
        refusal_case{"file_below_file_below_directories",
                     [](pack_plan &p) {
                         EXPECT_FALSE(p.add_file("a/x", 1));
                         return p.add_file("a/x/y/z", 1);
                     },
                     error_kind::usage, "in/a/x is not a directory", 3},
        refusal_case{"directory_twice_is_one",
                     [](pack_plan &p) {
                         EXPECT_FALSE(p.add_dir("x"));
                         return p.add_file("x/y", 1);
                     },
                     error_kind::none, "", 3},
        refusal_case{"directory_before_kept",
                     [](pack_plan &p) {
                         EXPECT_FALSE(p.add_dir("x"));
                         return p.add_file("x/y/..", 1);
                     },
                     error_kind::format, "Unsafe name in/x/y/..", 2}),
    row_label<PlanRefusals::ParamType>);

// By parent, an entry added is its index, which the entries below it name;
// a directory added again is the same index; a fault adds nothing.
TEST(Plan, ByParentAnEntryIsItsIndexOrItsFault)
{
    pack_plan plan("in");
    const result<u32> d = plan.add_dir(0, "d");
    ASSERT_TRUE(d) << d.fault().message;
    const result<u32> again = plan.add_dir(0, "d");
    ASSERT_TRUE(again) << again.fault().message;
    EXPECT_EQ(*again, *d);
    const result<u32> f = plan.add_file(*d, "f", 3);
    ASSERT_TRUE(f) << f.fault().message;
    EXPECT_NE(*f, *d);
    struct refused {
        const char *label;
        result<u32> got;
        error_kind kind;
        const char *message;
    };
    const refused rows[] = {
        {"file over directory", plan.add_file(0, "d", 1), error_kind::usage, "in/d is already in the tree"},
        {"directory over file", plan.add_dir(*d, "f"), error_kind::usage, "in/d/f is already in the tree"},
        {"file twice", plan.add_file(*d, "f", 3), error_kind::usage, "in/d/f is already in the tree"},
        {"unsafe name", plan.add_file(*d, "..", 1), error_kind::format, "Unsafe name in/d/.."},
        {"below a file", plan.add_file(*f, "x", 1), error_kind::usage, "No directory 2 in the plan"},
        {"below no entry", plan.add_dir(12345, "x"), error_kind::usage, "No directory 12345 in the plan"},
    };
    for (const refused &row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_FALSE(row.got);
        EXPECT_EQ(row.got.fault().kind, row.kind);
        EXPECT_EQ(row.got.fault().message, row.message);
    }
    ASSERT_FALSE(plan.finish());
    ASSERT_EQ(plan.nodes().size(), 3U);
    EXPECT_EQ(plan.display_path(2), "in/d/f");
    EXPECT_EQ(plan.nodes()[2].size, 3U);
}

// Names of 15 bytes and their terminator after the root's empty name: the
// 4,096th new name starts at 65,521, the 4,097th at 65,537, past what a
// 16-bit offset reaches. In the canonical order, which is not the order they
// were added in.
TEST(Plan, TheStringTableEndsAtTheNameThatNoOffsetReaches)
{
    for (const int names : {4096, 4097}) {
        SCOPED_TRACE(std::to_string(names) + " names");
        pack_plan plan;
        for (int k = names - 1; k >= 0; k--) {
            char name[16];
            std::snprintf(name, sizeof name, "n%014d", k);
            ASSERT_FALSE(plan.add_file(name, 0));
        }
        const error err = plan.finish();
        if (names == 4096) {
            EXPECT_FALSE(err) << err.message;
            EXPECT_EQ(plan.strings().size(), 65537U);
        } else {
            EXPECT_EQ(err.message, "Too many names for the string table at n00000000004096");
        }
    }
}

// A name shared by many nodes takes one string, at its first place in the
// canonical order.
TEST(Plan, IdenticalNamesShareOneString)
{
    pack_plan plan;
    ASSERT_FALSE(plan.add_file("b/same", 1));
    ASSERT_FALSE(plan.add_file("a/same", 1));
    ASSERT_FALSE(plan.add_dir("c/same"));
    ASSERT_FALSE(plan.finish());
    EXPECT_EQ(plan.strings(), std::string("\0a\0same\0b\0c\0", 12));
    std::vector<std::string> order;
    for (const pack_node &node : plan.nodes())
        order.push_back(node.name + (node.is_dir ? "/" : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"/", "a/", "same", "b/", "same", "c/", "same/"}));
}

} // namespace
