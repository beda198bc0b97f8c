// The LZ77 encoder measured by itself: its time on one kind of input, the
// stream's size against the tests' greedy encoder, and the same data written
// to a file so that gzip can be timed on it beside this.
//
//   encode-speed <MiB> [text|noise|numbers|records|letters2|letters4|runs|binary]
//                [<threads>] [<file to write the data to>]
//
// numbers: lines of 16 zero-padded decimal digits counting up, as printf
// '%016d\n' writes them; records: a fixed 17-byte prefix and a counting byte.
// Both once made the match finder walk its trees deep. runs: runs of one byte
// of random lengths; binary: stretches of noise between copies from up to
// 4000 bytes back.
#include "container.h"
#include <bundle/lz77.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Binary-like data: stretches of noise of 8 to 199 bytes, each followed by
// a copy of 20 to 80 bytes from up to 4000 bytes back, as packed images and
// meshes repeat their headers and tiles.
bytes binary_like(size_t n)
{
    const bytes noise = noise_bytes(n, 55);
    bytes out;
    out.reserve(n + 256);
    for (size_t k = 0; out.size() < n; k++) {
        const size_t run = 8 + noise[k % n] % 192;
        out.insert(out.end(), noise.begin() + std::ptrdiff_t(out.size()),
                   noise.begin() + std::ptrdiff_t(std::min(n, out.size() + run)));
        const size_t back = 100 + (noise[(k + 1) % n] << 4 | noise[(k + 2) % n] >> 4) % 3900;
        if (out.size() > back) {
            const size_t len = 20 + noise[(k + 3) % n] % 61;
            for (size_t j = 0; j < len; j++)
                out.push_back(out[out.size() - back]);
        }
    }
    out.resize(n);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: encode-speed <MiB> [text|noise|numbers|records|letters2|letters4|runs|binary] "
                     "[<threads>] [<file>]\n");
        return 2;
    }
    const size_t n = size_t(std::strtoull(argv[1], nullptr, 10)) << 20;
    const std::string kind = argc > 2 ? argv[2] : "text";
    lz77_options options;
    if (argc > 3)
        options.threads = unsigned(std::strtoul(argv[3], nullptr, 10));
    bytes data;
    if (kind == "text")
        data = word_text_bytes(n, 42);
    else if (kind == "noise")
        data = noise_bytes(n, 42);
    else if (kind == "numbers")
        data = numbered_lines(n);
    else if (kind == "records")
        data = prefixed_records(n);
    else if (kind == "runs")
        data = runs(n, 44);
    else if (kind == "binary")
        data = binary_like(n);
    else if (kind == "letters2" || kind == "letters4")
        data = letters(n, kind == "letters2" ? 2 : 4, 42);
    else {
        std::fprintf(stderr, "encode-speed: no input kind %s\n", kind.c_str());
        return 2;
    }
    if (argc > 4) {
        std::FILE *f = std::fopen(argv[4], "wb");
        if (f == nullptr || std::fwrite(data.data(), 1, n, f) != n || std::fclose(f) != 0) {
            std::perror(argv[4]);
            return 1;
        }
    }

    // The encoder's own memory shows as the growth of the peak while it runs.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    size_t stream = 0;
    const auto start = std::chrono::steady_clock::now();
    // The limit a member's payload gives: the stored bytes, less the tag and the word.
    const result<bool> done = compress_lz77(
        data.data(), n, n > 8 ? n - 8 : 0, [&](const u8 *, size_t k) { stream += k; }, options);
    if (!done) {
        std::fprintf(stderr, "%s\n", done.fault().message.c_str());
        return 1;
    }
    const bool kept = *done;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s, %zu bytes: %.3f s, %.1f MB/s, %s", kind.c_str(), n, seconds, double(n) / seconds / 1e6,
                kept ? "kept" : "given up");
    if (kept)
        std::printf(", stream %zu bytes (%.2f %%)", stream, 100.0 * double(stream) / double(n));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf(", peak memory %.1f MiB more\n", double(after.ru_maxrss - before.ru_maxrss) / 1024);
    if (kept && n <= size_t{256} << 20) {
        const size_t greedy = lz77_encode(data).size();
        std::printf("greedy stream %zu bytes: the parse is %.2f %% shorter\n", greedy,
                    100.0 * (1.0 - double(stream) / double(greedy)));
    }
    return 0;
}
