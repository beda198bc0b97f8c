// libFuzzer target: any bytes, LZ77-encoded and decoded again, come back as
// they were, in a stream no longer than all literals, the same for any
// thread count, and the limit holds at the stream's exact length.
//
// The first two bytes choose the blocks and threads, so that small inputs
// cross block ends (blocks of 1000 bytes and more: each block first fills its
// window, 4096 bytes, so tiny ones would slow the fuzzer down for nothing);
// the rest is the data.
#include <bundle/lz77.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace bundle;

namespace {

std::vector<u8> encode(const u8 *data, size_t n, size_t limit, const lz77_options &options, bool &kept)
{
    std::vector<u8> stream;
    const result<bool> done = compress_lz77(
        data, n, limit, [&](const u8 *p, size_t k) { stream.insert(stream.end(), p, p + k); }, options);
    if (!done)
        std::abort(); // a few hundred KiB never runs memory out
    kept = *done;
    return stream;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *input, size_t size)
{
    if (size < 2)
        return 0;
    lz77_options options;
    options.threads = 1 + (input[0] & 3U);
    if ((input[0] & 0x80U) != 0)
        options.block_size = 1000 + size_t(input[1]) * 32;
    const u8 *data = input + 2;
    const size_t n = size - 2;

    bool kept = false;
    const std::vector<u8> stream = encode(data, n, size_t(-1), options, kept);
    if (!kept || stream.size() > (9 * n + 7) / 8)
        std::abort();
    const result<std::vector<u8>> out = decompress_lz77(stream.data(), stream.size());
    if (!out)
        std::abort();
    if (out->size() != n || (n != 0 && std::memcmp(out->data(), data, n) != 0))
        std::abort();

    lz77_options one = options;
    one.threads = 1;
    if (encode(data, n, size_t(-1), one, kept) != stream)
        std::abort();
    encode(data, n, stream.size(), options, kept);
    if (kept)
        std::abort();
    if (encode(data, n, stream.size() + 1, options, kept) != stream || !kept)
        std::abort();
    return 0;
}
