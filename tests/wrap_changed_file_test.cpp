// A file that changes after the walk saw it: the run ends in its fault and
// leaves the older <file> as it was.
#include "packed.h"
#include "sandbox.h"

#ifndef _WIN32
#include "wrap_run.h"

#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

namespace {

// A file that changes size after the walk saw it: the run is stopped as soon
// as the new file exists, so the walk is over while the large first file is
// still being packed, and the later file is changed before anything reads it.
// Small files are read ahead by other threads, large ones by the placing one.
TEST(WrapOutput, FileChangedAfterTheWalkIsAFault)
{
    SKIP_ON_WINDOWS("it stops the packing run to change its tree, which needs POSIX signals and /proc");
#ifndef _WIN32
    struct change_case {
        const char *label;
        size_t size;
        size_t new_size;
    };
    const change_case cases[] = {
        {"small file grown", 3000, 3001},
        {"small file shrunk", 3000, 2999},
        {"large file grown", size_t{5} << 20, (size_t{5} << 20) + 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.label);
        std::optional<int> wstatus;
        for (size_t first = size_t{16} << 20; !wstatus && first <= size_t{256} << 20; first *= 2) {
            sandbox sb;
            sb.write("in/header.imet", container::default_header());
            sb.write("in/a_first", word_text_bytes(first, 23));
            sb.write("in/b_later", text_bytes(tc.size, 24));
            sb.write("dest/out.bin", to_bytes("older\n"));
            const tree_map before = snapshot(sb.work() / "dest");
            wstatus = act_on_new_file(sb, [&](pid_t pid) {
                kill(pid, SIGSTOP);
                fs::resize_file(sb.work() / "in/b_later", tc.new_size);
                kill(pid, SIGCONT);
            });
            if (!wstatus)
                continue; // finished before the new file was seen
            ASSERT_TRUE(WIFEXITED(*wstatus));
            EXPECT_EQ(WEXITSTATUS(*wstatus), 1);
            EXPECT_EQ(sb.read("err"), to_bytes("Changed while being packed: in/b_later\n"));
            EXPECT_EQ(snapshot(sb.work() / "dest"), before);
        }
        ASSERT_TRUE(wstatus) << "never caught the run while the new file existed";
    }
#endif
}

} // namespace
