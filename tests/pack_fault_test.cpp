// The packer against callers that fail: whichever call of the sink or of the
// input faults first, that fault is what pack returns, with the threads
// ahead stopped and nothing left waiting; and pack_size_most holds for what
// a successful run writes, however badly its files compress.
#include "container.h"

#include <bundle/archive.h>
#include <bundle/pack.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace {

// Small files for the threads ahead, text that compresses, noise that does
// not, noise behind the LZ77 tag (compressed whatever it costs), and one
// file large enough to go to the sink straight from where it lies.
std::map<std::string, bytes> hostile_tree()
{
    std::map<std::string, bytes> files;
    for (u32 i = 0; i < 24; i++)
        files["small/f" + std::to_string(i)] = text_bytes(100 + 37 * i, i);
    files["text.txt"] = text_bytes(300000, 5);
    files["noise.bin"] = noise_bytes(70000, 6);
    bytes tagged = noise_bytes(90000, 7);
    wbe32(tagged.data(), lz77_tag);
    files["tagged.bin"] = tagged;
    files["deep/a/b/large.bin"] = noise_bytes(size_t{3} << 20, 8);
    files["empty"] = {};
    return files;
}

// Counts every call of sink and input; the one numbered fail_at faults.
struct failing_io final : container_sink, pack_input {
    const std::map<std::string, bytes> &files;
    long fail_at;
    std::atomic<long> calls{0};
    bytes out;
    explicit failing_io(const std::map<std::string, bytes> &f, long at) : files(f), fail_at(at) {}

    bool fails() { return ++calls == fail_at; }
    static error injected() { return {error_kind::write, "injected"}; }

    error write_at(u64 offset, const u8 *p, size_t n, bool /*lasting*/) override
    {
        if (fails())
            return injected();
        if (out.size() < offset + n)
            out.resize(size_t(offset + n));
        std::copy_n(p, n, out.begin() + std::ptrdiff_t(offset));
        return {};
    }
    error truncate(u64 size) override
    {
        if (fails())
            return injected();
        out.resize(size_t(size));
        return {};
    }
    error sync() override { return fails() ? injected() : error{}; }
    error enter_dir(const pack_plan & /*plan*/, u32 /*index*/) override
    {
        return fails() ? injected() : error{};
    }
    error leave_dir(const pack_plan & /*plan*/, u32 /*index*/) override
    {
        return fails() ? injected() : error{};
    }
    error load(const pack_plan &plan, u32 index, u8 *dst, size_t n, bool /*ahead*/, bool & /*later*/) override
    {
        if (fails())
            return injected();
        const bytes &b = files.at(plan.display_path(index));
        std::copy_n(b.begin(), std::min(n, b.size()), dst);
        return {};
    }
};

TEST(PackFaults, EveryFaultOfTheSinkOrTheInputReachesTheCaller)
{
    const std::map<std::string, bytes> files = hostile_tree();
    pack_plan plan;
    for (const auto &[path, b] : files)
        ASSERT_FALSE(plan.add_file(path, b.size()));
    ASSERT_FALSE(plan.finish());
    const bytes header = container::default_header();

    for (const bool store : {false, true}) {
        for (const unsigned threads : {0U, 4U}) {
            SCOPED_TRACE(std::string(store ? "store, " : "") + std::to_string(threads) + " threads ahead");
            pack_options options;
            options.store = store;
            options.threads_ahead = threads;
            // A run that never fails counts the calls there are to fail.
            failing_io clean(files, -1);
            ASSERT_FALSE(pack(plan, header.data(), clean, clean, options));
            EXPECT_LE(clean.out.size(), pack_size_most(plan));
            memory_random_source src(clean.out.data(), clean.out.size());
            archive a;
            ASSERT_FALSE(a.open(src));
            ASSERT_FALSE(a.check());
            for (const auto &[path, b] : files) {
                bytes got;
                ASSERT_FALSE(a.read(*a.find(path), got)) << path;
                EXPECT_EQ(got, b) << path;
            }
            ASSERT_GT(clean.calls.load(), 10);
            for (long k = 1; k <= clean.calls.load(); k++) {
                failing_io io(files, k);
                const error err = pack(plan, header.data(), io, io, options);
                EXPECT_EQ(err.message, "injected") << "call " << k;
            }
        }
    }
}

// The caller's stop is asked only on its own thread, between the pieces of
// the work on a file in turn; whichever ask returns a fault, that fault is
// what pack returns, and a stop that never says so changes no byte.
TEST(PackFaults, EveryStopOfTheCallerReachesIt)
{
    std::map<std::string, bytes> files = hostile_tree();
    files["large.txt"] = text_bytes(size_t{2} << 20, 9); // blocks parsed in turn
    pack_plan plan;
    for (const auto &[path, b] : files)
        ASSERT_FALSE(plan.add_file(path, b.size()));
    ASSERT_FALSE(plan.finish());
    const bytes header = container::default_header();
    const std::thread::id caller = std::this_thread::get_id();

    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "store" : "compress");
        // One thread for all, so that the asks come in the same order each run.
        pack_options options;
        options.store = store;
        options.encoder_threads = 1;
        failing_io plain(files, -1);
        ASSERT_FALSE(pack(plan, header.data(), plain, plain, options));
        long asks = 0;
        bool elsewhere = false;
        options.stop = [&] {
            asks++;
            elsewhere = elsewhere || std::this_thread::get_id() != caller;
            return error{};
        };
        failing_io asked(files, -1);
        ASSERT_FALSE(pack(plan, header.data(), asked, asked, options));
        EXPECT_EQ(asked.out, plain.out);
        EXPECT_FALSE(elsewhere);
        ASSERT_GT(asks, 2);
        for (long k = 1; k <= asks; k++) {
            long n = 0;
            options.stop = [&] { return ++n == k ? error{error_kind::usage, "stopped"} : error{}; };
            failing_io io(files, -1);
            EXPECT_EQ(pack(plan, header.data(), io, io, options).message, "stopped") << "ask " << k;
        }
        // With threads, ahead and in the encoder, it is asked before every
        // file, however soon the threads ahead have it ready (where they
        // always had, it was never asked), and the first ask stops it too.
        options.threads_ahead = 4;
        options.encoder_threads = 4;
        long asked_ahead = 0;
        options.stop = [&] {
            asked_ahead++;
            return error{};
        };
        failing_io ahead(files, -1);
        ASSERT_FALSE(pack(plan, header.data(), ahead, ahead, options));
        EXPECT_EQ(ahead.out, plain.out);
        EXPECT_GE(asked_ahead, long(files.size()));
        options.stop = [] { return error{error_kind::usage, "stopped"}; };
        failing_io io(files, -1);
        EXPECT_EQ(pack(plan, header.data(), io, io, options).message, "stopped");
    }
}

} // namespace
