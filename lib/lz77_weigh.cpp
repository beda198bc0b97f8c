// The LZ77 encoder's weigher: data whose stream surely cannot come out
// shorter than its limit is given up on before any parse.
//
// Giving up. A stream whose bytes so far reach limit is dropped at once, which
// is sure. Before any parse a cheaper test weighs the data: a reference of
// length l saves 9 l - 17 <= 10 (l - 2) bits against literals, and the first
// l - 2 positions it covers each begin a three-byte repeat within the window,
// so a stream is at least (9 n - 10 M) / 8 bytes, M being the number of
// positions where such a repeat begins. M is counted over the whole data, a
// position at a time with a hash of its three bytes, and never too low (a hash
// collision or a long chain counts as a repeat), so giving up on it is always
// sure: data is given up on unparsed only when no parse can meet limit. Noise
// has almost no repeats and is given up on after one pass at memory speed; data
// with a repeat anywhere in reach is parsed, however far apart its repeats lie
// from each other. The count stops as soon as it is high enough to parse, which
// text reaches within a fifth of its bytes; large data is counted in parts on
// as many threads as are to parse it, each part's window entered first, so
// that the count is the one a single pass makes.

#include "lz77_encode.h"

#include <bundle/threads.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace bundle {

using namespace detail;

namespace {

// One thread's tables for counting repeats: 2^bits hash heads and a link
// for each position in reach.
struct repeat_tables {
    unsigned bits = 0;
    std::vector<u32> head;
    std::vector<u32> chain = std::vector<u32>(lz77_reach);
};

// A tree of many small files weighs and parses one after another on the same
// threads: each thread keeps its tables from one file to the next, so that a
// file costs no allocation and no fresh pages of them. Under one heap shared
// by every thread (as under an address-space limit) the heap's top was
// otherwise given back and taken again for every file, at a page fault a
// page. The tables a large block needs are given back after it.
std::vector<repeat_tables> &kept_tables()
{
    thread_local std::vector<repeat_tables> tables;
    return tables;
}

// What the threads counting one data's repeats have found between them: the
// repeats, and the positions looked at; and whether the caller stopped the
// count, which the calling thread asks and every thread then sees.
struct repeat_tally {
    std::atomic<size_t> repeats{0};
    std::atomic<size_t> looked{0};
    std::atomic<bool> stopped{false};
};

// Adds to the tally the positions of data[from, to) where a three-byte
// repeat may begin within the window, never fewer than there are, until the
// tally holds most; the positions of [start, from) are only entered, being
// the window of the first ones. A position's hash head is the newest earlier
// position with the same hash, so a repeat in reach has a head in reach.
// Unverified, every head in reach counts, which is branch-free and runs at
// memory speed; verified, the three bytes are compared along the chain, and
// a long chain counts as a repeat: both err only towards parsing. stop, on
// the calling thread alone, is asked at every report.
template <bool verified>
void count_repeats(const u8 *data, size_t n, size_t start, size_t from, size_t to, size_t most,
                   repeat_tables &t, repeat_tally &tally, const std::function<bool()> *stop)
{
    constexpr size_t chain_most = 64;
    // Positions are kept as u32 from base on, plus position_bias; every
    // 2^30 positions base moves on and the tables with it, so that the
    // positions still in reach keep their distances.
    constexpr size_t rebase_every = size_t{1} << 30;
    // How often the tally is added to and read.
    constexpr size_t report_every = size_t{1} << 16;
    const unsigned bits = t.bits;
    u32 *const head = t.head.data();
    u32 *const chain = t.chain.data();
    std::fill(t.head.begin(), t.head.end(), 0);
    size_t base = start;
    size_t repeats = 0;
    size_t reported = from;
    to = std::min(to, n - std::min(n, lz77_min_length - 1));
    for (size_t p = start; p < to; p++) {
        if (p - base == rebase_every) {
            const u32 shift = u32(rebase_every - lz77_reach);
            for (u32 &q : t.head)
                q = q > shift ? q - shift : 0;
            for (u32 &q : t.chain)
                q = q > shift ? q - shift : 0;
            base += shift;
        }
        if (p >= from && p - reported == report_every) {
            tally.looked += p - reported;
            reported = p;
            if ((tally.repeats += std::exchange(repeats, 0)) >= most)
                return;
            if (stop != nullptr && *stop && (*stop)())
                tally.stopped = true;
            if (tally.stopped)
                return;
        }
        const u8 *const cur = data + p;
        u32 &root = head[lz77_hash3(cur, bits)];
        const u32 rel = u32(p - base) + position_bias;
        // A position in the window before from is not counted.
        const size_t counted = p >= from ? 1 : 0;
        if constexpr (!verified) {
            repeats += rel - root <= lz77_reach ? counted : 0;
        } else {
            // A position in reach has its own link still: the slot is taken
            // again only 4096 positions later.
            for (u32 q = root, steps = 0; rel - q <= lz77_reach; q = chain[q % lz77_reach], steps++) {
                const u8 *const old = cur - (rel - q);
                if (steps == chain_most || (old[0] == cur[0] && old[1] == cur[1] && old[2] == cur[2])) {
                    repeats += counted;
                    break;
                }
            }
            chain[rel % lz77_reach] = root;
        }
        root = rel;
    }
    tally.looked += std::max(to, reported) - reported;
    tally.repeats += repeats;
}

// The repeats of all the data, counted as above in as many parts as there
// are tables, each on a thread of its own where one can be had; the count
// stops once it reaches most. Returns it, and sets looked; 0 once stop said
// so, which gives up.
template <bool verified>
size_t count_all_repeats(const u8 *data, size_t n, size_t most, size_t parts,
                         std::vector<repeat_tables> &tables, void (*thread_start)(),
                         const std::function<bool()> &stop, size_t &looked)
{
    repeat_tally tally;
    auto count_part = [&](size_t k, repeat_tables &t, const std::function<bool()> *asks) {
        const size_t from = n / parts * k;
        const size_t to = k + 1 == parts ? n : n / parts * (k + 1);
        count_repeats<verified>(data, n, from - std::min(from, lz77_reach), from, to, most, t, tally, asks);
    };
    // The parts no thread could take are counted here, with the first
    // tables: the count is the same on any number of threads.
    thread_group pool(thread_start);
    size_t started = 0;
    if (const margin room; room)
        started = pool.start(tables.size() - 1, [&](size_t k) { count_part(k + 1, tables[k + 1], nullptr); });
    count_part(0, tables[0], &stop);
    for (size_t k = started + 1; k < parts; k++)
        count_part(k, tables[0], &stop);
    pool.join();
    looked = tally.looked;
    return tally.stopped ? 0 : tally.repeats.load();
}

// Data up to this size is counted verified whatever the unverified count
// gave, as that costs a few milliseconds against a parse of ten times as
// much; larger data is weighed in parts of at least this size.
constexpr size_t weigh_part = size_t{1} << 20;

// True when the stream cannot come out shorter than limit bytes (see the
// top): when 10 M < 9 n - 8 (limit - 1), M being the number of positions
// where a three-byte repeat begins within the window. Every position is
// looked at, on up to threads threads: first by the unverified count, which
// noise passes as hopeless at once. Data it does not settle is counted again,
// verified, when it is small or when the unverified count needed more than
// half of it to reach its end, so that a limit the least stream meets is
// tried; data whose repeats are many is parsed at once.
} // namespace

namespace {
// The hash bits of the tables for data of n bytes: sixteen heads for each
// position in reach, so that in noise a head is nearly always empty or out
// of reach (the unverified count over-counts noise by about a 16th) and few
// positions walk a chain. Small data fills a small table.
unsigned weighing_bits(size_t n)
{
    unsigned bits = 8;
    while (bits < 16 && size_t{1} << bits < 16 * std::min(n, lz77_reach))
        bits++;
    return bits;
}
} // namespace

bool detail::lz77_has_weighing_room_for(size_t n)
{
    const std::vector<repeat_tables> &tables = kept_tables();
    return !tables.empty() && tables[0].head.capacity() >= size_t{1} << weighing_bits(n);
}

void detail::lz77_keep_weighing_room_for(size_t n)
{
    std::vector<repeat_tables> &tables = kept_tables();
    tables.resize(1);
    tables[0].head.reserve(size_t{1} << weighing_bits(n));
}

bool detail::lz77_hopeless(const u8 *data, size_t n, size_t limit, unsigned threads, void (*thread_start)(),
                           const std::function<bool()> &stop)
{
    // At most 9 n bits, rounded up: such a limit is always met.
    if (limit > (lz77_bits_literal * n + 7) / 8)
        return false;
    // Hopeless while 10 M < room, so the counts may stop at this many.
    const size_t most = (lz77_bits_literal * n - 8 * (limit - 1) + 9) / 10;
    const unsigned bits = weighing_bits(n);
    const size_t parts = std::clamp<size_t>(n / weigh_part, 1, threads);
    // One thread's tables first, the ones this thread keeps (and took first
    // where threads are to parse): the other threads' only while they leave
    // the margin, and the parts they cannot have are counted with the first.
    // They are given back after the count.
    std::vector<repeat_tables> &tables = kept_tables();
    auto fill = [bits](repeat_tables &t) {
        t.bits = bits;
        t.head.resize(size_t{1} << bits);
    };
    tables.resize(1);
    fill(tables[0]);
    struct only_the_first {
        std::vector<repeat_tables> &tables;
        ~only_the_first() { tables.resize(1); }
    } const give_back{tables};
    try {
        while (tables.size() < parts) {
            const margin room;
            if (!room)
                break;
            repeat_tables t;
            fill(t);
            tables.push_back(std::move(t));
        }
    } catch (const std::bad_alloc &) {
    }
    size_t looked = 0;
    if (count_all_repeats<false>(data, n, most, parts, tables, thread_start, stop, looked) < most)
        return true;
    if (n > weigh_part && looked <= n / 2)
        return false;
    return count_all_repeats<true>(data, n, most, parts, tables, thread_start, stop, looked) < most;
}

} // namespace bundle
