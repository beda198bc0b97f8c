// The tree a container makes on disk, as the library judges it: a directory
// and a file of one name in one directory, in either order, is the fault
// unwrap-bundle meets there, with its line and at the same point of its
// listing, from the streaming reader, archive::check and edit::open alike.
// What the program writes over or enters again is no fault.
#include "sandbox.h"

#include <bundle/archive.h>
#include <bundle/edit.h>
#include <bundle/reader.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

// unwrap-bundle's listing as the reader's events would have it printed, and
// whether the last member begun was aborted: where the library stops can be
// held against where the program stops.
struct listing final : reader_events, member_sink {
    std::string out;
    bool begun = false;
    bool aborted = false;

    error header(const u8 * /*block*/) override { return {}; }
    error archive(u32 entries) override
    {
        out += "Number of files: " + std::to_string(entries) + "\n";
        return {};
    }
    error enter_dir(std::string_view name, std::string_view /*path*/, int depth) override
    {
        out += std::string(size_t(depth), ' ') + std::string(name) + "/\n";
        return {};
    }
    error leave_dir(int /*depth*/) override { return {}; }
    member_sink *member(const member_info & /*m*/) override { return this; }
    void listed(const member_info &m) override
    {
        out += std::string(size_t(m.depth), ' ') + std::string(m.name) + " (" + std::to_string(m.size) +
               " bytes";
    }
    void begin(const member_info & /*m*/) override
    {
        begun = true;
        aborted = false;
    }
    void write(const u8 * /*p*/, size_t /*n*/) override {}
    error commit(const member_info &m, u64 expanded) override
    {
        begun = false;
        out +=
            m.compressed ? ", uncompressed " + std::to_string(expanded) + " bytes, md5 ok)\n" : ", md5 ok)\n";
        return {};
    }
    void abort() override
    {
        begun = false;
        aborted = true;
    }
};

struct tree_case {
    const char *label;
    std::vector<entry> root;
    const char *line;            // unwrap-bundle's, without its line end; empty when it extracts the tree
    int code;                    // the error's number: EISDIR, ENOTDIR, or 0 for a fault of the format
    bool member_aborted = false; // the fault is met at a member, after its bytes were checked
};

// By its label, where a row is named.
void PrintTo(const tree_case &tc, std::ostream *os) { *os << tc.label; }

// A directory whose end index has passed: every node after it is walked
// inside it, whatever the table's nesting says.
entry never_left(std::string name)
{
    entry d = dir(std::move(name));
    d.size = 1;
    return d;
}

std::vector<tree_case> cases()
{
    const bytes large = noise_bytes(2 * read_whole_most, 5);
    entry spoiled = file("a", "its digest is wrong");
    spoiled.spoil_md5 = true;
    return {
        {"DirectoryThenFile",
         {dir("a", {file("b", "in a")}), file("a", "a file of the same name"), file("z", "never reached")},
         "Cannot create a: Is a directory",
         EISDIR,
         true},
        {"FileThenDirectory",
         {file("first", "first"), file("a", "a file"), dir("a", {file("b", "in a")}),
          file("z", "never reached")},
         "Cannot enter directory a: Not a directory",
         ENOTDIR},
        {"DirectoryThenFileInADirectoryEnteredAgain",
         {dir("d", {dir("e")}), dir("d", {file("e", "where e is a directory")})},
         "Cannot create e: Is a directory",
         EISDIR,
         true},
        {"FileThenDirectoryInADirectoryEnteredAgain",
         {dir("d", {file("e", "a file")}), dir("d", {dir("e", {file("f", "f")})})},
         "Cannot enter directory e: Not a directory",
         ENOTDIR},
        {"ALargeFileWhereADirectoryIs",
         {dir("a"), file("a", large)},
         "Cannot create a: Is a directory",
         EISDIR,
         true},
        {"ACompressedFileWhereADirectoryIs",
         {dir("a"), file("a", text_bytes(5000, 3), true)},
         "Cannot create a: Is a directory",
         EISDIR,
         true},
        // The member's own fault comes first: read whole, it is found
        // before anything is begun for the member.
        {"ADigestAtFaultWhereADirectoryIs", {dir("a"), spoiled}, "MD5 mismatch", 0},
        // Inside d as the walk goes, not at the top as the table nests them.
        {"InADirectoryNeverLeft",
         {never_left("d"), file("x", "d/x"), dir("x")},
         "Cannot enter directory x: Not a directory",
         ENOTDIR},
        {"ATopLevelNameBesideADirectoryNeverLeft", {file("x", "x"), never_left("d"), dir("x")}, "", 0},
        {"AFileWrittenOver", {file("a", "first, and longer"), file("a", "second")}, "", 0},
        {"ADirectoryEnteredAgain",
         {dir("d", {file("x", "one")}), file("f", "f"), dir("d", {file("x", "two"), dir("e")}),
          file("f", "again")},
         "",
         0},
        {"OneNameInTwoDirectories", {dir("a", {file("n", "a file")}), dir("b", {dir("n")})}, "", 0},
        {"OneNameAboveAndBelow", {file("n", "n"), dir("d", {dir("n", {file("n", "n")})})}, "", 0},
    };
}

class Tree : public ::testing::TestWithParam<tree_case> {};

TEST_P(Tree, IsJudgedAsUnwrapBundleMeetsItOnDisk)
{
    const tree_case &tc = GetParam();
    container c;
    c.root = tc.root;
    const bytes b = c.build();
    sandbox sb;
    sb.write("in.bin", b);
    const run_result tool = sb.run({"in.bin", "out"});
    const std::string line = tc.line;
    ASSERT_EQ(tool.status, line.empty() ? 0 : 1) << tool.err;
    ASSERT_EQ(tool.err, line.empty() ? "" : line + "\n");
    const error_kind kind = line.empty()   ? error_kind::none
                            : tc.code != 0 ? error_kind::write
                                           : error_kind::format;
    const auto expect_fault = [&](const error &err, const char *who) {
        SCOPED_TRACE(who);
        EXPECT_EQ(err.kind, kind);
        EXPECT_EQ(err.message, line);
        EXPECT_EQ(err.code, tc.code);
    };

    // The reader stops where the program stops: the same listing before it.
    memory_source stream(b.data(), b.size());
    listing events;
    expect_fault(read_container(stream, events), "read_container");
    const std::string banner = "Extracting files to out.\n";
    ASSERT_EQ(tool.out.compare(0, banner.size(), banner), 0);
    EXPECT_EQ(events.out, tool.out.substr(banner.size()));
    EXPECT_FALSE(events.begun);
    EXPECT_EQ(events.aborted, tc.member_aborted);

    memory_random_source src(b.data(), b.size());
    archive a;
    ASSERT_FALSE(a.open(src));
    expect_fault(a.check(), "archive::check");
    bundle::edit e;
    expect_fault(e.open(src), "edit::open");
}

INSTANTIATE_TEST_SUITE_P(Cases, Tree, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<tree_case> &param) {
                             return std::string(param.param.label);
                         });

// What stands in the output directory before the run is the file system's
// to judge, not the container's: the library finds nothing wrong with a
// container that the program cannot write there.
TEST(Tree, WhatStandsThereBeforeTheRunIsNoFaultOfTheContainer)
{
    const bytes b = container::small_tree().build();
    sandbox sb;
    sb.write("in.bin", b);
    sb.write("out/d", to_bytes("a file where the archive has a directory"));
    EXPECT_EQ(sb.run({"in.bin", "out"}).err, "Cannot enter directory d: Not a directory\n");
    memory_random_source src(b.data(), b.size());
    archive a;
    ASSERT_FALSE(a.open(src));
    EXPECT_FALSE(a.check());
}

} // namespace
