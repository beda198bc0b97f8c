// What already stands under an output file's name: the new file replaces it
// without ever opening it, or the run refuses it and leaves it as it was.
#include "param_names.h"
#include "sandbox.h"
#include "scratch.h"
#include "wrap_helpers.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <system_error>

namespace {

// A small member, read whole; a large one, passed through in pieces; and the
// header block's copy: each makes its file its own way.
container replace_container()
{
    container c;
    c.root = {file("small.txt", "the new small member"), file("big.bin", noise_bytes(size_t{3} << 19, 8)),
              dir("d", {file("after", "written after the others")})};
    return c;
}

bytes new_content(const container &c, const std::string &name)
{
    if (name == "header.imet")
        return c.header;
    return const_cast<container &>(c).at(name).payload;
}

struct in_the_way {
    const char *label;
    // Puts the thing under out/<name>; false when this host cannot (no root).
    bool (*plant)(const sandbox &sb, const fs::path &at);
    const char *err; // empty: replaced; otherwise the fault, the name standing for %
};

bool plant_fifo(const sandbox & /*sb*/, const fs::path &at) { return make_fifo(at); }
bool plant_device(const sandbox & /*sb*/, const fs::path &at) { return make_null_device(at); }
bool plant_socket(const sandbox & /*sb*/, const fs::path &at) { return make_socket(at); }
bool plant_hard_link(const sandbox &sb, const fs::path &at)
{
    write_file(sb.outside() / "victim", to_bytes("must stay"));
    fs::create_hard_link(sb.outside() / "victim", at);
    return true;
}
bool plant_read_only(const sandbox & /*sb*/, const fs::path &at)
{
    write_file(at, to_bytes("an older read-only copy, longer than some members"));
    fs::permissions(at, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    return true;
}
// Not under Wine, which shows a link to a file as the file it names.
bool plant_symlink(const sandbox &sb, const fs::path &at)
{
    write_file(sb.outside() / "victim", to_bytes("must stay"));
    return !on_windows && make_symlink(sb.outside() / "victim", at);
}
bool plant_directory(const sandbox & /*sb*/, const fs::path &at) { return fs::create_directory(at); }

const in_the_way cases[] = {
    {"FIFO", plant_fifo, ""},
    {"character device", plant_device, ""},
    {"socket", plant_socket, ""},
    {"hard link", plant_hard_link, ""},
    {"read-only file", plant_read_only, ""},
    {"symbolic link", plant_symlink, "Refusing symbolic link %\n"},
    {"directory", plant_directory, "Cannot create %: Is a directory\n"},
};

void PrintTo(const in_the_way &w, std::ostream *os) { *os << w.label; }

class InTheWay : public testing::TestWithParam<std::tuple<in_the_way, std::string, bool>> {};

TEST_P(InTheWay, IsReplacedWithoutBeingOpenedOrRefusedAndLeftAsItWas)
{
    const auto &[tc, name, unnamed_files] = GetParam();
    // The emulator's own system calls would meet the filter.
    if (!unnamed_files && tool_is_emulated())
        GTEST_SKIP() << "no system call filter under the emulator";
    sandbox sb;
    const container c = replace_container();
    sb.write("x.bin", c.build());
    fs::create_directories(sb.work() / "out");
    const fs::path at = sb.work() / "out" / name;
    if (!tc.plant(sb, at))
        GTEST_SKIP() << "cannot make a " << tc.label << " here";
    const auto before = fs::symlink_status(at).type();

    run_options opts;
#ifdef _WIN32
    // Windows has no unnamed files: hidden names are its only way, which
    // the other row of the pair runs.
    if (!unnamed_files)
        GTEST_SKIP() << "Windows has no unnamed files to refuse";
#else
    // A FIFO opened for writing would block the run for ever.
    opts.in_child = [without = !unnamed_files] {
        alarm(30);
        if (without && !refuse_unnamed_files())
            _exit(no_filter_status);
    };
#endif
    const run_result r = sb.run({"x.bin", "out"}, opts);
    ASSERT_EQ(r.signal, 0) << r.err;
    if (r.status == no_filter_status)
        GTEST_SKIP() << "no system call filter here";
    if (std::string(tc.err).empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        // Reading a FIFO still standing there would block the test.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
        EXPECT_EQ(sb.read("out/" + name), new_content(c, name));
        EXPECT_EQ(sb.read("out/d/after"), new_content(c, "d/after"));
    } else {
        EXPECT_EQ(r.status, 1);
        std::string err = tc.err;
        err.replace(err.find('%'), 1, name);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(fs::symlink_status(at).type(), before);
        EXPECT_FALSE(sb.exists("out/d/after"));
    }
    if (fs::exists(sb.outside() / "victim")) {
        EXPECT_EQ(read_file(sb.outside() / "victim"), to_bytes("must stay"));
    }
    // Nothing of the run's own is left beside the files: no hidden names.
    for (const auto &e : fs::directory_iterator(sb.work() / "out")) {
        const std::string n = e.path().filename().string();
        EXPECT_TRUE(n == "header.imet" || n == "small.txt" || n == "big.bin" || n == "d") << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Names, InTheWay,
                         testing::Combine(testing::ValuesIn(cases),
                                          testing::Values("header.imet", "small.txt", "big.bin"),
                                          testing::Bool()),
                         [](const auto &row) {
                             return test_name(std::string(std::get<0>(row.param).label) + "_" +
                                              std::get<1>(row.param) +
                                              (std::get<2>(row.param) ? "" : "_hidden_names"));
                         });

TEST(InTheWay, TheInputItselfIsReadToItsEnd)
{
    SKIP_ON_WINDOWS("Windows cannot replace the input, which the run holds open");
    // The input lies in the output tree under the name of an early member:
    // replacing it must not cut short the bytes still to be read from it.
    for (const std::string name : {"header.imet", "small.txt", "big.bin"}) {
        sandbox sb;
        const container c = replace_container();
        const bytes input = c.build();
        sb.write("out/" + name, input);
        const run_result r = sb.run({"out/" + name, "out"});
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(sb.read("out/" + name), new_content(c, name)) << name;
        EXPECT_EQ(sb.read("out/d/after"), new_content(c, "d/after")) << name;
    }
}

TEST(InTheWay, ReplacingKeepsTheNewFilesMode)
{
    SKIP_ON_WINDOWS("Windows has no umask and no mode beyond read-only");
    // The replaced file's mode is not inherited: new files are 0666 less the umask.
    sandbox sb;
    const container c = replace_container();
    sb.write("x.bin", c.build());
    sb.write("out/small.txt", to_bytes("old"));
    fs::permissions(sb.work() / "out/small.txt", fs::perms::owner_read);
    run_options opts;
#ifndef _WIN32
    opts.in_child = [] { umask(022); };
#endif
    const run_result r = sb.run({"x.bin", "out"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(sb.work() / "out/small.txt").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

// A file that another process holds open without letting it be deleted
// stands under a name the run would replace: Windows cannot replace it, and
// the run says so in one line, naming it, and leaves it whole, read-only
// or not. Linux replaces it under the holder, who keeps the older bytes
// (output_file_test.cpp holds one there).
TEST(InTheWay, AFileHeldOpenElsewhereIsOneLineAndLeftWhole)
{
    if (!on_windows)
        GTEST_SKIP() << "Linux replaces a file held open, and has no share modes to forbid it";
#ifdef _WIN32
    const bytes older = to_bytes("an older copy, held open by another process");
    for (const bool read_only : {false, true}) {
        const struct {
            std::string name;
            std::vector<std::string> left; // beside it afterwards
        } held_cases[] = {{"header.imet", {"header.imet"}},
                          {"small.txt", {"header.imet", "small.txt"}},
                          {"big.bin", {"big.bin", "header.imet", "small.txt"}},
                          {"container", {"out.bin"}}};
        for (const auto &[name, left] : held_cases) {
            SCOPED_TRACE(name + (read_only ? ", read-only" : ""));
            sandbox sb;
            const container c = replace_container();
            const bool wrap = name == "container";
            if (wrap) {
                small_input(sb);
                sb.write("dest/out.bin", older);
            } else {
                sb.write("x.bin", c.build());
                sb.write("out/" + name, older);
            }
            const fs::path at = sb.work() / (wrap ? "dest/out.bin" : "out/" + name);
            if (read_only)
                fs::permissions(at, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
            const HANDLE held =
                CreateFileW(at.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            const run_result r = wrap ? sb.run_wrap({"in", "dest/out.bin"}) : sb.run({"x.bin", "out"});
            CloseHandle(held);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, wrap ? "Cannot replace dest/out.bin: Device or resource busy\n"
                                  : "Cannot create " + name + ": Device or resource busy\n");
            EXPECT_EQ(read_file(at), older);
            EXPECT_EQ((fs::status(at).permissions() & fs::perms::owner_write) == fs::perms::none, read_only);
            // Nothing of the run's own is left beside it.
            EXPECT_EQ(names_in(at.parent_path()), left);
        }
    }
#endif
}

TEST(HeaderName, TopLevelHeaderImetIsRefusedBeforeAnythingIsDoneForIt)
{
    // It would replace the copy of the header block; below the top it is an
    // ordinary name.
    for (const bool is_dir : {false, true}) {
        sandbox sb;
        container c;
        c.root = {file("first", "one"),
                  is_dir ? dir("header.imet", {file("inside", "x")}) : file("header.imet", "not the header")};
        sb.write("x.bin", c.build());
        const run_result r = sb.run({"x.bin", "out"});
        EXPECT_EQ(r.status, 1) << is_dir;
        EXPECT_EQ(r.err, "Refusing header.imet at the top of the archive\n") << is_dir;
        EXPECT_EQ(r.out, "Extracting files to out.\nNumber of files: " + std::to_string(is_dir ? 3 : 2) +
                             "\n first (" + std::to_string(wrap_member(c.root[0]).size()) +
                             " bytes, md5 ok)\n")
            << is_dir;
        EXPECT_EQ(sb.read("out/header.imet"), c.header) << is_dir;
        EXPECT_EQ(sb.tree(), (std::vector<std::string>{"out/", "out/first", "out/header.imet", "x.bin"}))
            << is_dir;
    }
    sandbox sb;
    container c;
    c.root = {dir("d", {file("header.imet", "an ordinary member"), dir("e", {dir("header.imet")})})};
    sb.write("x.bin", c.build());
    const run_result r = sb.run({"x.bin", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sb.read("out/d/header.imet"), to_bytes("an ordinary member"));
    EXPECT_TRUE(fs::is_directory(sb.work() / "out/d/e/header.imet"));
    EXPECT_EQ(sb.read("out/header.imet"), c.header);
}

} // namespace
