// The limits wrap-bundle packs under: the last name a 16-bit offset reaches,
// the open-file limit, and memory that runs out or an address space that is
// capped.
#include "packed.h"
#include "sandbox.h"
#include "wrap_helpers.h"

#ifndef _WIN32
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The other side of the names refusal (NameBeyondSixteenBitOffsets, in
// wrap_refusal_test.cpp): a name at the last offset is packed. (Fifteen
// levels, the other side of the nesting refusal, are in every round-trip
// tree.)
TEST(WrapLimits, NameAtOffset65535IsKept)
{
    sandbox sb;
    sb.write("in/header.imet", container::default_header());
    many_names(sb, 257);
    const run_result r = sb.run_wrap({"in", "c.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes c = sb.read("c.bin");
    EXPECT_EQ(read_packed(c).faults, std::vector<std::string>{});
    // The last node's name offset, just before the string table.
    const size_t nodes_at = 1536 + 32;
    const size_t last = nodes_at + size_t{12} * 257;
    EXPECT_EQ(be16(c.data() + last + 2), 65535);
    EXPECT_EQ(be32(c.data() + nodes_at + 8), 258U);
    ASSERT_EQ(sb.run({"c.bin", "out"}).status, 0);
    EXPECT_EQ(snapshot(sb.work() / "out"), snapshot(sb.work() / "in"));
}

// The files ahead of the packing are read from directories of their own: a
// run of empty directories after a small file, then directories each with a
// file of its own, must keep within the open-file limit most systems set.
TEST(WrapLimits, ManyDirectoriesKeepWithinTheUsualDescriptorLimit)
{
    sandbox sb;
    sb.write("in/header.imet", container::default_header());
    sb.write("in/a", to_bytes("first\n"));
    for (int k = 0; k < 1100; k++) {
        char name[16];
        std::snprintf(name, sizeof name, "d%04d", k);
        fs::create_directories(sb.work() / "in" / name);
    }
    for (int k = 0; k < 700; k++) {
        char name[16];
        std::snprintf(name, sizeof name, "p%03d", k);
        sb.write(std::string("in/") + name + "/f", to_bytes(name));
        fs::create_directories(sb.work() / "in" / name / "e");
    }
    run_options opts;
#ifndef _WIN32
    opts.in_child = [] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
        setrlimit(RLIMIT_NOFILE, &limit);
    };
#endif
    const run_result r = sb.run_wrap({"in", "c.bin"}, opts);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(sb.run({"c.bin", "out"}).status, 0);
    EXPECT_EQ(snapshot(sb.work() / "out"), snapshot(sb.work() / "in"));
}

// Under a low open-file limit the threads ahead take only the descriptors
// the placing thread leaves over: a tree that it alone can walk and pack
// always packs, on one core or many, at the first try and every one after.
TEST(WrapLimits, DeepTreesPackUnderALowDescriptorLimit)
{
    SKIP_ON_WINDOWS("Windows has no limit on open files for a process to set");
#ifndef _WIN32
    if (tool_is_emulated())
        GTEST_SKIP() << "the emulator's own descriptors count against the limit";
    struct deep_case {
        const char *label;
        int chains, levels;
        rlim_t limit;
    };
    const deep_case cases[] = {
        {"one chain of 15 holding a file", 1, 15, 24},
        {"20 chains of 14 each holding a file", 20, 14, 40},
    };
    for (const auto &tc : cases) {
        sandbox sb;
        sb.write("in/header.imet", container::default_header());
        for (int c = 0; c < tc.chains; c++) {
            std::string p = "in/c" + std::to_string(c); // the first level of each
            for (int k = 2; k <= tc.levels; k++)
                p += "/d" + std::to_string(k);
            sb.write(p + "/f", text_bytes(100 + size_t(c), u32(c)));
        }
        for (const bool one_core : {false, true}) {
            for (int attempt = 0; attempt < 5; attempt++) {
                SCOPED_TRACE(std::string(tc.label) + (one_core ? ", on one core" : "") + ", run " +
                             std::to_string(attempt));
                run_options opts;
                opts.in_child = [&tc, one_core] {
                    // Only the three streams, as a shell under this limit gives.
                    close_range(3, ~0U, 0);
                    const rlimit limit{tc.limit, tc.limit};
                    setrlimit(RLIMIT_NOFILE, &limit);
                    if (one_core) {
                        cpu_set_t cpus;
                        CPU_ZERO(&cpus);
                        CPU_SET(sched_getcpu(), &cpus);
                        sched_setaffinity(0, sizeof cpus, &cpus);
                    }
                };
                const run_result r = sb.run_wrap({"in", "c.bin"}, opts);
                ASSERT_EQ(r.status, 0) << r.err;
                ASSERT_EQ(sb.run({"c.bin", "out"}).status, 0);
                EXPECT_EQ(snapshot(sb.work() / "out"), snapshot(sb.work() / "in"));
                fs::remove_all(sb.work() / "out");
            }
        }
    }
#endif
}

// Memory that runs out, at any of many moments: for the file read whole, the
// encoder's threads and their memory, or the threads ahead. Whatever the
// limit, the run packs the tree or ends in its one line, and leaves no new
// file; which limits are which depends on the host, so every one is allowed
// both outcomes.
TEST(WrapLimits, MemoryThatRunsOutEndsInItsFaultAndLeavesNoFile)
{
    SKIP_ON_WINDOWS("Windows has no limit on the address space for a process to set");
#ifndef _WIN32
    // The sanitizers' and the emulator's own mappings would count against it.
    if (tool_is_sanitized || tool_is_emulated())
        GTEST_SKIP() << "an address-space limit here limits more than the tool";
    sandbox sb;
    sb.write("in/header.imet", container::default_header());
    sb.write("in/big.txt", word_text_bytes(size_t{8} << 20, 21));
    sb.write("in/small.txt", text_bytes(3000, 22));
    const bytes older = to_bytes("older\n");
    for (rlim_t mib = 20; mib <= 400; mib += 20) {
        SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
        sb.write("dest/out.bin", older);
        run_options opts;
        opts.in_child = [mib] {
            const rlimit limit{mib << 20, mib << 20};
            setrlimit(RLIMIT_AS, &limit);
        };
        const run_result r = sb.run_wrap({"in", "dest/out.bin"}, opts);
        ASSERT_EQ(paths_of(snapshot(sb.work() / "dest")), std::vector<std::string>{"out.bin"});
        if (r.status == 0) {
            EXPECT_EQ(r.err, "");
            const packed_container got = read_packed(sb.read("dest/out.bin"));
            EXPECT_EQ(got.faults, std::vector<std::string>{});
            EXPECT_EQ(got.paths, (std::vector<std::string>{"big.txt", "small.txt"}));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "Out of memory\n");
            EXPECT_EQ(sb.read("dest/out.bin"), older);
        }
    }
#endif
}

// Under an address-space limit the C library cannot make a heap for each
// thread, and a thread without one would map and unmap memory of its own
// for every allocation: 200 times slower on many small files. The pages the
// run is given, which count those mappings, show it without a clock.
TEST(WrapLimits, AnAddressSpaceLimitCostsNoMappingPerFile)
{
    SKIP_ON_WINDOWS("Windows has no limit on the address space for a process to set");
#ifndef _WIN32
    if (tool_is_sanitized || tool_is_emulated())
        GTEST_SKIP() << "an address-space limit here limits more than the tool";
    sandbox sb;
    sb.write("in/header.imet", container::default_header());
    for (int k = 0; k < 2000; k++)
        sb.write("in/d" + std::to_string(k % 20) + "/f" + std::to_string(k),
                 noise_bytes(500 + size_t(k) % 1000, u32(k)));
    const run_result free_run = sb.run_wrap({"in", "free.bin"});
    ASSERT_EQ(free_run.status, 0) << free_run.err;
    run_options opts;
    opts.in_child = [] {
        const rlimit limit{rlim_t{200} << 20, rlim_t{200} << 20};
        setrlimit(RLIMIT_AS, &limit);
    };
    const run_result limited = sb.run_wrap({"in", "limited.bin"}, opts);
    ASSERT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(sb.read("limited.bin"), sb.read("free.bin"));
    EXPECT_LT(limited.minor_faults, 3 * free_run.minor_faults)
        << "without the limit the run was given " << free_run.minor_faults << " pages";
#endif
}

} // namespace
