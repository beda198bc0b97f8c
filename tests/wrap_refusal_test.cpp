// What wrap-bundle refuses, in the tree or at <file>: one line naming the
// path, status 1, and an older <file> left as it was.
#include "packed.h"
#include "param_names.h"
#include "sandbox.h"
#include "scratch.h"
#include "wrap_helpers.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace {

void sparse(const sandbox &sb, const std::string &rel, std::uintmax_t size)
{
    sb.write(rel, {});
    fs::resize_file(sb.work() / rel, size);
}

std::string nested(int levels)
{
    std::string p = "in";
    for (int k = 1; k <= levels; k++)
        p += "/n" + std::to_string(k);
    return p;
}

// Wine shows a Windows program a link to a file as the file it names, and a
// dangling one as nothing at all, never as a reparse point: under Wine such
// a link cannot be told from what it names, and no Windows check can be
// tested against one. Windows's own links to files are reparse points.
bool make_file_link(const char *target, const fs::path &at)
{
    return !on_windows && make_symlink(target, at);
}

bool output_is_directory(const sandbox &sb)
{
    fs::remove(sb.work() / "dest/out.bin");
    fs::create_directory(sb.work() / "dest/out.bin");
    return true;
}

struct refusal {
    const char *label;
    bool (*setup)(const sandbox &); // false: the case cannot be made here
    std::vector<std::string> args;
    std::string err;
    void (*in_child)() = nullptr;
};

const refusal refusals[] = {
    {"SymlinkToFile",
     [](const sandbox &sb) { return make_file_link("a", sb.work() / "in/link"); },
     {"in", "dest/out.bin"},
     "Refusing symbolic link in/link\n"},
    {"SymlinkToDirectory",
     [](const sandbox &sb) { return make_symlink("..", sb.work() / "in/d/up"); },
     {"in", "dest/out.bin"},
     "Refusing symbolic link in/d/up\n"},
    {"DanglingSymlinkDeep",
     [](const sandbox &sb) {
         fs::create_directories(sb.work() / "in/d/e");
         return make_file_link("../../nowhere", sb.work() / "in/d/e/gone");
     },
     {"in", "dest/out.bin"},
     "Refusing symbolic link in/d/e/gone\n"},
    {"HeaderIsSymlink",
     [](const sandbox &sb) {
         sb.write("hdr", container::default_header());
         fs::remove(sb.work() / "in/header.imet");
         return make_file_link("../hdr", sb.work() / "in/header.imet");
     },
     {"in", "dest/out.bin"},
     "Refusing symbolic link in/header.imet\n"},
    // Windows takes the tree's own directory as the user named it, even
    // through a link, as both programs take their output directory.
    {"DirectoryIsSymlink",
     [](const sandbox &sb) { return !on_windows && make_symlink("in", sb.work() / "link"); },
     {"link", "dest/out.bin"},
     "Refusing symbolic link link\n"},
    // A trailing slash would make the open follow the link.
    {"DirectoryIsSymlinkWithTrailingSlashes",
     [](const sandbox &sb) { return !on_windows && make_symlink("in", sb.work() / "link"); },
     {"link//", "dest/out.bin"},
     "Refusing symbolic link link\n"},
    {"ControlCharacterShownAsQuestionMark",
     [](const sandbox &sb) { return make_file_link("a", sb.work() / "in/line\nfeed"); },
     {"in", "dest/out.bin"},
     "Refusing symbolic link in/line?feed\n"},
    {"Fifo",
     [](const sandbox &sb) { return make_fifo(sb.work() / "in/d/pipe"); },
     {"in", "dest/out.bin"},
     "Refusing FIFO in/d/pipe\n"},
    {"HeaderIsFifo",
     [](const sandbox &sb) {
         fs::remove(sb.work() / "in/header.imet");
         return make_fifo(sb.work() / "in/header.imet");
     },
     {"in", "dest/out.bin"},
     "Refusing FIFO in/header.imet\n"},
    {"Socket",
     // Windows has no sockets in its file system.
     [](const sandbox &sb) { return !on_windows && socket_at(sb.work() / "in/sock"); },
     {"in", "dest/out.bin"},
     "Refusing socket in/sock\n"},
    {"Device",
     [](const sandbox &sb) { return make_null_device(sb.work() / "in/null"); },
     {"in", "dest/out.bin"},
     "Refusing device in/null\n"},
    {"Backslash",
     // On Windows a backslash separates a path's names: no name holds one.
     [](const sandbox &sb) {
         if (on_windows)
             return false;
         sb.write("in/d/a\\b", to_bytes("x"));
         return true;
     },
     {"in", "dest/out.bin"},
     "Unsafe name in/d/a\\b\n"},
    {"SixteenNestedDirectories",
     [](const sandbox &sb) {
         fs::create_directories(sb.work() / nested(16));
         return true;
     },
     {"in", "dest/out.bin"},
     "Too many nested directories " + nested(16) + "\n"},
    {"NoHeader",
     [](const sandbox &sb) {
         fs::remove(sb.work() / "in/header.imet");
         return true;
     },
     {"in", "dest/out.bin"},
     "Cannot open in/header.imet: No such file or directory\n"},
    {"HeaderOneByteShort",
     [](const sandbox &sb) {
         sb.write("in/header.imet", bytes(1535, 1));
         return true;
     },
     {"in", "dest/out.bin"},
     "Header block in/header.imet is not a regular file of 1536 bytes\n"},
    {"HeaderOneByteLong",
     [](const sandbox &sb) {
         sb.write("in/header.imet", bytes(1537, 1));
         return true;
     },
     {"in", "dest/out.bin"},
     "Header block in/header.imet is not a regular file of 1536 bytes\n"},
    {"HeaderIsDirectory",
     [](const sandbox &sb) {
         fs::remove(sb.work() / "in/header.imet");
         fs::create_directory(sb.work() / "in/header.imet");
         return true;
     },
     {"in", "dest/out.bin"},
     "Header block in/header.imet is not a regular file of 1536 bytes\n"},
    {"NoDirectory",
     [](const sandbox &) { return true; },
     {"missing", "dest/out.bin"},
     "Cannot open missing: No such file or directory\n"},
    {"DirectoryIsAFile",
     [](const sandbox &) { return true; },
     {"in/a", "dest/out.bin"},
     "Cannot open in/a: Not a directory\n"},
    {"NameBeyondSixteenBitOffsets",
     [](const sandbox &sb) {
         many_names(sb, 258);
         return true;
     },
     {"in", "dest/out.bin"},
     "Too many names for the string table at in/257\n"},
    {"FileBeyondThirtyTwoBits",
     [](const sandbox &sb) {
         sparse(sb, "in/big", (std::uintmax_t{1} << 32) - 32);
         return true;
     },
     {"in", "dest/out.bin"},
     "File too large for the format: in/big\n"},
    // One byte less fits a member, but not after the tables: the archive is refused instead.
    {"ArchiveBeyondThirtyTwoBits",
     [](const sandbox &sb) {
         sparse(sb, "in/big", (std::uintmax_t{1} << 32) - 33);
         return true;
     },
     {"--store", "in", "dest/out.bin"},
     "Archive too large for the format at in/big\n"},
    {"NoDirectoryForTheOutput",
     [](const sandbox &) { return true; },
     {"in", "nowhere/out.bin"},
     "Cannot create nowhere/out.bin: No such file or directory\n"},
    {"OutputIsADirectory",
     output_is_directory,
     {"in", "dest/out.bin"},
     "Cannot replace dest/out.bin: Is a directory\n"},
    {"OutputIsADirectoryGivenWithASlash",
     output_is_directory,
     {"in", "dest/out.bin/"},
     "Cannot replace dest/out.bin/: Is a directory\n"},
#ifndef _WIN32 // Windows has no limit on the size of a file a process writes.
    {"FileSizeLimit",
     [](const sandbox &sb) {
         sb.write("in/noise", noise_bytes(20000, 3));
         return true;
     },
     {"in", "dest/out.bin"},
     "Cannot write dest/out.bin: File too large\n",
     [] {
         const rlimit limit{8192, 8192};
         setrlimit(RLIMIT_FSIZE, &limit);
     }},
#endif
};

void PrintTo(const refusal &r, std::ostream *os) { *os << r.label; }

class Refused : public testing::TestWithParam<refusal> {};

TEST_P(Refused, OneLineNamingThePathAndTheOlderFileUntouched)
{
    sandbox sb;
    small_input(sb);
    sb.write("dest/out.bin", to_bytes("an older container\n"));
    if (!GetParam().setup(sb))
        GTEST_SKIP() << "cannot make this case here: " << std::strerror(errno);
    const tree_map before = snapshot(sb.work() / "dest");
    run_options opts;
    if (GetParam().in_child != nullptr)
        opts.in_child = GetParam().in_child;
    const run_result r = sb.run_wrap(GetParam().args, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, GetParam().err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(snapshot(sb.work() / "dest"), before);
    EXPECT_FALSE(sb.exists("nowhere"));
}

INSTANTIATE_TEST_SUITE_P(Faults, Refused, testing::ValuesIn(refusals), row_label<Refused::ParamType>);

} // namespace
