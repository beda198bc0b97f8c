// The command line, the output directory, the header block, and the input
// read as a stream.
#include "sandbox.h"
#include <bundle/version.h>

#include <gtest/gtest.h>

namespace {

// Gives the complete standard output expected for the small tree, so tests compare r.out whole and
// a missing or extra line fails. The count takes in directories: d, d/a.bin and b.bin make 3.
// Names are indented by one space for each level of depth.
std::string small_listing(const std::string &outdir)
{
    return "Extracting files to " + outdir +
           ".\n"
           "Number of files: 3\n"
           " d/\n"
           "  a.bin (64 bytes, md5 ok)\n"
           " b.bin (1056 bytes, uncompressed 2048 bytes, md5 ok)\n";
}

// Builds the small tree afresh and compares the extracted files with its payloads, so b.bin must
// come out decompressed, not as its 1056 stored bytes. Other files in outdir go unnoticed here; a
// test that must rule them out compares sb.tree() as well.
void expect_small_tree(const sandbox &sb, const std::string &outdir)
{
    container c = container::small_tree();
    EXPECT_EQ(sb.read(outdir + "/header.imet"), c.header);
    EXPECT_EQ(sb.read(outdir + "/d/a.bin"), c.at("d/a.bin").payload);
    EXPECT_EQ(sb.read(outdir + "/b.bin"), c.at("b.bin").payload);
}

TEST(CommandLine, DefaultDirectoryIsBasenameDotOutInTheStartingDirectory)
{
    sandbox sb;
    sb.write("dir/sub/x.bin", container::small_tree().build());
    const run_result r = sb.run({"dir/sub/x.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, small_listing("x.bin.out"));
    expect_small_tree(sb, "x.bin.out");
    // The default directory belongs where the tool was started, so nothing may appear beside the
    // input in dir/sub.
    EXPECT_FALSE(sb.exists("dir/sub/x.bin.out"));
}

TEST(CommandLine, NamedDirectoryIsUsedAsGiven)
{
    sandbox sb;
    sb.write("x.bin", container::small_tree().build());
    const run_result r = sb.run({"x.bin", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, small_listing("out"));
    expect_small_tree(sb, "out");
    // The listing covers the whole sandbox, input included, so a temporary or misplaced file left
    // by the run would fail here.
    EXPECT_EQ(sb.tree(), (std::vector<std::string>{"out/", "out/b.bin", "out/d/", "out/d/a.bin",
                                                   "out/header.imet", "x.bin"}));
}

TEST(CommandLine, WrongArgumentCountGivesUsageAndCreatesNothing)
{
    // Covers both sides of the accepted one or two arguments: none, and three. The input exists,
    // so the fault can come only from the count.
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"x.bin", "out", "extra"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        sandbox sb;
        sb.write("x.bin", container::small_tree().build());
        const run_result r = sb.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Usage: unwrap-bundle <file> [<outdir>]\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(sb.tree(), std::vector<std::string>{"x.bin"});
    }
}

TEST(CommandLine, LongBasenameGivesDirectoryOfExactly127Characters)
{
    struct length_case {
        size_t basename;
        std::string suffix;
    };
    // The suffix gets what room the basename leaves within 127 characters: 123 + 4 keeps all of
    // ".out", 124 + 3 keeps ".ou", 126 + 1 keeps the dot alone, and 127 leaves nothing.
    for (const auto &[basename, suffix] :
         std::vector<length_case>{{123, ".out"}, {124, ".ou"}, {126, "."}, {127, ""}, {200, ""}}) {
        SCOPED_TRACE("a basename of " + std::to_string(basename));
        sandbox sb;
        // Beside the tool's directory: a 127-character input would meet its own default name.
        const std::string name(basename, 'n');
        sb.write("in/" + name, container::small_tree().build());
        const run_result r = sb.run({"in/" + name});
        // Cuts only where the basename alone is too long: 200 characters become the first 127,
        // with an empty suffix.
        const std::string expected = name.substr(0, std::min<size_t>(name.size(), 127)) + suffix;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Extracting files to " + expected + ".");
        EXPECT_TRUE(sb.exists(expected + "/d/a.bin")) << basename;
    }
}

TEST(CommandLine, SecondRunIntoTheSameDirectoryOverwrites)
{
    sandbox sb;
    container first = container::small_tree();
    // The first payload must be longer than the second: were the old file written over without
    // being shortened, its tail would remain after "second" and the comparison below would fail.
    first.at("d/a.bin").payload = to_bytes("first run, longer than the second run's payload");
    sb.write("x.bin", first.build());
    ASSERT_EQ(sb.run({"x.bin", "out"}).status, 0);
    // Put in between the runs, in a directory the second run writes to, to show that extraction
    // replaces its own files without emptying the directory.
    sb.write("out/d/stale.txt", to_bytes("left by the user"));

    container second = container::small_tree();
    second.at("d/a.bin").payload = to_bytes("second");
    sb.write("x.bin", second.build());
    const run_result r = sb.run({"x.bin", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sb.read("out/d/a.bin"), to_bytes("second"));
    EXPECT_EQ(sb.read("out/d/stale.txt"), to_bytes("left by the user"));
}

TEST(CommandLine, MissingInputIsReportedBeforeTheDirectoryIsMade)
{
    sandbox sb;
    const run_result r = sb.run({"missing.bin", "out"});
    EXPECT_EQ(r.status, 1);
    // The opening line is printed even though the input cannot be opened, so its presence does not
    // mean that the directory was made.
    EXPECT_EQ(r.out, "Extracting files to out.\n");
    EXPECT_EQ(r.err, "Cannot open missing.bin: No such file or directory\n");
    EXPECT_FALSE(sb.exists("out"));
}

// --help, -h and --version ask for the help or the version only where no
// file of that name stands: a container may be named so, and is extracted.
TEST(CommandLine, HelpAndVersionOnlyWhereNoSuchFileExists)
{
    for (const std::string arg : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(arg);
        {
            sandbox sb;
            const run_result r = sb.run({arg});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            // The version line is compared whole, but of the help only its first line, so the text
            // below the usage can change freely.
            if (arg == "--version")
                EXPECT_EQ(r.out, std::string("unwrap-bundle ") + bundle::version() + "\n");
            else
                EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Usage: unwrap-bundle <file> [<outdir>]\n");
            EXPECT_EQ(sb.tree(), std::vector<std::string>{});
        }
        {
            sandbox sb;
            // The same argument now names a real container, which takes precedence: "--help" is
            // extracted into "--help.out".
            sb.write(arg, container::small_tree().build());
            const run_result r = sb.run({arg});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, small_listing(arg + ".out"));
            expect_small_tree(sb, arg + ".out");
        }
        {
            // With an output directory, the name is a file whatever stands.
            sandbox sb;
            const run_result r = sb.run({arg, "out"});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Cannot open " + arg + ": No such file or directory\n");
            EXPECT_FALSE(sb.exists("out"));
        }
    }
}

TEST(CommandLine, OutputDirectoryThatCannotBeMadeIsReported)
{
    sandbox sb;
    sb.write("x.bin", container::small_tree().build());
    sb.write("plain", to_bytes("a regular file"));
    // Two different steps fail here. Below a regular file the directory cannot be made at all;
    // where the file itself bears the name, the fault comes on entering it.
    const run_result under_file = sb.run({"x.bin", "plain/out"});
    EXPECT_EQ(under_file.status, 1);
    EXPECT_EQ(under_file.err, "Cannot create directory plain/out: Not a directory\n");
    const run_result is_file = sb.run({"x.bin", "plain"});
    EXPECT_EQ(is_file.status, 1);
    EXPECT_EQ(is_file.err, "Cannot enter directory plain: Not a directory\n");
    // Neither failed run may replace or truncate the file standing in the way.
    EXPECT_EQ(sb.read("plain"), to_bytes("a regular file"));
}

TEST(Input, IsReadAsAStreamFromStdinOrAPipe)
{
    const bytes input = container::small_tree().build();
    {
        sandbox sb;
        sb.write("x.bin", input);
        run_options redirect;
        redirect.stdin_from = run_options::input::file;
        redirect.stdin_path = "x.bin";
        const run_result r = sb.run({"/dev/stdin", "out"}, redirect);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, small_listing("out"));
        expect_small_tree(sb, "out");
    }
    {
        // A pipe cannot seek, unlike the redirected file above, so this run passes only if the
        // input is read strictly forwards.
        sandbox sb;
        run_options piped;
        piped.stdin_from = run_options::input::pipe;
        piped.stdin_bytes = input;
        const run_result r = sb.run({"/dev/stdin", "out"}, piped);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, small_listing("out"));
        expect_small_tree(sb, "out");
    }
}

TEST(HeaderBlock, IsCopiedByteForByteAndStaysWhenTheArchiveIsRefused)
{
    sandbox sb;
    container c = container::small_tree();
    // Any value other than the U8 tag would do. The header block comes before the tag in the input
    // and is already written when the tag is refused, so header.imet stays.
    c.u8_tag = 0x55AA382C;
    sb.write("x.bin", c.build());
    const run_result r = sb.run({"x.bin", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No U8 tag\n");
    EXPECT_EQ(r.out, "Extracting files to out.\n");
    EXPECT_EQ(sb.read("out/header.imet"), c.header);
    EXPECT_EQ(sb.tree(), (std::vector<std::string>{"out/", "out/header.imet", "x.bin"}));
}

TEST(HeaderBlock, BareArchiveHasItsFirstBlockCopiedThenNoTag)
{
    sandbox sb;
    container c = container::small_tree();
    // Makes the archive longer than one header block. With no header in front, its own first 1536
    // bytes are taken as the header, and the tag is then looked for at offset 1536, inside what
    // follows. A shorter archive would end in "Unexpected end of file" instead.
    c.at("d/a.bin").payload = noise_bytes(2000, 4);
    const bytes archive = c.archive();
    ASSERT_GT(archive.size(), 1536u);
    sb.write("x.bin", archive);
    const run_result r = sb.run({"x.bin", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No U8 tag\n");
    EXPECT_EQ(sb.read("out/header.imet"), bytes(archive.begin(), archive.begin() + 1536));
}

TEST(HeaderBlock, ShortInputWritesNoHeaderFile)
{
    // Empty, a single byte, and one byte short of the 1536-byte block: a partial header must not
    // be written out.
    for (const size_t length : {0, 1, 1535}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        sandbox sb;
        bytes input = container::small_tree().build();
        input.resize(length);
        sb.write("x.bin", input);
        const run_result r = sb.run({"x.bin", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Unexpected end of file\n");
        EXPECT_FALSE(sb.exists("out/header.imet")) << length;
    }
}

TEST(Sample, CheckedInSampleIsOursAndExtracts)
{
    const bytes sample = read_file(SAMPLE_PATH);
    // Ties the checked-in file to the builder: a change to container::sample() or to how
    // containers are built fails here until the file is refreshed.
    EXPECT_EQ(sample, container::sample().build())
        << "refresh it with: cmake --build --preset default -t sample";
    sandbox sb;
    sb.write("sample.bin", sample);
    const run_result r = sb.run({"sample.bin", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The sizes listed include the 32-byte wrapper: table.bin holds 512 bytes and shows 544. For
    // compressed members the first number is the stored size and the second the size extracted.
    // The empty directory is listed and counted too, which makes 7.
    EXPECT_EQ(r.out, "Extracting files to out.\n"
                     "Number of files: 7\n"
                     " readme.txt (123 bytes, md5 ok)\n"
                     " data/\n"
                     "  table.bin (544 bytes, md5 ok)\n"
                     "  text/\n"
                     "   story.txt (2948 bytes, uncompressed 6000 bytes, md5 ok)\n"
                     "  empty/\n"
                     " logo.bin (220 bytes, uncompressed 1500 bytes, md5 ok)\n");
}

} // namespace
