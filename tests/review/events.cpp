// events FILE THREADS [FAIL_AT]: every event and sink call read_container
// makes for the container FILE, one per line (a write's bytes as a count and
// a running checksum), and its result; the source fails with EIO once
// FAIL_AT bytes are read. Two thread counts must print the same.
#include <bundle/reader.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace bundle;

// Loads the whole container named on the command line into memory and runs read_container over it
// with a logger that takes both the reader's events and each member's bytes. The source hands out
// those bytes in order and can be made to fail at a chosen offset. Each callback prints its line
// as it is called, so the output keeps the order of the calls, and the final error message closes
// it.
struct failing_source final : source {
    std::vector<u8> data;
    size_t at = 0, fail_at = SIZE_MAX;
    result<size_t> read(u8 *dst, size_t n) override
    {
        // The test is on the bytes asked for, before any are copied: with fail_at 100 and at 96, a
        // read of 4 succeeds but a read of 8 fails and delivers nothing.
        if (at + n > fail_at) {
            error e = fault(error_kind::read, "Cannot read x: %s", std::strerror(EIO));
            return e;
        }
        const size_t k = std::min(n, data.size() - at);
        std::memcpy(dst, data.data() + at, k);
        at += k;
        return k;
    }
};

struct logger final : reader_events, member_sink {
    unsigned long sum = 0, bytes = 0;
    error header(const u8 *) override { std::printf("header\n"); return {}; }
    error archive(u32 n) override { std::printf("archive %u\n", n); return {}; }
    error enter_dir(std::string_view, std::string_view path, int depth) override
    {
        std::printf("enter %.*s %d\n", int(path.size()), path.data(), depth);
        return {};
    }
    error leave_dir(int depth) override { std::printf("leave %d\n", depth); return {}; }
    member_sink *member(const member_info &m) override
    {
        std::printf("member %.*s %u\n", int(m.path.size()), m.path.data(), m.size);
        // The logger is its own sink, so sum and bytes serve one member at a time and begin must
        // reset them.
        return this;
    }
    void listed(const member_info &m) override { std::printf("listed %u %d\n", m.size, int(m.compressed)); }
    void begin(const member_info &m) override
    {
        sum = bytes = 0;
        std::printf("begin %d %d\n", int(m.read_whole), int(m.compressed));
    }
    void write(const u8 *p, size_t n) override
    {
        // The sum depends on byte order but not on how the bytes are split into writes: 1 then 2
        // gives 33, 2 then 1 gives 63.
        for (size_t k = 0; k < n; k++)
            sum = sum * 31 + p[k];
        bytes += n;
        std::printf("write %zu\n", n);
    }
    error commit(const member_info &, u64 expanded) override
    {
        std::printf("commit %llu %lu %lu\n", (unsigned long long)expanded, bytes, sum);
        return {};
    }
    void abort() override { std::printf("abort %lu\n", bytes); }
};

int main(int argc, char **argv)
{
    failing_source src;
    FILE *f = std::fopen(argv[1], "rb");
    // c is an int so that a 0xFF byte stays distinct from EOF.
    for (int c; (c = std::fgetc(f)) != EOF;)
        src.data.push_back(u8(c));
    std::fclose(f);
    if (argc > 3)
        src.fail_at = std::strtoull(argv[3], nullptr, 10);
    logger log;
    read_options o;
    o.threads = unsigned(std::atoi(argv[2]));
    const error err = read_container(src, log, o);
    std::printf("result %s\n", err.message.c_str());
}
