#include <bundle/lz77.h>

#include <bit>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace bundle {
namespace {

constexpr size_t lz77_group_out = lz77_group_tokens * lz77_max_length;
// The fast path copies whole 16-byte blocks: a token may write up to 32 bytes
// (bytes past its length are overwritten by the tokens after it or lie past
// the end of the output), and a literal reads 16 bytes of input.
constexpr size_t lz77_wide = 16;
constexpr size_t lz77_room = lz77_group_out + 2 * lz77_wide;

void copy_wide(u8 *dst, const u8 *src) { std::memcpy(dst, src, lz77_wide); }

// One group, with at least lz77_room bytes of output room and 2 * lz77_wide
// bytes of input after the flag, so no token checks a bound. Literal or
// reference, every token is the same straight-line copy from a chosen source,
// so the decoder does not branch on the flag bits, which prose makes random.
// Once 4096 bytes are out no reference can reach before the start, so from
// there on the group is decoded without that check.
template <bool checked> bool lz77_fast_group(u8 bitmask, const u8 *&in_ptr, u8 *&out, const u8 *base)
{
    if (bitmask == 0) {
        std::memcpy(out, in_ptr, lz77_group_tokens);
        in_ptr += lz77_group_tokens;
        out += lz77_group_tokens;
        return true;
    }
    const u8 *in = in_ptr;
    u8 *o = out;
#pragma GCC unroll 8
    for (int k = int(lz77_group_tokens) - 1; k >= 0; k--) {
        const size_t is_ref = (bitmask >> k) & 1U;
        const size_t mask = 0 - is_ref;
        // A literal has no distance and a length of 1.
        const size_t b0 = in[0];
        const size_t back = lz77_reference_distance(b0, in[1]) & mask;
        const size_t length = 1 + ((lz77_reference_length(b0) - 1) & mask);
        if (checked && back > size_t(o - base))
            return false;
        // A literal's back of 0 wraps to SIZE_MAX here, so it never takes the loop.
        if (back - 1 < lz77_wide - 1) {
            // A reference closer than one block overlaps the bytes it makes:
            // each byte must exist before it is copied again.
            const u8 *src = o - back;
            for (size_t j = 0; j < length; j++)
                o[j] = src[j];
        } else {
            const u8 *src = is_ref ? o - back : in;
            copy_wide(o, src);
            if (length > lz77_wide)
                copy_wide(o + lz77_wide, src + lz77_wide);
        }
        in += 1 + is_ref;
        o += length;
    }
    in_ptr = in;
    out = o;
    return true;
}

// A group with the input it needs, every token checking that input, for the
// groups the fast path cannot take. A group cut short by in_end stops where
// its input does.
bool lz77_exact_group(u8 bitmask, const u8 *&in_ptr, const u8 *in_end, u8 *&out, const u8 *base)
{
    const u8 *in = in_ptr;
    u8 *o = out;
    for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
        if ((bitmask & bit) == 0) {
            if (in == in_end)
                break;
            *o++ = *in++;
            continue;
        }
        // A reference cut short by the end of input: keep what was produced.
        if (size_t(in_end - in) < lz77_reference_size) {
            in = in_end;
            break;
        }
        const size_t rep_length = lz77_reference_length(in[0]);
        const size_t distance = lz77_reference_distance(in[0], in[1]);
        in += lz77_reference_size;
        if (distance > size_t(o - base))
            return false;
        const u8 *src = o - distance;
        if (distance >= rep_length) {
            std::memcpy(o, src, rep_length);
        } else {
            // Overlapping: each byte must exist before it is copied again.
            for (size_t k = 0; k < rep_length; k++)
                o[k] = src[k];
        }
        o += rep_length;
    }
    in_ptr = in;
    out = o;
    return true;
}

// The flag byte and one byte per literal, two per reference.
size_t lz77_group_size(u8 bitmask)
{
    return 1 + lz77_group_tokens + (lz77_reference_size - 1) * size_t(std::popcount(bitmask));
}

// Output leaves the window in pieces of this size: small enough to stay in
// the cache between the decoder and the write.
constexpr size_t lz77_out_piece = size_t{256} << 10;
constexpr size_t lz77_window_size = lz77_reach + lz77_out_piece + lz77_room;

error bad_reference() { return fault(error_kind::format, "Inconsistency in LZ77 encoding"); }

error out_of_memory() { return {error_kind::memory, "Out of memory"}; }

} // namespace

// Hands out what the window holds beyond the history and keeps the last 4096
// bytes. Slides only between groups and only once 4096 bytes are out, so
// while fewer are out the window holds the whole output from its start; from
// then on no reference can reach before the window.
bool lz77_decoder::slide(const lz77_output &out)
{
    if (!out(window_ + put_, pos_ - put_))
        return false;
    std::memmove(window_, window_ + pos_ - lz77_reach, lz77_reach);
    pos_ = lz77_reach;
    put_ = lz77_reach;
    return true;
}

// The group a piece ended inside, once its bytes are all in the carry, or
// cut short at the end of the stream.
error lz77_decoder::carried_group(const lz77_output &out)
{
    if (pos_ > lz77_window_size - lz77_room && !slide(out))
        return out_of_memory();
    const u8 *c = carry_ + 1;
    u8 *o = window_ + pos_;
    if (!lz77_exact_group(carry_[0], c, carry_ + carry_len_, o, window_))
        return bad_reference();
    pos_ = size_t(o - window_);
    carry_len_ = 0;
    return {};
}

lz77_decoder::~lz77_decoder() { std::free(window_); }

error lz77_decoder::start()
{
    // A decoder used before keeps its window: one stream after another costs
    // no allocation and no fresh pages.
    if (window_ == nullptr)
        window_ = static_cast<u8 *>(std::malloc(lz77_window_size));
    pos_ = 0;
    put_ = 0;
    carry_len_ = 0;
    return window_ != nullptr ? error{} : out_of_memory();
}

error lz77_decoder::piece(const u8 *data, size_t n, const lz77_output &out)
{
    const u8 *in_ptr = data;
    const u8 *const data_end = data + n;
    // Room for a whole group is made once per group.
    const size_t room_until = lz77_window_size - lz77_room;
    if (carry_len_ > 0) {
        const size_t need = lz77_group_size(carry_[0]);
        const size_t take = std::min(need - carry_len_, n);
        std::memcpy(carry_ + carry_len_, in_ptr, take);
        carry_len_ += take;
        in_ptr += take;
        if (carry_len_ < need)
            return {};
        if (error err = carried_group(out))
            return err;
    }
    u8 *out_ptr = window_ + pos_;
    u8 *const out_limit = window_ + room_until;
    while (in_ptr < data_end) {
        if (out_ptr > out_limit) {
            pos_ = size_t(out_ptr - window_);
            if (!slide(out))
                return out_of_memory();
            out_ptr = window_ + pos_;
        }
        const u8 bitmask = *in_ptr;
        if (size_t(data_end - in_ptr) > 2 * lz77_wide) {
            in_ptr++;
            const bool good = out_ptr - window_ >= std::ptrdiff_t(lz77_reach)
                                  ? lz77_fast_group<false>(bitmask, in_ptr, out_ptr, window_)
                                  : lz77_fast_group<true>(bitmask, in_ptr, out_ptr, window_);
            if (!good)
                return bad_reference();
            continue;
        }
        // Near the piece's end: a whole group takes the exact path, and one
        // the piece ends inside waits for the rest of its bytes.
        const size_t need = lz77_group_size(bitmask);
        if (size_t(data_end - in_ptr) < need) {
            carry_len_ = size_t(data_end - in_ptr);
            std::memcpy(carry_, in_ptr, carry_len_);
            break;
        }
        in_ptr++;
        if (!lz77_exact_group(bitmask, in_ptr, data_end, out_ptr, window_))
            return bad_reference();
    }
    pos_ = size_t(out_ptr - window_);
    return {};
}

error lz77_decoder::end(const lz77_output &out)
{
    if (carry_len_ > 0)
        if (error err = carried_group(out))
            return err;
    if (!out(window_ + put_, pos_ - put_))
        return out_of_memory();
    put_ = pos_;
    return {};
}

result<std::vector<u8>> decompress_lz77(const u8 *data, size_t n)
{
    std::vector<u8> bytes;
    const lz77_output append = [&](const u8 *p, size_t k) {
        try {
            // The first room is as large as the input; it doubles as it fills.
            if (bytes.capacity() - bytes.size() < k)
                bytes.reserve(std::max({bytes.size() + k, 2 * bytes.capacity(), n}));
            bytes.insert(bytes.end(), p, p + k);
        } catch (const std::bad_alloc &) {
            return false;
        } catch (const std::length_error &) {
            return false;
        }
        return true;
    };
    lz77_decoder d;
    if (error err = d.start())
        return err;
    if (error err = d.piece(data, n, append))
        return err;
    if (error err = d.end(append))
        return err;
    return bytes;
}

} // namespace bundle
