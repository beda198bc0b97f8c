// The LZ77 stream of a compressed payload: the decoder and the encoder.
#ifndef BUNDLE_LZ77_H
#define BUNDLE_LZ77_H

#include <bundle/error.h>
#include <bundle/export.h>
#include <bundle/format.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace bundle {

// The token layout, named here once. A group is a flag byte and up to
// lz77_group_tokens tokens, most significant flag bit first: a 0 bit is one
// literal byte, a 1 bit a two-byte back-reference. A reference's first byte
// holds the length less lz77_min_length in its high lz77_length_bits, and the
// high bits of the distance less one below them; its second byte holds the
// distance's low eight bits. So a reference is 3 to 18 bytes long and reaches
// 1 to 4096 bytes back into the output.
constexpr unsigned lz77_group_tokens = 8;
constexpr unsigned lz77_length_bits = 4;
constexpr unsigned lz77_distance_bits = 12;
constexpr size_t lz77_reference_size = 2;
constexpr size_t lz77_min_length = 3;
constexpr size_t lz77_max_length = lz77_min_length + (size_t{1} << lz77_length_bits) - 1;
constexpr size_t lz77_reach = size_t{1} << lz77_distance_bits;
static_assert(lz77_length_bits + lz77_distance_bits == 8 * lz77_reference_size);

// A reference's two bytes, and back from them.
constexpr u16 lz77_reference(size_t length, size_t distance)
{
    return u16((length - lz77_min_length) << lz77_distance_bits | (distance - 1));
}
// Given the reference's first byte, and its second, widened.
constexpr size_t lz77_reference_length(size_t first)
{
    return (first >> (8 - lz77_length_bits)) + lz77_min_length;
}
constexpr size_t lz77_reference_distance(size_t first, size_t second)
{
    return ((first & ((size_t{1} << (lz77_distance_bits - 8)) - 1)) << 8 | second) + 1;
}
static_assert(lz77_max_length == 18 && lz77_reach == 4096);
static_assert(lz77_reference_length(0xF0) == 18 && lz77_reference_distance(0x0F, 0xFF) == 4096);
static_assert(lz77_reference(18, 4096) == 0xFFFF && lz77_reference(3, 1) == 0);

// Expands a whole stream. A group cut short by the end of the input ends
// the stream; what it produced is kept. Reads nothing beyond data + n. The
// fault of a stream that refers back before its output's start is
// "Inconsistency in LZ77 encoding"; memory that runs out, "Out of memory".
BUNDLE_API result<std::vector<u8>> decompress_lz77(const u8 *data, size_t n);

// Receives the output in order, in pieces; returns false when it cannot take
// them, which ends decoding with "Out of memory".
using lz77_output = std::function<bool(const u8 *, size_t)>;

// Expands a stream that arrives in pieces of any size, with the results
// decompress_lz77 gives for the whole. Only the last 4096 bytes of output are
// kept for the references to reach, so its memory is the same whatever the
// stream's size. Start, feed every piece in order, then end; after a fault,
// feed no more. A decoder may be started again for the next stream, and
// keeps its memory from one to the next.
class BUNDLE_API lz77_decoder {
  public:
    lz77_decoder() = default;
    ~lz77_decoder();
    lz77_decoder(const lz77_decoder &) = delete;
    lz77_decoder &operator=(const lz77_decoder &) = delete;

    error start();
    error piece(const u8 *data, size_t n, const lz77_output &out);
    // A group cut short by the end of the stream ends it, keeping what it produced.
    error end(const lz77_output &out);

  private:
    bool slide(const lz77_output &out);
    error carried_group(const lz77_output &out);

    u8 *window_ = nullptr; // the output's tail, then room for more
    size_t pos_ = 0;       // where the next byte goes
    size_t put_ = 0;       // window_[0, put_) has been handed out or is history
    u8 carry_[1 + lz77_group_tokens * lz77_reference_size] = {}; // a group that the piece ended inside
    size_t carry_len_ = 0;
};

// Receives the stream in order, in pieces.
using lz77_put = std::function<void(const u8 *, size_t)>;

// Compresses data[0, n) into the stream that follows the tag and the word
// after it. True once the whole stream is put; false, having stopped early,
// as soon as the stream cannot come out shorter than limit bytes (what was
// put by then is to be dropped); or "Out of memory".
BUNDLE_API result<bool> compress_lz77(const u8 *data, size_t n, size_t limit, const lz77_put &put);

// The encoder's blocks, parsed one per thread where threads can be had: each
// thread's working memory is about 11 bytes per byte of block, 2.9 MiB, and
// the threads of one call take at most lz77_threads_memory between them, so
// 21 threads at most for blocks of lz77_block_size. Built without threads
// (BUNDLE_THREADS 0, as for a browser), the caller's thread parses every
// block, to the same stream.
constexpr size_t lz77_block_size = size_t{256} << 10;
constexpr size_t lz77_threads_memory = size_t{64} << 20;
// The threads a call takes when its caller names no number: the environment's
// BUNDLE_NUM_THREADS where it is a positive number, otherwise one per core;
// 1 in a build without threads. The packer's threads ahead and the encoder's
// both count from it.
BUNDLE_API unsigned default_threads();
// Before it is parsed, data is weighed whole: data whose stream surely cannot
// come out shorter than limit is given up on at once (see lz77_encode.cpp).

// For tests and measurements. The stream depends on the block size, never on
// the number of threads (0: default_threads()), which lz77_threads_memory and
// the memory that can be had may make fewer.
struct lz77_options {
    unsigned threads = 0;
    size_t block_size = lz77_block_size;
    // If given, runs first on each of the encoder's threads (to block the
    // signals that the caller's thread takes, say).
    void (*thread_start)() = nullptr;
    // If given, asked on the caller's thread between blocks, and while the
    // data is weighed every 64 Ki positions: true gives up at once, as a
    // limit that cannot be met does (false, what was put to be dropped), so
    // that a caller stopping a long call (Ctrl-C) waits no longer than one
    // block's parse for a file of any size.
    std::function<bool()> stop = {};
};
BUNDLE_API result<bool> compress_lz77(const u8 *data, size_t n, size_t limit, const lz77_put &put,
                                      const lz77_options &options);

} // namespace bundle

#endif
