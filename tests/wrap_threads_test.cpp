// The packer's threads change nothing but the time: on any number of them,
// set by BUNDLE_NUM_THREADS or by the cores the run may use, wrap-bundle
// packs the bytes it packs on one. A file too large to be read ahead is
// parsed in blocks on the encoder's threads; the small ones are read,
// compressed and hashed on the threads ahead. Built apart and labelled
// "threads", so that the thread sanitizer's build runs these too.
#include "container.h"
#include "packed.h"
#include "param_names.h"
#include "sandbox.h"
#include <bundle/archive.h>
#include <bundle/edit.h>
#include <bundle/lz77.h>
#include <bundle/pack.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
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
    // A stream that outgrows the output's stage; and a file read in parts,
    // on threads, that the encoder gives up on, stored.
    sb.write("in/huge.txt", word_text_bytes((size_t{12} << 20) + 45, 32));
    sb.write("in/noise.bin", noise_bytes((size_t{33} << 20) + 7, 33));
    std::vector<std::string> paths = {"big.txt", "huge.txt", "noise.bin"};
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

// What the encoder's threads run first under --like: the edit's encoder is
// given the thread_start that wrap-bundle gives the packer, so that its
// threads leave the stop signals to the caller's.
std::atomic<int> encoder_threads_started{0};
void count_encoder_thread() { encoder_threads_started++; }

TEST(EncoderThreads, RunTheEditsThreadStartOnEachOfThem)
{
    container c;
    c.root.push_back(file("big.txt", word_text_bytes(size_t{3} << 20, 5), true));
    const bytes original = c.build();
    memory_random_source src(original.data(), original.size());
    edit e;
    ASSERT_FALSE(e.open(src));
    ASSERT_FALSE(e.replace("big.txt", word_text_bytes(size_t{3} << 20, 6)));
    e.encode_with({.threads = 4, .thread_start = count_encoder_thread});
    memory_sink sink;
    encoder_threads_started = 0;
    const error written = e.write(sink);
    ASSERT_FALSE(written) << written.message;
    // Its weighing's threads and its parse's: four at least.
    EXPECT_GE(encoder_threads_started.load(), 4);
}

// Under an address-space limit, what the threads cannot have leaves their
// work to fewer threads, down to the caller's: each limit where one thread
// packs, in small steps across the least that it needs, packs the same
// bytes on many. The limits are large enough for several threads (a
// quarter of the limit at 4 MiB a thread). Before the parse's memory was
// taken first, more threads ran out where one did not.
struct memory_case {
    const char *label;
    std::function<void(sandbox &)> make; // in/, and like.bin for --like
    bool like;
};
void PrintTo(const memory_case &mc, std::ostream *os) { *os << mc.label; }

bool packs_within(sandbox &sb, const memory_case &mc, const char *threads, rlim_t kib, const std::string &out)
{
    run_options limited;
    limited.in_child = [threads, kib] {
        setenv("BUNDLE_NUM_THREADS", threads, 1);
        const rlimit limit{kib << 10, kib << 10};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(124);
    };
    std::vector<std::string> args = {"in", out};
    if (mc.like)
        args.insert(args.begin(), {"--like", "like.bin"});
    const run_result r = sb.run_wrap(args, limited);
    // Under --like, memory that runs out reading the original is its fault.
    const bool out_of_memory =
        r.err == "Out of memory\n" || (mc.like && r.err == "like.bin: Out of memory\n");
    EXPECT_TRUE(r.status == 0 || out_of_memory) << threads << " threads: " << r.err;
    return r.status == 0;
}

// A text parsed in blocks; --like of an original whose large file changed,
// so that it is compressed again (its payload once grew in memory while the
// encoder's threads held theirs); many small files read ahead and a large
// one after them (the threads ahead took the memory of the calling thread's
// next file, the weighing's tables and the stream's buffer).
std::vector<memory_case> memory_cases()
{
    return {
        {"a text parsed in blocks",
         [](sandbox &sb) {
             sb.write("in/header.imet", container::default_header());
             sb.write("in/big.txt", word_text_bytes(size_t{24} << 20, 7));
         },
         false},
        {"like an original whose large file changed",
         [](sandbox &sb) {
             container c;
             c.root.push_back(file("big.txt", word_text_bytes(size_t{12} << 20, 7), true));
             sb.write("like.bin", c.build());
             sb.write("in/header.imet", container::default_header());
             sb.write("in/big.txt", word_text_bytes(size_t{12} << 20, 8));
         },
         true},
        {"many small files then a large one",
         [](sandbox &sb) {
             sb.write("in/header.imet", container::default_header());
             for (int d = 0; d < 4; d++)
                 for (int f = 0; f < 250; f++)
                     sb.write("in/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt",
                              text_bytes(3000 + size_t(f) * 40, u32(1000 * d + f)));
             sb.write("in/z.txt", word_text_bytes(size_t{12} << 20, 7));
         },
         false},
    };
}

class WrapThreadMemory : public ::testing::TestWithParam<memory_case> {};

TEST_P(WrapThreadMemory, AtEveryLimitAcrossWhatOneThreadNeedsAsOneThreadPacksIt)
{
    if (tool_is_sanitized || tool_is_emulated() || TOOL_UNDER_TSAN != 0)
        GTEST_SKIP() << "the sanitizers and the emulator take the address space for their own";
    const memory_case &mc = GetParam();
    sandbox sb;
    mc.make(sb);
    // The least one thread packs within, to a MiB.
    rlim_t low = 16 << 10;
    rlim_t high = 512 << 10;
    ASSERT_TRUE(packs_within(sb, mc, "1", high, "one.bin"));
    ASSERT_FALSE(packs_within(sb, mc, "1", low, "one.bin"));
    while (high - low > 1024) {
        const rlim_t mid = (low + high) / 2;
        (packs_within(sb, mc, "1", mid, "one.bin") ? high : low) = mid;
    }
    for (rlim_t kib = high - 2048; kib <= high + (8 << 10); kib += 1024) {
        SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
        if (!packs_within(sb, mc, "1", kib, "one.bin"))
            continue;
        const bytes one = sb.read("one.bin");
        for (const char *threads : {"2", "3", "8", "64"}) {
            SCOPED_TRACE(std::string(threads) + " threads");
            if (packs_within(sb, mc, threads, kib, "many.bin"))
                EXPECT_TRUE(sb.read("many.bin") == one);
            else
                ADD_FAILURE() << "one thread packs within the limit, more do not";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, WrapThreadMemory, ::testing::ValuesIn(memory_cases()),
                         row_label<WrapThreadMemory::ParamType>);

} // namespace
