// The names Windows cannot hold: the rule itself, on every build, and what
// it does to the name rule of reading and packing, which takes it on Windows
// builds only. Elsewhere such names are as safe as any other.
#include "container.h"
#include "param_names.h"
#include "scratch.h"

#include <bundle/archive.h>
#include <bundle/edit.h>
#include <bundle/pack.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct name_case {
    const char *label;
    std::string_view name;
    bool holds;
};

void PrintTo(const name_case &r, std::ostream *os) { *os << r.label; }

class WindowsNames : public ::testing::TestWithParam<name_case> {};

TEST_P(WindowsNames, HoldsNoDeviceNoTrailingDotOrSpaceNoReservedCharacter)
{
    EXPECT_EQ(windows_holds(GetParam().name), GetParam().holds) << GetParam().name;
}

// Where it holds, the name rule on Windows is the one of every system; where
// it does not, the name is unsafe there, and only there.
TEST_P(WindowsNames, AreUnsafeOnWindowsOnly)
{
    const name_case &tc = GetParam();
    EXPECT_EQ(plain_name(tc.name), tc.holds || !on_windows) << tc.name;
}

// Read from a container only to be written into another (wrap-bundle
// --like's original), a name touches no file: it is judged as on Linux.
TEST_P(WindowsNames, AreSafeInAContainerOnEverySystem)
{
    EXPECT_TRUE(plain_name(GetParam().name, name_use::in_container)) << GetParam().name;
    EXPECT_FALSE(unsafe_for_not_being_utf8(GetParam().name, name_use::in_container)) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowsNames,
    ::testing::Values(
        name_case{"con", "CON", false}, name_case{"con_lower", "con", false},
        name_case{"prn_mixed", "pRn", false}, name_case{"aux", "AUX", false},
        name_case{"nul_txt", "nul.txt", false}, name_case{"nul_two_extensions", "NUL.tar.gz", false},
        name_case{"com1_bin", "Com1.bin", false}, name_case{"com0", "COM0", false},
        name_case{"com9", "com9", false}, name_case{"lpt0", "LPT0", false},
        name_case{"lpt9_ext", "lpt9.txt", false}, name_case{"device_space_extension", "Com1 .bin", false},
        name_case{"device_space", "aux ", false}, name_case{"colon", "a:b", false},
        name_case{"colon_first", ":b", false}, name_case{"trailing_dot", "a.", false},
        name_case{"trailing_space", "a ", false}, name_case{"less", "a<b", false},
        name_case{"greater", "a>b", false}, name_case{"quote", "a\"b", false},
        name_case{"pipe", "a|b", false}, name_case{"question", "a?b", false}, name_case{"star", "*", false},
        name_case{"tab", "a\tb", false}, name_case{"control_1f", "a\x1f", false},
        name_case{"line_feed", "a\nb", false}, name_case{"delete_character", "a\x7f", false},
        name_case{"delete_alone", "\x7f", false},
        // The console's and the clock's devices, and COM and LPT numbered
        // with a superscript digit, which Windows reserves as it does COM1.
        name_case{"conin", "CONIN$", false}, name_case{"conout_lower", "conout$", false},
        name_case{"conout_ext", "CONOUT$.txt", false}, name_case{"clock_mixed", "Clock$", false},
        name_case{"clock_space_ext", "CLOCK$ .x", false}, name_case{"com_super1", "COM\xc2\xb9", false},
        name_case{"com_super2_lower", "com\xc2\xb2", false},
        name_case{"com_super3_ext", "Com\xc2\xb3.bin", false}, name_case{"lpt_super1", "LPT\xc2\xb9", false},
        name_case{"lpt_super2_ext", "lpt\xc2\xb2.txt", false}, name_case{"lpt_super3", "LpT\xc2\xb3", false},
        // Bytes that are not UTF-8 text, which Windows cannot spell.
        name_case{"high_byte", "x\xff.bin", false}, name_case{"cut_sequence", "caf\xc3", false},
        name_case{"overlong_slash",
                  "a\xc0\xaf"
                  "b",
                  false},
        name_case{"surrogate", "\xed\xa0\x80", false}, name_case{"past_10ffff", "\xf4\x90\x80\x80", false},
        // Names that only look like those.
        name_case{"plain", "readme.txt", true}, name_case{"console", "CONSOLE", true},
        name_case{"com10", "COM10", true}, name_case{"com_alone", "COM", true},
        name_case{"lpt_letter", "LPTx", true}, name_case{"nul_inside", "xnul", true},
        name_case{"nul_suffix", "nul_", true}, name_case{"device_after_dot", "a.con", true},
        name_case{"leading_dot", ".hidden", true}, name_case{"leading_space", " a", true},
        name_case{"inner_space", "a b", true}, name_case{"inner_dot", "a.b", true},
        name_case{"utf8", "caf\xc3\xa9", true}, name_case{"conin_no_dollar", "CONIN", true},
        name_case{"clock_no_dollar", "CLOCK", true}, name_case{"conout_longer", "CONOUT$$", true},
        name_case{"com_super4", "COM\xe2\x81\xb4", true},
        name_case{"com_super1_twice", "COM\xc2\xb9\xc2\xb9", true},
        name_case{"super1_alone", "\xc2\xb9", true}, name_case{"lpt_digit_super", "LPT1\xc2\xb9", true},
        name_case{"utf8_four_bytes", "\xf0\x9f\x93\xa6", true},
        name_case{"utf8_last", "\xf4\x8f\xbf\xbf", true}),
    row_label<WindowsNames::ParamType>);

// Packing and reading refuse such a name with the line of any unsafe one.
TEST(WindowsNamesRefused, WithTheLineOfAnyUnsafeName)
{
    for (const std::string_view name : {"a:b", "nul.txt", "x.", "Com1.bin"}) {
        SCOPED_TRACE(std::string(name));
        pack_plan plan("in");
        const error packed = plan.add_file("sub/" + std::string(name), 1);
        EXPECT_EQ(packed.message, on_windows ? "Unsafe name in/sub/" + std::string(name) : "");

        container c = container::sample();
        c.at("readme.txt").name = std::string(name);
        const bytes b = c.build();
        memory_random_source src(b.data(), b.size());
        archive a;
        const error opened = a.open(src);
        EXPECT_EQ(opened.message, on_windows ? "Unsafe name \"" + std::string(name) + "\"" : "");
    }
}

// An original that is only edited, never unpacked, takes the names that
// Windows cannot hold on every system: the tree then packed without them is
// the container it would be on Linux.
TEST(WindowsNamesRefused, NotInAnOriginalThatIsOnlyEdited)
{
    container c = container::sample();
    c.at("readme.txt").name = "CON";
    c.at("logo.bin").name = "a:b";
    const bytes original = c.build();
    memory_random_source src(original.data(), original.size());
    archive read;
    EXPECT_EQ(read.open(src).message, on_windows ? "Unsafe name \"CON\"" : "");

    edit e;
    const error opened = e.open(src);
    ASSERT_FALSE(opened) << opened.message;
    EXPECT_FALSE(e.remove("CON")) << "CON";
    EXPECT_FALSE(e.remove("a:b")) << "a:b";
    memory_sink sink;
    const error written = e.write(sink);
    ASSERT_FALSE(written) << written.message;
    const bytes out = sink.take();
    memory_random_source back(out.data(), out.size());
    archive again;
    ASSERT_FALSE(again.open(back)) << "the container written";
    std::vector<std::string> paths;
    for (const archive_entry &entry : again.entries())
        paths.push_back(again.path(entry));
    EXPECT_EQ(paths, (std::vector<std::string>{"data", "data/table.bin", "data/text", "data/text/story.txt",
                                               "data/empty"}));
}

// A name that is not UTF-8 is unsafe on Windows with a line of its own,
// which shows it as the listing does; elsewhere it is read as any name.
TEST(WindowsNamesRefused, NotUtf8ShownAsTheListingShowsIt)
{
    const struct {
        std::string_view name;
        const char *err;
    } cases[] = {
        {"x\xff.bin", "Unsafe name \"x\\xff.bin\": not UTF-8"},
        {"caf\xc3", "Unsafe name \"caf\\xc3\": not UTF-8"},
        {"\xed\xa0\x80", "Unsafe name \"\\xed\\xa0\\x80\": not UTF-8"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.err);
        container c = container::sample();
        c.at("readme.txt").name = std::string(tc.name);
        const bytes b = c.build();
        memory_random_source src(b.data(), b.size());
        archive a;
        EXPECT_EQ(a.open(src).message, on_windows ? tc.err : "");
    }
}

} // namespace
