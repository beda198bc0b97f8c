// What the LZ77 encoder's parser (lz77_encode.cpp) and its weigher
// (lz77_weigh.cpp) share.
#ifndef BUNDLE_LIB_LZ77_ENCODE_H
#define BUNDLE_LIB_LZ77_ENCODE_H

#include "threads.h"

#include <bundle/lz77.h>

#include <cstddef>
#include <functional>
#include <vector>

namespace bundle::detail {

// A literal's and a reference's price in bits: a stream of L literals and R
// references is (9 L + 17 R) / 8 bytes, rounded up.
constexpr size_t lz77_bits_literal = 9;
constexpr size_t lz77_bits_reference = 17;

// Positions are stored relative to the start of the block's fill, plus this,
// so that 0 is never a position in reach: it marks an empty tree or link.
constexpr u32 position_bias = lz77_reach + 1;

// The next three bytes into 2^bits heads.
inline u32 lz77_hash3(const u8 *p, unsigned bits)
{
    return (u32(p[0]) << 16 | u32(p[1]) << 8 | p[2]) * 2654435761U >> (32 - bits);
}

// compress_lz77, with memory that runs out thrown as std::bad_alloc: for the
// library's own callers, which meet it where they keep the rest of their
// memory faults.
bool lz77_compress(const u8 *data, size_t n, size_t limit, const lz77_put &put, const lz77_options &options);

// Takes now, on the calling thread, the memory that compressing n bytes here
// with these options takes and keeps, as one thread would at its largest
// file: threads that then take memory beside it cannot leave the caller
// without. It is kept after every compression that fits it, until
// lz77_let_go_of_room. Throws std::bad_alloc where it cannot be had.
void lz77_keep_room_for(size_t n, const lz77_options &options);
void lz77_let_go_of_room();
// From now on this thread's compressions on one thread take their memory
// (tables, buffer, parser) only while the margin could be had beside it,
// and throw std::bad_alloc where it could not: for a thread that works
// ahead of another, which then does the work itself.
void lz77_take_memory_beside_margin();
// The weighing's part of it, taken and kept by the weigher alone; and
// whether this thread has it already.
void lz77_keep_weighing_room_for(size_t n);
bool lz77_has_weighing_room_for(size_t n);

// True when the stream of data cannot come out shorter than limit bytes,
// weighed on up to threads threads (each running thread_start first, if
// given), or when stop (asked on the calling thread) said so; false says
// only that it may.
bool lz77_hopeless(const u8 *data, size_t n, size_t limit, unsigned threads, void (*thread_start)(),
                   const std::function<bool()> &stop);

} // namespace bundle::detail

#endif
