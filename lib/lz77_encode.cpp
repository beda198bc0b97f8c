#include "lz77_encode.h"

#include "threads.h"
#include <bundle/threads.h>

#include <bundle/lz77.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// The parse is optimal: of all the streams that decode to the data, it makes
// one of the shortest. A stream of T tokens holding B bytes is
// B + ceil(T / 8) = ceil((8 B + T) / 8) bytes long, so pricing a literal at 9
// bits and a reference at 17 and taking the cheapest parse gives the shortest
// stream in bytes, the last flag byte's rounding included (ceil is monotone).
//
// The cheapest parse is a shortest path over the positions: from position i a
// literal steps to i + 1 and a reference of length l to i + l, for l from 3 to
// L(i), the longest match at i within the window, capped at 18. Every prefix
// of a match, 3 bytes or more, is a match at the same distance, so the longest
// match stands for all the shorter ones and one distance serves every length.
// The path is found backwards, cost[i] = min(9 + cost[i + 1],
// 17 + min cost[i + 3 .. i + L(i)]), then followed forwards.
//
// The longest matches are exact but where a walk is cut (below). The window's
// positions sit in binary search trees, one per hash of the next three bytes,
// ordered by the 18 bytes that follow each position. Finding a position's match
// inserts it: the walk from the root passes both neighbours of the new string
// in that order, and one of them shares the longest prefix with it. The new
// position becomes the root and the old tree is split beneath it, so every node
// is newer than the nodes below it and a node that has left the window cuts off
// its whole subtree. A node equal to the new string in all 18 bytes is replaced
// by it: the new one is nearer for every later position.
//
// A walk stops after walk_most (16) nodes, or after walk_idle_most (12) that
// did not lengthen its match, and the tree below the last node met is
// dropped, as the nodes that leave the window are. Strings inserted in order,
// as counting lines or records are, make a tree a chain that a new string
// below its end walks whole: uncut, numbered lines ('%016d\n') walked 105
// nodes a position and took 14 times word text's time, records of a fixed
// 17-byte prefix and a counting byte 85 nodes and 12 times. The cap of 16 in
// all bounds the work of any position: where measured a step cost about
// 4.3 ns wherever it went and word text about 26 ns a position, walking 2
// nodes, so a position that walks all 16 costs about 3.3 times as much. The
// cap of 12 after the last longer match shortens the chains' walks (records
// take 1.8 times word text rather than 2.2) and costs only two letters, 0.03 %
// more. Steps are cheap because they branch on the data only where a whole
// word of eight bytes matches, which is rare or steady: eight bytes are
// compared at a time, their order taken from the word read as a number, and
// the next node, the best match and the sides' shared lengths chosen by
// masks. Branching on each byte, random text of two letters, whose every
// comparison is a guess, took 6 times word text's time at some 9 ns a step.
//
// What the cut loses, against the uncut walk on 4 MiB: nothing on word text,
// records, binary-like data (noise between copies from up to 4000 bytes
// back) or zeros; 0.0018 % on numbered lines, 0.005 % on random text of four
// letters, 0.16 % on runs of one byte of random lengths, and 0.76 % on random
// text of two letters, whose trees are deep by nature (eight trees share the
// window), and 1.6 % on 8 MiB of two letters one of which comes a quarter of
// the time. On one thread numbered lines take 1.5 times word text's time,
// records 1.8, four letters 1.9, two letters 2.7, and two letters one of
// which comes a quarter of the time 2.9, the most seen.
//
// The data is parsed in blocks, each by itself: a block's trees are first
// filled with the 4096 bytes before it, so its matches are those of one pass
// over the whole, but its path ends at its end and no reference crosses it.
// That costs a byte or two per block and lets blocks be parsed on several
// threads; the stream depends on the block size, never on the thread count.
//
// Giving up on data whose stream surely cannot meet its limit, before any
// parse, is the weigher's (lz77_weigh.cpp).

namespace bundle {

using namespace detail;

namespace {

constexpr unsigned hash_bits = 14;
// A power of two above the window, so that a position's slot is not the slot
// of one still in reach (4096 back is in reach).
constexpr u32 tree_slots = 8192;
// The most nodes one walk meets, and the most it meets after the last that
// lengthened its match (see the top).
constexpr size_t walk_most = 16;
constexpr size_t walk_idle_most = 12;
u32 hash3(const u8 *p) { return lz77_hash3(p, hash_bits); }

// One thread's working memory for a block.
struct block_parser {
    std::vector<u32> head = std::vector<u32>(size_t{1} << hash_bits);
    std::vector<u32> tree = std::vector<u32>(2 * size_t{tree_slots}); // smaller, larger child of each slot
    std::vector<u8> length; // longest usable match at each position, then the step taken there
    std::vector<u16> distance;
    std::vector<u32> cost; // bits from each position to the block's end
    std::vector<u8> tail;  // the data's last bytes and their window, then zeros
};

// Bytes read past the 18 a position is ordered by: a step compares eight at
// a time from wherever the shared prefix ends, which may be byte 17.
constexpr size_t read_past = 7;
// The copy of the data's last bytes: their window, the positions with fewer
// than 18 bytes after them, and the zeros read past the end.
constexpr size_t tail_most = lz77_reach + 2 * (lz77_max_length + read_past);

// Kept by each thread, as the weighing's tables are (see kept_tables), up
// to blocks of this many positions.
constexpr size_t kept_positions_most = size_t{64} << 10;

block_parser &kept_parser()
{
    thread_local block_parser bp;
    return bp;
}

// A whole group's tokens are copied as this many bytes, whatever their
// number, so the tokens' bytes and the pieces they are copied into have
// that many to spare.
constexpr size_t group_copy = lz77_group_tokens * lz77_reference_size;

// A block's tokens: their bytes in order, and one flag bit per token.
struct block_tokens {
    std::vector<u8> bytes;
    std::vector<u8> flags;
    size_t count = 0;
};

// The tokens of the blocks this thread parses itself, kept as its parser is.
block_tokens &kept_tokens()
{
    thread_local block_tokens t;
    return t;
}

// Set on a thread that keeps its room (lz77_keep_room_for) until it lets go.
bool &room_kept()
{
    thread_local bool kept = false;
    return kept;
}

// Set on a thread that takes the encoder's memory only beside the margin.
bool &beside_margin()
{
    thread_local bool beside = false;
    return beside;
}

// On such a thread, take() now, while the margin could be had beside it,
// unless it has what take() takes already (has); elsewhere nothing, and the
// work takes its memory as it goes.
template <class Has, class Take> void take_beside_margin(Has has, Take take)
{
    if (!beside_margin() || has())
        return;
    const margin room;
    if (!room)
        throw std::bad_alloc();
    take();
}

// The parser and tokens kept for blocks larger than kept_positions_most are
// given back, but by a thread that keeps its room: threads beside it may
// have taken what it gave back by its next file.
void let_go_of_large()
{
    if (room_kept())
        return;
    block_parser &bp = kept_parser();
    if (bp.cost.capacity() > kept_positions_most) {
        bp = block_parser{};
        kept_tokens() = block_tokens{};
    }
}

// Whether this thread's kept parser and tokens have room for blocks of m
// positions (keep_room_for's).
bool has_room_for(size_t m)
{
    const block_parser &bp = kept_parser();
    const block_tokens &out = kept_tokens();
    return bp.cost.capacity() >= m + 1 && bp.distance.capacity() >= m && bp.length.capacity() >= m &&
           bp.tail.capacity() >= tail_most && out.bytes.capacity() >= 2 * m + group_copy &&
           out.flags.capacity() >= (m + 7) / 8;
}

// The stream writer's buffer (see stream_writer), kept by each thread as its
// parser is: taken with the rest of one thread's memory, it is never what a
// caller meets without memory once threads have taken theirs beside it.
std::vector<u8> &kept_stream()
{
    thread_local std::vector<u8> buf;
    return buf;
}

constexpr size_t stream_piece_size = size_t{64} << 10;
// A piece is handed out at the first group that starts past the piece size;
// a whole group's tokens are copied at once, group_copy bytes.
constexpr size_t stream_buf_size =
    stream_piece_size + 1 + lz77_group_tokens * lz77_reference_size + group_copy;

// Room in this thread's kept parser, tokens and stream buffer for blocks of
// m positions.
void keep_room_for(size_t m)
{
    kept_stream().reserve(stream_buf_size);
    block_parser &bp = kept_parser();
    bp.length.reserve(m);
    bp.distance.reserve(m);
    bp.cost.reserve(m + 1);
    bp.tail.reserve(tail_most);
    block_tokens &out = kept_tokens();
    out.bytes.reserve(2 * m + group_copy);
    out.flags.reserve((m + 7) / 8);
}

// A thread's parser and the two slots its blocks wait in (see lz77_compress),
// with room for blocks of block positions: once it is taken, parsing them
// takes no more memory.
struct thread_memory {
    block_parser parser;
    block_tokens slots[2];

    explicit thread_memory(size_t block)
    {
        parser.length.reserve(block);
        parser.distance.reserve(block);
        parser.cost.reserve(block + 1);
        parser.tail.reserve(tail_most);
        for (block_tokens &t : slots) {
            t.bytes.reserve(2 * block + group_copy);
            t.flags.reserve((block + 7) / 8);
        }
    }
};

// What thread_memory takes for blocks of block positions.
constexpr size_t thread_memory_size(size_t block)
{
    return sizeof(u32) * ((size_t{1} << hash_bits) + 2 * size_t{tree_slots}) + tail_most +
           block * (sizeof(u8) + sizeof(u16) + sizeof(u32)) + 2 * (2 * block + (block + 7) / 8);
}

// The first of eight bytes, as they lay in memory, where two words differ,
// given their exclusive or (never 0): the same on either byte order.
size_t first_difference(u64 x)
{
    if constexpr (std::endian::native == std::endian::big)
        return size_t(std::countl_zero(x)) / 8;
    else
        return size_t(std::countr_zero(x)) / 8;
}

// Eight bytes as a number that orders as they do, first byte first. The
// compilers make one byte-swapping instruction of the loop.
u64 in_order(u64 word)
{
    if constexpr (std::endian::native == std::endian::big)
        return word;
    u64 swapped = 0;
    for (int k = 0; k < 8; k++, word >>= 8)
        swapped = swapped << 8 | (word & 0xFF);
    return swapped;
}

// The longest match of at most lz77_max_length bytes for cur, at rel (which
// has that many bytes after it, and read_past more that may be read but do
// not count), among the nodes its walk meets, and cur's insertion into its
// tree. Returns the length, 0 to 18, and sets distance when the length is
// above 0.
size_t find_and_insert(block_parser &bp, const u8 *cur, u32 rel, u32 &distance)
{
    u32 &root = bp.head[hash3(cur)];
    u32 candidate = root;
    root = rel;
    u32 *const tree = bp.tree.data();
    // Where the next node larger (0) or smaller (1) than cur hangs, and how
    // many bytes the nodes on that side share with cur. Every node still to
    // be met shares the lesser of the two.
    u32 *const own = tree + 2 * size_t{rel & (tree_slots - 1)};
    u32 *link[2] = {own + 1, own};
    size_t shared_larger = 0;
    size_t shared_smaller = 0;
    size_t best = 0;
    u32 best_delta = 0;
    size_t idle = 0;
    for (size_t steps = 0;; steps++, idle++) {
        const u32 delta = rel - candidate;
        // The nodes below are older than the last one met, so a walk cut
        // short drops only the farthest ones, as leaving the window does.
        if (delta > lz77_reach || steps == walk_most || idle == walk_idle_most) {
            *link[0] = 0;
            *link[1] = 0;
            break;
        }
        // Both children are read before the comparison, so that the next
        // node is only picked between them.
        u32 *const pair = tree + 2 * size_t{candidate & (tree_slots - 1)};
        const u32 child_smaller = pair[0];
        const u32 child_larger = pair[1];
        const u8 *const old = cur - delta;
        size_t len = std::min(shared_smaller, shared_larger);
        u64 x = 0;
        u64 y = 0;
        size_t k = 0;
        for (;; len += 8) {
            std::memcpy(&x, old + len, 8);
            std::memcpy(&y, cur + len, 8);
            if (x != y) {
                k = first_difference(x ^ y);
                break;
            }
            if (len + 8 >= lz77_max_length) {
                k = 8;
                break;
            }
        }
        len = std::min(len + k, lz77_max_length);
        if (len == lz77_max_length) {
            *link[1] = child_smaller;
            *link[0] = child_larger;
            best = len;
            best_delta = delta;
            break;
        }
        // From here on every choice is made by masks, not branches: in data
        // of few letters each one is a guess, and a wrong guess cost more
        // than the rest of the step.
        const size_t longer = 0 - size_t{len > best};
        idle &= ~longer;
        best_delta = u32((delta & longer) | (best_delta & ~longer));
        best = (len & longer) | (best & ~longer);
        // A node smaller than cur joins cur's smaller side, and the walk goes
        // on along its larger side, between it and cur; a larger node alike.
        const size_t side = in_order(x) < in_order(y) ? 1 : 0;
        const size_t on_smaller = 0 - side;
        *link[side] = candidate;
        link[side] = pair + side;
        candidate = u32((child_larger & on_smaller) | (child_smaller & ~on_smaller));
        shared_smaller = (len & on_smaller) | (shared_smaller & ~on_smaller);
        shared_larger = (shared_larger & on_smaller) | (len & ~on_smaller);
    }
    if (best > 0)
        distance = best_delta;
    return best;
}

// The cheapest parse of data[start, end) as tokens. The bytes before start
// are the window, never parsed here.
void parse_block(block_parser &bp, const u8 *data, size_t n, size_t start, size_t end, block_tokens &out)
{
    const size_t m = end - start;
    bp.length.resize(m);
    bp.distance.resize(m);
    bp.cost.resize(m + 1);
    std::fill(bp.head.begin(), bp.head.end(), 0);
    const size_t fill = start - std::min(start, lz77_reach);
    // The last positions have fewer than 18 bytes after them: they and their
    // window are read from a copy that goes on in zeros. Its bytes past the
    // end order the tree consistently, and the lengths found are cut at the
    // end, so a match of the data is found whole and none made up.
    const size_t tail = n - std::min(n, lz77_max_length - 1 + read_past);
    const size_t copied = tail - std::min(tail, lz77_reach);
    if (end > tail) {
        bp.tail.assign(data + copied, data + n);
        bp.tail.resize(bp.tail.size() + lz77_max_length + read_past);
    }
    auto at = [&](size_t p) { return p < tail ? data + p : bp.tail.data() + (p - copied); };
    auto rel = [&](size_t p) { return u32(p - fill + position_bias); };
    u32 unused = 0;
    for (size_t p = fill; p < start; p++)
        find_and_insert(bp, at(p), rel(p), unused);
    for (size_t p = start; p < end; p++) {
        u32 d = 0;
        const size_t len = std::min({find_and_insert(bp, at(p), rel(p), d), end - p, n - p});
        bp.length[p - start] = u8(len >= lz77_min_length ? len : 0);
        bp.distance[p - start] = u16(d);
    }

    // The path backwards; each position's length becomes the step it takes,
    // the longest of the cheapest.
    u32 *const cost = bp.cost.data();
    u8 *const step = bp.length.data();
    cost[m] = 0;
    for (size_t i = m; i-- > 0;) {
        u32 c = cost[i + 1] + lz77_bits_literal;
        size_t take = 1;
        for (size_t l = lz77_min_length; l <= step[i]; l++) {
            const u32 via = cost[i + l] + lz77_bits_reference;
            if (via <= c) {
                c = via;
                take = l;
            }
        }
        cost[i] = c;
        step[i] = u8(take);
    }

    // At most two bytes a position; written through a pointer, with each
    // flag byte gathered in a register, as a push per token cost a fifth of
    // the block's time.
    if (out.bytes.size() < 2 * m + group_copy)
        out.bytes.resize(2 * m + group_copy);
    out.flags.resize((m + 7) / 8);
    u8 *put = out.bytes.data();
    u8 *flag = out.flags.data();
    unsigned bits = 0;
    size_t count = 0;
    for (size_t i = 0; i < m;) {
        const size_t take = step[i];
        bits <<= 1;
        if (take == 1) {
            *put++ = data[start + i];
        } else {
            const u16 ref = lz77_reference(take, bp.distance[i]);
            bits |= 1;
            put[0] = u8(ref >> 8);
            put[1] = u8(ref);
            put += 2;
        }
        if (++count % 8 == 0) {
            *flag++ = u8(bits);
            bits = 0;
        }
        i += take;
    }
    if (count % 8 != 0)
        *flag = u8(bits << (8 - count % 8));
    out.count = count;
}

// Joins the blocks' tokens into groups and hands the stream out in pieces,
// each ending between groups, so a flag byte is never put before its tokens.
// A block's tokens seldom begin a group, so its flags are taken eight at a
// time from wherever the group in hand leaves off, and each whole group's
// tokens copied at once.
class stream_writer {
    // The references among a group's tokens, by its flag byte: std::popcount
    // is a call into the runtime where the target has no instruction for it.
    static constexpr auto group_refs = [] {
        std::array<u8, 256> refs{};
        for (size_t f = 0; f < refs.size(); f++)
            refs[f] = u8(std::popcount(f));
        return refs;
    }();

  public:
    // n: the data's size, whose stream is at most n + n / 8 bytes, rounded up.
    stream_writer(size_t n, size_t limit, const lz77_put &put) : limit_(limit), put_(put), buf_(kept_stream())
    {
        buf_.resize(std::max(buf_.size(), std::min(stream_buf_size, n + (n + 7) / 8 + 1 + group_copy)));
    }

    // False once the stream has reached limit bytes.
    bool append(const block_tokens &b)
    {
        const u8 *in = b.bytes.data();
        const u8 *const flags = b.flags.data();
        size_t t = 0;
        for (; t < b.count && tokens_ != 0; t++)
            in = one_token(in, (flags[t / 8] >> (7 - t % 8) & 1U) != 0);
        for (; b.count - t >= lz77_group_tokens; t += lz77_group_tokens) {
            start_group();
            const unsigned shift = t % 8;
            const u8 group =
                shift == 0 ? flags[t / 8] : u8(flags[t / 8] << shift | flags[t / 8 + 1] >> (8 - shift));
            const size_t size = lz77_group_tokens + group_refs[group];
            buf_[used_ - 1] = group;
            std::memcpy(buf_.data() + used_, in, group_copy);
            used_ += size;
            in += size;
        }
        for (; t < b.count; t++)
            in = one_token(in, (flags[t / 8] >> (7 - t % 8) & 1U) != 0);
        return written_ + used_ < limit_;
    }

    void finish()
    {
        if (used_ > 0)
            put_(buf_.data(), used_);
        used_ = 0;
    }

  private:
    static constexpr size_t piece_size = stream_piece_size;

    // A new group's flag byte, 0 until its tokens are known.
    void start_group()
    {
        if (used_ >= piece_size) {
            put_(buf_.data(), used_);
            written_ += used_;
            used_ = 0;
        }
        flag_at_ = used_;
        buf_[used_++] = 0;
    }

    const u8 *one_token(const u8 *in, bool is_ref)
    {
        if (tokens_ == 0)
            start_group();
        buf_[used_++] = *in++;
        if (is_ref) {
            buf_[flag_at_] = u8(buf_[flag_at_] | 0x80U >> tokens_);
            buf_[used_++] = *in++;
        }
        tokens_ = (tokens_ + 1) % lz77_group_tokens;
        return in;
    }

    size_t limit_;
    const lz77_put &put_;
    std::vector<u8> &buf_;
    size_t used_ = 0;
    size_t written_ = 0;
    size_t flag_at_ = 0;
    unsigned tokens_ = 0;
};

} // namespace

unsigned default_threads()
{
#if BUNDLE_THREADS
    // A user's own number, where it is one: 1 runs everything on the
    // caller's thread, as a build without threads does.
    // Digits and nothing else: " -1" or "2k" is no number of threads.
    if (const char *set = std::getenv("BUNDLE_NUM_THREADS"); set != nullptr) {
        const std::string_view digits(set);
        unsigned n = 0;
        const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        const bool all_digits =
            !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (all_digits && end == digits.data() + digits.size() && n >= 1)
            return n;
        if (all_digits && fault == std::errc::result_out_of_range)
            return std::numeric_limits<unsigned>::max();
    }
    return std::max(std::thread::hardware_concurrency(), 1U);
#else
    return 1;
#endif
}

void detail::lz77_keep_room_for(size_t n, const lz77_options &options)
{
    keep_room_for(std::min(n, std::clamp<size_t>(options.block_size, 1, size_t{256} << 20)));
    lz77_keep_weighing_room_for(n);
    room_kept() = true;
}

void detail::lz77_take_memory_beside_margin() { beside_margin() = true; }

void detail::lz77_let_go_of_room()
{
    room_kept() = false;
    let_go_of_large();
}

result<bool> compress_lz77(const u8 *data, size_t n, size_t limit, const lz77_put &put)
{
    return compress_lz77(data, n, limit, put, lz77_options{});
}

result<bool> compress_lz77(const u8 *data, size_t n, size_t limit, const lz77_put &put,
                           const lz77_options &options)
{
    try {
        return lz77_compress(data, n, limit, put, options);
    } catch (const std::bad_alloc &) {
        return error{error_kind::memory, "Out of memory"};
    }
}

bool detail::lz77_compress(const u8 *data, size_t n, size_t limit, const lz77_put &put,
                           const lz77_options &options)
{
#if BUNDLE_THREADS
    unsigned threads = options.threads != 0 ? options.threads : default_threads();
#else
    unsigned threads = 1;
#endif
    if (limit == 0)
        return false;
    // Positions within a block, and their costs in bits, fit 32 bits.
    const size_t block = std::clamp<size_t>(options.block_size, 1, size_t{256} << 20);
    const size_t blocks = (n + block - 1) / block;
    // One thread a block at most, and no more than lz77_threads_memory holds.
    threads = unsigned(std::min(
        {size_t{threads}, blocks, std::max<size_t>(1, lz77_threads_memory / thread_memory_size(block))}));
    // Where threads are to parse, this one's memory for the blocks comes
    // first, as one thread takes it: what the weighing's and the parse's
    // threads cannot have beside it then leaves their work to this thread,
    // never the run without memory.
    if (threads > 1)
        keep_room_for(std::min(block, n));
    else
        take_beside_margin(
            [n] { return lz77_has_weighing_room_for(n) && kept_stream().capacity() >= stream_buf_size; },
            [n] {
                lz77_keep_weighing_room_for(n);
                kept_stream().reserve(stream_buf_size);
            });
    if (lz77_hopeless(data, n, limit, threads, options.thread_start, options.stop))
        return false;
    stream_writer w(n, limit, put);
    // A stop gives up as a limit met does: nothing more is put.
    auto stopped = [&] { return options.stop && options.stop(); };

    auto parse_here = [&] {
        take_beside_margin([&] { return has_room_for(std::min(block, n)); },
                           [&] { keep_room_for(std::min(block, n)); });
        block_parser &bp = kept_parser();
        block_tokens &out = kept_tokens();
        bool room = true;
        for (size_t b = 0; b < blocks && room; b++) {
            if (b > 0 && stopped()) {
                room = false;
                break;
            }
            parse_block(bp, data, n, b * block, std::min(n, (b + 1) * block), out);
            room = w.append(out);
        }
        let_go_of_large();
        if (room)
            w.finish();
        return room;
    };
    if (threads <= 1)
        return parse_here();
#if BUNDLE_THREADS
    // Each thread takes the next block not yet taken and parses it into
    // the block's slot, one of two for each thread's memory, used in turn
    // by the blocks in order: so the threads parse up to twice their number
    // of blocks ahead of the writer, which takes the blocks in order. A
    // thread that falls behind (a core shared with the writer, say) holds
    // up only the block it has, not every block of its turn: with each
    // thread given every n-th block, the others waited for it at each of
    // its blocks, and P3 kept 5 of 15 cores busy. Each thread's memory is
    // taken here, before any starts, so that a thread never runs out of
    // it: memory that runs out here only means fewer threads.
    std::vector<std::unique_ptr<thread_memory>> memory;
    std::vector<u8> full; // each slot's tokens wait to be written
    // The thread that took a block waits alone for its slot to be written:
    // all of them woken for every block took a tenth of the writer's time.
    std::vector<std::condition_variable> wake;
    try {
        full.resize(2 * size_t{threads});
        wake = std::vector<std::condition_variable>(2 * size_t{threads});
        memory.reserve(threads);
        while (memory.size() < threads) {
            const margin room;
            if (!room)
                break;
            memory.push_back(std::make_unique<thread_memory>(block));
        }
    } catch (const std::bad_alloc &) {
    }
    threads = unsigned(memory.size());
    if (threads <= 1) {
        memory.clear();
        return parse_here();
    }
    const size_t slots = 2 * size_t{threads};
    auto slot_of = [&](size_t b) -> block_tokens & { return memory[b % slots / 2]->slots[b % 2]; };
    std::mutex m;
    std::condition_variable written; // the writer's: a slot is full, or a thread failed
    std::condition_variable begun;   // the threads': all that could be had are started
    bool stop = false;
    bool go = false;
    bool failed = false; // a thread ran out of memory
    size_t taken = 0;    // the blocks taken by the threads
    size_t appended = 0; // the blocks written, whose slots are free again
    auto work = [&](size_t k) {
        try {
            std::unique_lock lock(m);
            begun.wait(lock, [&] { return go || stop; });
            block_parser &bp = memory[k]->parser;
            for (;;) {
                const size_t b = taken;
                if (stop || b >= blocks)
                    return;
                taken++;
                // The slot's last block, slots before, is written.
                wake[b % slots].wait(lock, [&] { return stop || b < appended + slots; });
                if (stop)
                    return;
                lock.unlock();
                parse_block(bp, data, n, b * block, std::min(n, (b + 1) * block), slot_of(b));
                lock.lock();
                full[b % slots] = 1;
                // Woken once the lock is free, the writer need not wait for it.
                lock.unlock();
                written.notify_one();
                lock.lock();
            }
        } catch (const std::bad_alloc &) {
            {
                const std::lock_guard lock(m);
                failed = true;
                stop = true;
            }
            written.notify_one();
        }
    };
    thread_group pool(options.thread_start);
    // However this ends, even by an exception from put, the threads are told
    // to stop before they are joined, so none waits for a slot forever.
    struct stopper {
        std::mutex &m;
        std::vector<std::condition_variable> &wake;
        std::condition_variable &begun;
        bool &stop;
        ~stopper()
        {
            {
                const std::lock_guard lock(m);
                stop = true;
            }
            begun.notify_all();
            for (std::condition_variable &c : wake)
                c.notify_one();
        }
    } const stop_at_exit{m, wake, begun, stop};
    // Fewer threads give the same stream, and none leaves it to this one.
    size_t started = 0;
    if (const margin room; room)
        started = pool.start(threads, work);
    {
        const std::lock_guard lock(m);
        go = true;
    }
    begun.notify_all();
    if (started == 0) {
        memory.clear();
        return parse_here();
    }
    bool room = true;
    for (size_t b = 0; b < blocks && room; b++) {
        // The threads are told to stop as they leave, by stop_at_exit.
        if (b > 0 && stopped()) {
            room = false;
            break;
        }
        u8 &is_full = full[b % slots];
        {
            std::unique_lock lock(m);
            written.wait(lock, [&] { return is_full != 0 || failed; });
            if (failed)
                throw std::bad_alloc();
        }
        room = w.append(slot_of(b));
        {
            const std::lock_guard lock(m);
            is_full = 0;
            appended = b + 1;
            stop = !room;
        }
        if (stop)
            for (std::condition_variable &c : wake)
                c.notify_one();
        else
            wake[b % slots].notify_one();
    }
    let_go_of_large();
    if (room)
        w.finish();
    return room;
#else
    return parse_here();
#endif
}

} // namespace bundle
