// Runs stopped by a signal at chosen moments of a large extraction, fresh and
// over an older tree: every file is then wholly the old or the new one, every
// member whose line was listed is complete on disk, and nothing of the run's
// own is left behind. The moment is chosen by feeding the input through a pipe
// up to a byte and waiting until the tool asks for more.
#include "param_names.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <sstream>

namespace {

#ifndef _WIN32
container interrupt_container()
{
    container c;
    c.root = {file("first.txt", text_bytes(3000, 1)),
              dir("d", {file("big1.bin", noise_bytes(size_t{5} << 18, 2)),
                        file("mid.txt", text_bytes(20000, 3), true),
                        file("big2.bin", text_bytes(size_t{3} << 19, 4), true)}),
              file("last.txt", "the last member")};
    return c;
}

// The output files with their new contents, by path under out/.
std::map<std::string, bytes> new_files(const container &c)
{
    auto &cc = const_cast<container &>(c);
    std::map<std::string, bytes> files{{"header.imet", c.header}};
    for (const char *path : {"first.txt", "d/big1.bin", "d/mid.txt", "d/big2.bin", "last.txt"})
        files[path] = cc.at(path).payload;
    return files;
}

// An older tree: every output file with other contents, and files of the
// user's that the archive does not name.
std::map<std::string, bytes> older_tree(const container &c)
{
    std::map<std::string, bytes> files;
    u32 seed = 50;
    for (const auto &[path, content] : new_files(c))
        files[path] = noise_bytes(content.size() / 2 + 7, seed++);
    files["other.txt"] = to_bytes("not in the archive");
    files["d/other.bin"] = noise_bytes(5000, 60);
    return files;
}

// Where a member's bytes begin in the container.
size_t offset_of(const bytes &input, const entry &e)
{
    const bytes member = wrap_member(e);
    const auto at = std::search(input.begin(), input.end(), member.begin(), member.end());
    if (at == input.end())
        throw std::runtime_error("member not found: " + e.name);
    return size_t(at - input.begin());
}

bool listed(const std::string &out, const std::string &name)
{
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) // only lines ended by a line feed count
        if (!lines.eof() && l.find(" " + name + " (") != std::string::npos && l.back() == ')')
            return true;
    return false;
}

#endif

class Interrupted : public testing::TestWithParam<int> {};

TEST_P(Interrupted, EveryFileIsWhollyOldOrNewAndEveryListedMemberComplete)
{
    SKIP_ON_WINDOWS("it holds the program at a byte of its input, which needs POSIX signals and /proc");
#ifndef _WIN32
    const int sig = GetParam();
    const container c = interrupt_container();
    const bytes input = c.build();
    auto &cc = const_cast<container &>(c);
    const size_t big1 = offset_of(input, cc.at("d/big1.bin"));
    const size_t big2 = offset_of(input, cc.at("d/big2.bin"));
    const size_t last = offset_of(input, cc.at("last.txt"));
    const struct {
        const char *label;
        size_t fed;
    } moments[] = {
        {"inside the header block", 1000},
        {"inside a stored member read in pieces", big1 + 300000},
        {"between two members", big2},
        {"near the end of a compressed member read in pieces",
         big2 + wrap_member(cc.at("d/big2.bin")).size() - 10},
        {"inside the last, small member", last + 20},
    };
    const std::map<std::string, bytes> fresh = new_files(c);
    for (const auto &moment : moments) {
        for (const bool over_older : {false, true}) {
            const std::string label = std::string(moment.label) + (over_older ? ", over an older tree" : "");
            sandbox sb;
            const std::map<std::string, bytes> older =
                over_older ? older_tree(c) : std::map<std::string, bytes>{};
            for (const auto &[path, content] : older)
                sb.write("out/" + path, content);

            tool_process tool(sb, {"/dev/stdin", "out"});
            ASSERT_TRUE(tool.feed(input.data(), moment.fed)) << label;
            tool.wait_until_starved();
            tool.signal(sig);
            const run_result r = tool.finish();
            EXPECT_EQ(r.signal, sig) << label << ": status " << r.status << " " << r.err;
            EXPECT_EQ(r.err, "") << label;

            for (const auto &[path, content] : fresh) {
                const std::string name = fs::path(path).filename().string();
                const bool is_old = older.contains(path) && sb.exists("out/" + path) &&
                                    sb.read("out/" + path) == older.at(path);
                const bool is_new = sb.exists("out/" + path) && sb.read("out/" + path) == content;
                if (path != "header.imet" && listed(r.out, name)) {
                    EXPECT_TRUE(is_new) << label << ": " << path << " listed but not complete";
                } else if (path != "header.imet") {
                    // Not listed: nothing of it is in place yet.
                    EXPECT_TRUE(over_older ? is_old : !sb.exists("out/" + path)) << label << ": " << path;
                } else {
                    EXPECT_TRUE(is_old || is_new || (!over_older && !sb.exists("out/" + path)))
                        << label << ": " << path;
                }
            }
            for (const auto &[path, content] : older) {
                if (!fresh.contains(path)) {
                    EXPECT_EQ(sb.read("out/" + path), content) << label << ": " << path;
                }
            }
            // Nothing else: no partial file under a hidden name. Killed outright,
            // a run on a file system without unnamed files may leave one.
            for (const auto &e : fs::recursive_directory_iterator(sb.work() / "out")) {
                const std::string rel = fs::relative(e.path(), sb.work() / "out").string();
                const bool known = rel == "d" || fresh.contains(rel) || older.contains(rel);
                const bool hidden_leftover =
                    sig == SIGKILL && e.path().filename().string().rfind(".unwrap-bundle.", 0) == 0;
                EXPECT_TRUE(known || hidden_leftover) << label << ": " << rel;
            }
        }
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         signal_label);

} // namespace
