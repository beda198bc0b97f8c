// The packer's threads change nothing but the time: on any number of them,
// set by BUNDLE_NUM_THREADS or by the cores the run may use, wrap-bundle
// packs the bytes it packs on one. A file too large to be read ahead is
// parsed in blocks on the encoder's threads; the small ones are read,
// compressed and hashed on the threads ahead. Built apart and labelled
// "threads", so that the thread sanitizer's build runs these too.
#include "container.h"
#include "packed.h"
#include "sandbox.h"
#include <bundle/lz77.h>

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct thread_case {
    const char *label;
    const char *num_threads; // BUNDLE_NUM_THREADS, or unset
    bool one_core;           // the run may use only the first core it has
};

const thread_case thread_cases[] = {
    {"two threads", "2", false},
    {"more threads than cores", "64", false},
    {"one per core", nullptr, false},
    {"one per core, on one core", nullptr, true},
    {"sixteen threads, on one core", "16", true},
};

void set_threads(const thread_case &tc)
{
    if (tc.num_threads != nullptr)
        setenv("BUNDLE_NUM_THREADS", tc.num_threads, 1);
    else
        unsetenv("BUNDLE_NUM_THREADS");
    if (tc.one_core) {
        cpu_set_t cores;
        CPU_ZERO(&cores);
        if (sched_getaffinity(0, sizeof cores, &cores) == 0)
            for (int c = 0; c < CPU_SETSIZE; c++)
                if (CPU_ISSET(c, &cores)) {
                    CPU_ZERO(&cores);
                    CPU_SET(c, &cores);
                    sched_setaffinity(0, sizeof cores, &cores);
                    break;
                }
    }
}

// The encoder's blocks on many threads at once, each thread's slots taken
// and given back while the others parse: the stream of one thread.
TEST(EncoderThreads, GiveTheStreamOfOneThread)
{
    const bytes text = word_text_bytes((size_t{3} << 20) + 77, 32);
    const size_t block_sizes[] = {lz77_block_size, 4096};
    for (const size_t block_size : block_sizes) {
        SCOPED_TRACE("blocks of " + std::to_string(block_size));
        auto encode = [&](unsigned threads) {
            bytes stream;
            const result<bool> kept = compress_lz77(
                text.data(), text.size(), text.size(),
                [&](const u8 *p, size_t k) { stream.insert(stream.end(), p, p + k); },
                lz77_options{.threads = threads, .block_size = block_size});
            EXPECT_TRUE(kept && *kept);
            return stream;
        };
        const bytes one = encode(1);
        for (const unsigned threads : {2U, 5U, 16U, 40U}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_TRUE(encode(threads) == one);
        }
    }
}

TEST(WrapThreads, PackTheSameBytesOnAnyNumberOfThreads)
{
    sandbox sb;
    sb.write("in/header.imet", container::default_header());
    // Over the 4 MiB that are read ahead: 21 of the encoder's blocks.
    sb.write("in/big.txt", word_text_bytes((size_t{5} << 20) + 123, 31));
    std::vector<std::string> paths = {"big.txt"};
    for (int d = 0; d < 3; d++) {
        const std::string dir = "d" + std::to_string(d);
        paths.push_back(dir + "/");
        for (int f = 0; f < 30; f++) {
            const std::string name = dir + "/f" + std::to_string(f) + ".bin";
            const u32 seed = u32(100 * d + f);
            sb.write("in/" + name, f % 3 == 0 ? noise_bytes(700 + size_t(f) * 37, seed)
                                              : text_bytes(2000 + size_t(f) * 500, seed));
            paths.push_back(name);
        }
    }
    std::sort(paths.begin(), paths.end());

    run_options one;
    one.in_child = [] { setenv("BUNDLE_NUM_THREADS", "1", 1); };
    const run_result reference = sb.run_wrap({"in", "one.bin"}, one);
    ASSERT_EQ(reference.status, 0) << reference.err;
    const bytes expected = sb.read("one.bin");
    const packed_container got = read_packed(expected);
    EXPECT_EQ(got.faults, std::vector<std::string>{});
    EXPECT_EQ(got.paths, paths);

    for (const thread_case &tc : thread_cases) {
        SCOPED_TRACE(tc.label);
        run_options opts;
        opts.in_child = [&tc] { set_threads(tc); };
        const run_result r = sb.run_wrap({"in", "many.bin"}, opts);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(sb.read("many.bin") == expected);
    }
}

} // namespace
