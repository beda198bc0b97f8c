// wrap-bundle --like: a tree on disk repacked like an original gives the
// original back when nothing changed, and otherwise the container that
// bundle::edit makes with the same edits (edit_test.cpp); the faults of the
// original, of the new container and of the tree each name their path.
#include "edit_helpers.h"
#include "odd_layout.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Takes an original container through the whole circle: it is written as orig.bin, extracted into
// tree, the tree is perhaps changed, and --like packs it again with the original as the model.
// Results are judged byte by byte, against the original itself or against what bundle::edit makes,
// and by extracting them and comparing with the tree on disk. The failing runs are held to status
// 1, one exact message and no new.bin. Generated layouts come from a fixed seed, so a failing seed
// can be run again.
TEST(WrapLike, AnUnchangedTreeGivesTheOriginalBack)
{
    for (u32 seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        sandbox sb;
        sb.write("orig.bin", make_odd_layout(seed).container);
        ASSERT_EQ(sb.run({"orig.bin", "tree"}).status, 0);
        const run_result r = sb.run_wrap({"--like", "orig.bin", "tree", "new.bin"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(sb.read("new.bin"), sb.read("orig.bin"));
    }
}

// Makes the same changes twice, once to the extracted files and once through bundle::edit on the
// original bytes, and expects identical containers. A replaced file, a removed one, a directory
// turned into a file and a new file in a new directory are all combined in one repack.
TEST(WrapLike, ChangesOnDiskAreTheEditsTheLibraryMakes)
{
    int checked = 0;
    for (u32 seed = 1; seed <= 12; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const odd_layout o = make_odd_layout(seed);
        sandbox sb;
        sb.write("orig.bin", o.container);
        ASSERT_EQ(sb.run({"orig.bin", "tree"}).status, 0);
        const std::string changed = first_of(o.tree, false);
        const std::string gone = files_of(o.tree).back();
        const std::string retyped = first_of(o.tree, true);
        // The three paths must not overlap, or one edit would undo another: with retyped "d" and
        // changed "d/a", removing "d" takes the changed file with it. The first two prefix tests
        // have no slash, so they also skip harmless pairs such as file "a" and directory "ab". An
        // empty retyped means there was no directory to pick.
        const bool distinct = !retyped.empty() && changed != gone && retyped.rfind(changed, 0) != 0 &&
                              retyped.rfind(gone, 0) != 0 && changed.rfind(retyped + "/", 0) != 0 &&
                              gone.rfind(retyped + "/", 0) != 0;
        if (!distinct)
            continue;
        sb.write("tree/" + changed, to_bytes("changed\n"));
        fs::remove(sb.work() / "tree" / gone);
        // The directory has to go first, since a file cannot be written at a path a directory
        // still holds; the library edits below keep the same order, remove and then add.
        fs::remove_all(sb.work() / "tree" / retyped);
        sb.write("tree/" + retyped, to_bytes("was a directory\n"));
        sb.write("tree/new/file", text_bytes(300, 1));
        const run_result r = sb.run_wrap({"--like", "orig.bin", "tree", "new.bin"});
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes by_library = repack(o.container, [&](bundle::edit &e) {
            expect_ok(e.replace(changed, to_bytes("changed\n")));
            expect_ok(e.remove(gone));
            expect_ok(e.remove(retyped));
            expect_ok(e.add_file(retyped, to_bytes("was a directory\n")));
            expect_ok(e.add_file("new/file", text_bytes(300, 1)));
        });
        EXPECT_EQ(sb.read("new.bin"), by_library);
        // A check that does not lean on the library's edits: a mistake shared by both ways of
        // packing would still show here.
        EXPECT_EQ(extract(sb.read("new.bin")), snapshot(sb.work() / "tree"));
        checked++;
    }
    // Seeds with overlapping paths are skipped, so without this floor the test could pass having
    // compared nothing.
    EXPECT_GE(checked, 3);
}

TEST(WrapLike, AnOriginalThatCannotBeReadFailsNamingItAndLeavesNoOutput)
{
    SKIP_ON_WINDOWS("Windows has no FIFOs");
    container broken = container::small_tree();
    broken.at("d/a.bin").spoil_md5 = true;
    container untagged = container::small_tree();
    untagged.u8_tag = 0x12345678;
    struct row {
        const char *label;
        // Empty when orig.bin is not to be written at all.
        std::optional<bytes> original;
        std::string err;
    };
    const row rows[] = {
        {"Missing", std::nullopt, "Cannot open orig.bin: No such file or directory\n"},
        {"NoTag", untagged.build(), "orig.bin: No U8 tag\n"},
        {"Digest", broken.build(), "orig.bin: MD5 mismatch\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        sandbox sb;
        sb.write("tree/header.imet", container::default_header());
        if (r.original)
            sb.write("orig.bin", *r.original);
        const run_result run = sb.run_wrap({"--like", "orig.bin", "tree", "new.bin"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, r.err);
        EXPECT_FALSE(sb.exists("new.bin"));
        // The full listing is compared, so a leftover under any other name fails too, not just
        // new.bin.
        std::vector<std::string> left = {"tree/", "tree/header.imet"};
        if (r.original)
            left.insert(left.begin(), "orig.bin");
        EXPECT_EQ(sb.tree(), left);
    }
    // Nothing that arrives in order only can be read at any offset; and a
    // FIFO is never waited on.
    sandbox sb;
    sb.write("tree/header.imet", container::default_header());
    ASSERT_TRUE(make_fifo(sb.work() / "orig.bin"));
    const run_result run = sb.run_wrap({"--like", "orig.bin", "tree", "new.bin"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Cannot read orig.bin: Illegal seek\n");
    EXPECT_FALSE(sb.exists("new.bin"));
}

TEST(WrapLike, TheOriginalMayBeReplacedOrTheOutputStandardOutput)
{
    SKIP_ON_WINDOWS("Windows cannot replace a file the run holds open, as it holds the original");
    sandbox sb;
    const bytes original = make_odd_layout(4).container;
    sb.write("orig.bin", original);
    // Two copies of one original, so that the run to standard output and the run that overwrites
    // its own model start from the same bytes and must agree.
    sb.write("copy.bin", original);
    ASSERT_EQ(sb.run({"orig.bin", "tree"}).status, 0);
    sb.write("tree/new.txt", to_bytes("new\n"));
    const run_result out = sb.run_wrap({"--like", "copy.bin", "tree", "-"});
    ASSERT_EQ(out.status, 0) << out.err;
    const run_result in_place = sb.run_wrap({"--like", "orig.bin", "tree", "orig.bin"});
    ASSERT_EQ(in_place.status, 0) << in_place.err;
    const bytes now = sb.read("orig.bin");
    EXPECT_EQ(bytes(out.out.begin(), out.out.end()), now);
    // Without this, a run that ignored new.txt and gave the original back twice would pass the
    // comparison above.
    EXPECT_NE(now, original);
    EXPECT_EQ(extract(now), snapshot(sb.work() / "tree"));
}

// A name that would start beyond the 16-bit name offsets, as plain
// wrap-bundle names it: <dir> as given, then the path below it.
TEST(WrapLike, AFaultOfTheNewContainerNamesTheTreesPath)
{
    container c = container::small_tree();
    // Filler behind the original's names: a name added after it starts too far along for its
    // offset, while the names in front of it stay within reach.
    c.string_table_tail = bytes(name_offset_limit, 'J');
    sandbox sb;
    sb.write("orig.bin", c.build());
    ASSERT_EQ(sb.run({"orig.bin", "tree"}).status, 0);
    sb.write("tree/d/new name", to_bytes("new\n"));
    // The trailing slash is deliberate: the message must still join the path with a single one, as
    // tree/d/new name.
    const run_result r = sb.run_wrap({"--like", "orig.bin", "tree/", "new.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Too many names for the string table at tree/d/new name\n");
    EXPECT_FALSE(sb.exists("new.bin"));
    // A name the original has already is used again.
    fs::remove(sb.work() / "tree" / "d" / "new name");
    // The same original now packs, which shows that the long table alone is no fault and that the
    // new name caused the refusal.
    sb.write("tree/d/b.bin", to_bytes("new\n"));
    EXPECT_EQ(sb.run_wrap({"--like", "orig.bin", "tree", "new.bin"}).status, 0);
}

TEST(WrapLike, TheRefusalsOfTheTreeStillApply)
{
    SKIP_ON_WINDOWS("Wine shows a link to a file as the file it names");
    sandbox sb;
    sb.write("orig.bin", container::small_tree().build());
    ASSERT_EQ(sb.run({"orig.bin", "tree"}).status, 0);
    // The link's target exists beside it, so the refusal is for being a link and not for leading
    // nowhere.
    ASSERT_TRUE(make_symlink("header.imet", sb.work() / "tree" / "link"));
    const run_result r = sb.run_wrap({"--like", "orig.bin", "tree", "new.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Refusing symbolic link tree/link\n");
    EXPECT_FALSE(sb.exists("new.bin"));
    // In turn: no original given; an original but only one name after it, where a directory and a
    // file are needed; and enough names, but two options that exclude each other.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--like"}, std::vector<std::string>{"--like", "orig.bin", "tree"},
          std::vector<std::string>{"--store", "--like", "orig.bin", "tree", "x"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result u = sb.run_wrap(args);
        EXPECT_EQ(u.status, 1);
        EXPECT_EQ(u.err, "Usage: wrap-bundle [--store | --like ORIGINAL] <dir> <file>\n");
    }
    // The two leading spaces and the line end match the option's own entry in the help, which the
    // mention inside the usage line could not satisfy.
    EXPECT_NE(sb.run_wrap({"--help"}).out.find("  --like ORIGINAL\n"), std::string::npos);
}

} // namespace
