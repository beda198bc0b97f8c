/*
 * Makes test inputs in memory: seeded byte generators, an LZ77 encoder with a plain decoder to
 * check against, and a serializer that turns a tree of entries into a whole container. The
 * generators take all their variation from their arguments, so the same call gives the same bytes
 * again. container::build puts the header before archive, which flattens the tree, lays out nodes
 * and names, and appends each file through wrap_member, which takes its payload from
 * stored_payload. Optional fields on entry and container replace the computed values one by one,
 * so a test can make a single field wrong and leave the rest consistent.
 */
#include "container.h"

#include <bundle/format.h>

#include <nettle/md5.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

bytes to_bytes(std::string_view s) { return bytes(s.begin(), s.end()); }

bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::array<u8, 16> md5_of(const bytes &data)
{
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, data.size(), data.data());
    std::array<u8, 16> digest{};
    md5_digest(&ctx, digest.size(), digest.data());
    return digest;
}

// Each run of eight tokens is preceded by a flag byte, pushed as zero and filled in as the tokens
// arrive, high bit first. It is kept as an index because push_back may move the buffer. A token of
// length 0 is a literal and leaves its bit clear; the last group may hold fewer than eight tokens.
bytes lz77_stream(const std::vector<lz77_token> &tokens)
{
    bytes out;
    size_t flag_at = 0;
    for (size_t i = 0; i < tokens.size(); i++) {
        if (i % 8 == 0) {
            flag_at = out.size();
            out.push_back(0);
        }
        const lz77_token &t = tokens[i];
        if (t.length == 0) {
            out.push_back(t.literal);
            continue;
        }
        // A reference has four bits for length - 3 and twelve for distance - 1, so anything
        // outside these ranges would spill into neighbouring bits or wrap.
        if (t.length < 3 || t.length > 18 || t.distance < 1 || t.distance > 4096)
            throw std::invalid_argument("lz77 token out of range");
        out[flag_at] = u8(out[flag_at] | 0x80 >> (i % 8));
        // Length 18 at distance 16 gives 15 << 4 | 15 >> 8 = 0xF0 here and 0x0F in the next byte,
        // where the cast keeps the low eight bits of the distance.
        out.push_back(u8((t.length - 3) << 4 | (t.distance - 1) >> 8));
        out.push_back(u8(t.distance - 1));
    }
    return out;
}

std::vector<lz77_token> literals(size_t n, u32 seed)
{
    std::vector<lz77_token> t;
    for (const u8 b : noise_bytes(n, seed))
        t.push_back({b, 0, 0});
    return t;
}

std::vector<lz77_token> operator+(std::vector<lz77_token> a, const std::vector<lz77_token> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Greedy: at each position the longest match found becomes a reference if it has at least three
// bytes, otherwise one literal is emitted. Empty input gives an empty stream.
bytes lz77_encode(const bytes &data)
{
    // Hash chains over three-byte prefixes; a bounded search keeps large
    // benchmark inputs quick to make while the output stays a valid stream.
    constexpr size_t window = 4096;
    constexpr size_t max_len = 18;
    constexpr size_t min_len = 3;
    constexpr size_t max_chain = 64;
    constexpr size_t hash_size = 1 << 15;
    std::vector<int64_t> head(hash_size, -1);
    std::vector<int64_t> prev(window, -1);
    auto hash = [&](size_t p) {
        // Reads three bytes, so callers first check that p + 2 is inside the data. Different
        // prefixes may share a hash; that costs time only, since candidates are compared byte by
        // byte.
        return (size_t(data[p]) << 10 ^ size_t(data[p + 1]) << 5 ^ data[p + 2]) & (hash_size - 1);
    };
    auto insert = [&](size_t p) {
        if (p + min_len > data.size())
            return;
        const size_t h = hash(p);
        // head holds the newest position for a hash, and prev, a ring indexed by position modulo
        // the window, links each position to the one before it. The old head must be saved here
        // before it is overwritten.
        prev[p % window] = head[h];
        head[h] = int64_t(p);
    };

    std::vector<lz77_token> tokens;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t best_len = 0;
        size_t best_dist = 0;
        if (pos + min_len <= data.size()) {
            const size_t limit = std::min(max_len, data.size() - pos);
            int64_t cand = head[hash(pos)];
            for (size_t chain = 0; cand >= 0 && chain < max_chain; chain++) {
                const size_t c = size_t(cand);
                // A distance of exactly 4096 is still allowed, being the largest lz77_stream
                // accepts. The current position is inserted only after the search, so the distance
                // is at least 1.
                if (pos - c > window)
                    break;
                size_t len = 0;
                // The match may run past pos into the bytes it is itself describing. That is valid
                // because a decoder copies one byte at a time: a run of one value becomes a
                // literal and then references at distance 1.
                while (len < limit && data[c + len] == data[pos + len])
                    len++;
                // Candidates come newest first, so the strict comparison keeps the nearest of
                // equally long matches.
                if (len > best_len) {
                    best_len = len;
                    best_dist = pos - c;
                    if (len == limit)
                        break;
                }
                const int64_t next = prev[c % window];
                if (next >= cand)
                    break; // the slot was reused by a newer position
                cand = next;
            }
        }
        if (best_len >= min_len) {
            tokens.push_back({data[pos], u16(best_len), u16(best_dist)});
            // Positions inside the match are indexed too, so later matches can start in the middle
            // of this one.
            for (size_t k = 0; k < best_len; k++)
                insert(pos + k);
            pos += best_len;
        } else {
            tokens.push_back({data[pos], 0, 0});
            insert(pos);
            pos++;
        }
    }
    return lz77_stream(tokens);
}

namespace {
// xorshift64: the same fixtures on every host, and quick enough for benchmark sizes.
struct xorshift {
    // Must not be zero, since shifts and xors would then yield zero for ever. The constants that
    // callers add to the scaled seed keep seed 0 from starting there.
    u64 state;
    u64 operator()()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};
} // namespace

// One random draw settles a whole word: one to three syllables, then a newline about once in
// eleven words or else a space. The final resize may cut the last word short.
bytes text_bytes(size_t n, u32 seed)
{
    static const char *const syllables[] = {"ka", "ri", "to", "men", "sa",  "lu", "ve", "ron", "di",
                                            "po", "el", "an", "qua", "nis", "te", "bo", "ur",  "ix"};
    constexpr size_t count = sizeof syllables / sizeof syllables[0];
    xorshift next{seed * 0x9E3779B97F4A7C15ull + 1};
    bytes out;
    out.reserve(n);
    while (out.size() < n) {
        const u64 r = next();
        const size_t parts = 1 + r % 3;
        for (size_t k = 0; k < parts; k++) {
            const char *s = syllables[(r >> (8 + 8 * k)) % count];
            while (*s != '\0')
                out.push_back(u8(*s++));
        }
        out.push_back((r >> 40) % 11 == 0 ? '\n' : ' ');
    }
    out.resize(n);
    return out;
}

// A linear congruential generator modulo 2^64, relying on unsigned wraparound. Only the top byte
// of the state is used, because the low bits of such a generator repeat with short periods. For
// one seed, a shorter result is a prefix of a longer one.
bytes noise_bytes(size_t n, u32 seed)
{
    u64 state = seed * 0xD1B54A32D192ED03ull + 7;
    bytes out(n);
    for (auto &b : out) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        b = u8(state >> 56);
    }
    return out;
}

// The vocabulary is made first and text is then drawn from it, so a small vocabulary gives many
// repeated words. A vocabulary of 0 counts as 1, which keeps the modulo below valid.
bytes word_text_bytes(size_t n, u32 seed, size_t vocabulary)
{
    // Letters weighted roughly as in English prose, so that short fragments
    // recur across words the way they do in real text.
    static const char letters[] = "eeeeeeeeeeeetttttttttaaaaaaaaooooooooiiiiiiinnnnnnnsssssshhhhhhrrrrrr"
                                  "ddddlllluuucccmmmwwffggyyppbbvkjxqz";
    // Leaves out the terminating NUL, which would otherwise be drawn as a letter.
    constexpr size_t letter_count = sizeof letters - 1;
    xorshift next{seed * 0x2545F4914F6CDD1Dull + 3};
    std::vector<std::string> words(std::max<size_t>(vocabulary, 1));
    for (auto &w : words) {
        const u64 r = next();
        // 1 to 12 letters, most of them 3 to 7 long.
        const size_t len = 1 + r % 4 + (r >> 8) % 4 + (r >> 16) % 5;
        for (size_t k = 0; k < len; k++)
            w.push_back(letters[next() % letter_count]);
    }
    bytes out;
    out.reserve(n + 16);
    while (out.size() < n) {
        const u64 r = next();
        const std::string &w = words[r % words.size()];
        out.insert(out.end(), w.begin(), w.end());
        // Of 64 equally likely values, one ends a line, three give a comma, two a full stop and
        // the other 58 a plain space.
        const u64 sep = (r >> 32) % 64;
        if (sep == 0) {
            out.push_back('.');
            out.push_back('\n');
        } else if (sep < 4) {
            out.push_back(',');
            out.push_back(' ');
        } else if (sep < 6) {
            out.push_back('.');
            out.push_back(' ');
        } else {
            out.push_back(' ');
        }
    }
    out.resize(n);
    return out;
}

// The unit must not be empty unless n is 0: the loop ends only because each pass adds bytes.
bytes repeated(const bytes &unit, size_t n)
{
    bytes out;
    while (out.size() < n)
        out.insert(out.end(), unit.begin(), unit.end());
    out.resize(n);
    return out;
}

// Each run takes two noise bytes, one for its length of 1 to 40 and one for its value. As a run
// adds at least one byte, n runs are enough and 2 * n noise bytes cannot run out.
bytes runs(size_t n, u32 seed)
{
    const bytes pick = noise_bytes(2 * n, seed);
    bytes out;
    out.reserve(n + 40);
    for (size_t k = 0; out.size() < n; k += 2)
        out.insert(out.end(), 1 + pick[k] % 40, pick[k + 1]);
    out.resize(n);
    return out;
}

bytes numbered_lines(size_t n, u64 first)
{
    bytes out;
    out.reserve(n + 17);
    for (u64 k = first; out.size() < n; k++) {
        std::string line = std::to_string(k);
        // Pads to 16 digits, so 42 becomes fourteen zeros and 42, and a line is 17 bytes with its
        // newline. The min stops the subtraction from wrapping for longer numbers, which are left
        // unpadded.
        line.insert(0, 16 - std::min<size_t>(16, line.size()), '0');
        line += '\n';
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    return out;
}

// The shared prefix is one byte short of the longest reference. The counter byte repeats only
// after 256 records, or 4608 bytes, which is beyond the 4096-byte window, so a match begun at a
// prefix ends after 17 bytes.
bytes prefixed_records(size_t n)
{
    constexpr std::string_view prefix = "record-field-tag:";
    static_assert(prefix.size() == 17);
    bytes out;
    out.reserve(n + 18);
    for (size_t k = 0; out.size() < n; k++) {
        out.insert(out.end(), prefix.begin(), prefix.end());
        out.push_back(u8(k));
    }
    out.resize(n);
    return out;
}

// The alphabet must not be 0, as it is the divisor; 3 gives a, b and c.
bytes letters(size_t n, u8 alphabet, u32 seed)
{
    bytes out = noise_bytes(n, seed);
    for (u8 &b : out)
        b = u8('a' + b % alphabet);
    return out;
}

// Follows the path one component at a time into the first entry of that name, so a later duplicate
// is not reached. The result points into the vector and is valid only until the vector
// reallocates.
static entry *find(std::vector<entry> &list, std::string_view path)
{
    const size_t slash = path.find('/');
    const std::string_view head = path.substr(0, slash);
    for (auto &e : list) {
        if (e.name != head)
            continue;
        if (slash == std::string_view::npos)
            return &e;
        return find(e.children, path.substr(slash + 1));
    }
    return nullptr;
}

// The path is relative to this entry and does not include its own name. A wrong path throws, so a
// test cannot go on with an entry it did not mean.
entry &entry::at(std::string_view path)
{
    entry *e = find(children, path);
    if (e == nullptr)
        throw std::out_of_range("no entry " + std::string(path));
    return *e;
}

entry &container::at(std::string_view path)
{
    entry *e = find(root, path);
    if (e == nullptr)
        throw std::out_of_range("no entry " + std::string(path));
    return *e;
}

entry dir(std::string name, std::vector<entry> children)
{
    entry e;
    e.name = std::move(name);
    e.is_dir = true;
    e.children = std::move(children);
    return e;
}

entry file(std::string name, bytes payload, bool compress)
{
    entry e;
    e.name = std::move(name);
    e.payload = std::move(payload);
    e.compress = compress;
    return e;
}

entry file(std::string name, std::string_view text, bool compress)
{
    return file(std::move(name), to_bytes(text), compress);
}

// lz77_raw takes precedence over compressing the payload, so a test can supply a broken stream, or
// set payload to what a hand-made stream should expand to.
bytes stored_payload(const entry &e)
{
    if (!e.compress && !e.lz77_raw)
        return e.payload;
    bytes out(lz77_payload_head);
    wbe32(out.data(), lz77_tag);
    const bytes stream = e.lz77_raw ? *e.lz77_raw : lz77_encode(e.payload);
    // The word after the tag is skipped by the reader; give it a plausible value.
    wbe32(out.data() + lz77_tag_size, u32(e.payload.size() << 8 | 0x10));
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

// raw_member is returned as it stands, so the tag, size and digest overrides have no effect on an
// entry that has one.
bytes wrap_member(const entry &e)
{
    if (e.raw_member)
        return *e.raw_member;
    const bytes payload = stored_payload(e);
    bytes out(imd5_wrapper_size, 0);
    wbe32(out.data() + offsetof(imd5_header_t, imd5_tag), e.imd5_tag.value_or(imd5_tag));
    wbe32(out.data() + offsetof(imd5_header_t, size), e.size_field.value_or(u32(payload.size())));
    // The digest covers the payload as stored, for a compressed member the LZ77 head and stream
    // and not the expanded bytes.
    const auto digest = md5_of(payload);
    std::copy(digest.begin(), digest.end(), out.begin() + offsetof(imd5_header_t, md5));
    if (e.spoil_md5)
        out[offsetof(imd5_header_t, md5)] ^= 1;
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

bytes container::default_header()
{
    bytes h(header_block_size);
    // i * 7 alone would repeat every 256 bytes; the slowly growing second term makes neighbouring
    // blocks differ, so misplaced header bytes show up in a comparison.
    for (size_t i = 0; i < h.size(); i++)
        h[i] = u8(i * 7 + i / 251);
    wbe32(h.data() + offsetof(imet_data_t, imet), 0x494D4554); // "IMET", for the look of it: nothing reads it
    return h;
}

namespace {
// Points into the container's own tree, which must stay unchanged while the list is in use.
struct flat_node {
    const entry *e;
    u32 end = 0; // directories: the index after their last descendant
};

// Lists a directory right before its descendants, so one end index marks its extent. For
// small_tree the nodes are d = 1, a.bin = 2 and b.bin = 3, and d gets end 3. The entry is reached
// again by index because the recursion may reallocate the list.
void flatten(const std::vector<entry> &list, std::vector<flat_node> &out)
{
    for (const auto &e : list) {
        const size_t self = out.size();
        out.push_back({&e});
        if (e.is_dir) {
            flatten(e.children, out);
            out[self].end = u32(out.size() + 1); // +1: the root is node 0
        }
    }
}
} // namespace

// Lays out the archive header, the nodes from rootnode_offset, the strings, the members with their
// gaps, and the trailer. Member offsets count from the start of the archive, not from the
// container header that build puts before it.
bytes container::archive() const
{
    std::vector<flat_node> nodes;
    flatten(root, nodes);
    const u32 num_nodes = u32(nodes.size() + 1);

    // Names repeat freely: each distinct name is stored once, as the 16-bit
    // name offsets of large archives require.
    bytes strings(1, 0); // the root's empty name
    std::map<std::string, u16> offsets;
    std::vector<u16> name_offsets;
    for (const auto &n : nodes) {
        // The offset offered is where the name would go if new; for a known name the map keeps the
        // earlier one. The narrowing to 16 bits is checked below before a new name is stored.
        auto [it, fresh] = offsets.try_emplace(n.e->name, u16(strings.size()));
        if (fresh) {
            if (strings.size() >= name_offset_limit)
                throw std::length_error("string table beyond 16-bit offsets");
            strings.insert(strings.end(), n.e->name.begin(), n.e->name.end());
            strings.push_back(0);
        }
        name_offsets.push_back(it->second);
    }
    strings.insert(strings.end(), string_table_tail.begin(), string_table_tail.end());

    constexpr size_t node_size = sizeof(U8_node);
    const u32 real_data_offset = u32(rootnode_offset + node_size * num_nodes + strings.size());
    bytes out(rootnode_offset + node_size * size_t(num_nodes), 0);
    wbe32(out.data() + offsetof(U8_archive_header, tag), u8_tag.value_or(::u8_tag));
    wbe32(out.data() + offsetof(U8_archive_header, rootnode_offset), rootnode_offset);
    wbe32(out.data() + offsetof(U8_archive_header, header_size), u32(node_size * num_nodes + strings.size()));
    wbe32(out.data() + offsetof(U8_archive_header, data_offset), data_offset.value_or(real_data_offset));
    u8 *root_node = out.data() + rootnode_offset;
    wbe16(root_node + offsetof(U8_node, type), type_directory);
    wbe32(root_node + offsetof(U8_node, size), root_count.value_or(num_nodes));
    out.insert(out.end(), strings.begin(), strings.end());

    // Computes the address afresh on each call, as out grows while members are appended. The + 1
    // steps over the root.
    auto node_at = [&](size_t i) { return out.data() + rootnode_offset + node_size * (i + 1); };
    for (size_t i = 0; i < nodes.size(); i++) {
        const entry &e = *nodes[i].e;
        u8 *node = node_at(i);
        wbe16(node + offsetof(U8_node, type), e.type.value_or(e.is_dir ? type_directory : type_file));
        wbe16(node + offsetof(U8_node, name_offset), e.name_offset.value_or(name_offsets[i]));
        if (e.is_dir) {
            wbe32(node + offsetof(U8_node, size), e.size.value_or(nodes[i].end));
            continue;
        }
        // The gap goes in before the offset is taken from out.size(), so the node points past the
        // zeros to the member itself.
        out.insert(out.end(), e.gap, 0);
        const bytes member = wrap_member(e);
        node = node_at(i); // the insert may have moved it
        wbe32(node + offsetof(U8_node, data_offset), e.data_offset.value_or(u32(out.size())));
        wbe32(node + offsetof(U8_node, size), e.size.value_or(u32(member.size())));
        out.insert(out.end(), member.begin(), member.end());
    }
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

bytes container::build() const
{
    bytes out = header;
    const bytes a = archive();
    out.insert(out.end(), a.begin(), a.end());
    return out;
}

container container::small_tree()
{
    // 767 literals, then 71 references of 18 bytes and one of 3: 1016 bytes
    // of stream that expand to 2048, so the member is 32 + 8 + 1016 = 1056.
    std::vector<lz77_token> tokens;
    // The 839 tokens need 105 flag bytes, which gives the 1016: 767 literals + 144 reference bytes
    // + 105. The expansion is built beside the tokens so that the payload matches the stream.
    bytes expanded;
    for (int i = 0; i < 767; i++) {
        const u8 b = u8('a' + i % 26);
        tokens.push_back({b, 0, 0});
        expanded.push_back(b);
    }
    for (int i = 0; i < 72; i++) {
        const u16 length = i < 71 ? 18 : 3;
        // Distance 26 is the period of the letters, so the references simply carry the alphabet
        // on.
        tokens.push_back({0, length, 26});
        for (int k = 0; k < length; k++)
            expanded.push_back(expanded[expanded.size() - 26]);
    }
    entry b = file("b.bin", expanded);
    b.lz77_raw = lz77_stream(tokens);

    container c;
    c.root.push_back(dir("d", {file("a.bin", noise_bytes(32, 1))}));
    c.root.push_back(std::move(b));
    return c;
}

container container::sample()
{
    const std::string_view note = "unwrap-bundle sample container\n"
                                  "Every member below was made by the project's own test code.\n";
    container c;
    c.root.push_back(file("readme.txt", note));
    c.root.push_back(dir("data", {
                                     file("table.bin", noise_bytes(512, 7)),
                                     dir("text", {file("story.txt", text_bytes(6000, 11), true)}),
                                     dir("empty"),
                                 }));
    // A single repeated value is the extreme case for the encoder: one literal, then 84 references
    // at distance 1.
    entry logo = file("logo.bin", bytes(1500, 0x5A), true);
    logo.gap = 20;
    c.root.push_back(std::move(logo));
    return c;
}

// Decodes in the plainest way, with the whole input and output in memory. Only a reference before
// the start of the output gives nullopt, and counts is then left untouched; input that stops early
// just ends the output.
std::optional<bytes> lz77_reference_decode(const bytes &in, lz77_token_counts *counts)
{
    lz77_token_counts seen;
    bytes out;
    size_t i = 0;
    while (i < in.size()) {
        const u8 flag = in[i++];
        for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
            if ((flag & bit) == 0) {
                // The last group may be short, so running out of input at a literal is a normal
                // end.
                if (i == in.size())
                    break;
                out.push_back(in[i++]);
                seen.literals++;
                continue;
            }
            // Half a reference is dropped, and moving i to the end stops the outer loop as well.
            if (in.size() - i < 2) {
                i = in.size();
                break;
            }
            const size_t length = size_t(in[i] >> 4) + 3;
            const size_t distance = (size_t(in[i] & 0x0F) << 8 | in[i + 1]) + 1;
            i += 2;
            // The bytes 0x80 0x00 0x00 ask for three bytes at distance 1 while nothing has been
            // written, and end here.
            if (distance > out.size())
                return std::nullopt;
            // Must go byte by byte: when the distance is shorter than the length, the copy reads
            // bytes it has just written.
            for (size_t k = 0; k < length; k++)
                out.push_back(out[out.size() - distance]);
            seen.references++;
            seen.reference_bytes += length;
        }
    }
    if (counts != nullptr)
        *counts = seen;
    return out;
}

// n counts expanded bytes, not stream bytes. The last reference may overshoot, so the stream
// expands to between n and n + 17 bytes for a non-zero n.
bytes random_lz77_stream(size_t n, u32 seed)
{
    xorshift next{seed * 0x9E3779B97F4A7C15ull + 11};
    std::vector<lz77_token> tokens;
    size_t produced = 0;
    while (produced < n) {
        const u64 r = next();
        if (r % 3 == 0 || produced < 3) {
            tokens.push_back({u8(r >> 8), 0, 0});
            produced++;
            continue;
        }
        const u16 length = u16(3 + (r >> 16) % 16);
        // Keeping the distance within what has been produced, and within the window, is what makes
        // each reference valid for a decoder.
        const size_t reach = std::min<size_t>(produced, 4096);
        // A quarter at the farthest reach, a quarter close enough to overlap.
        const size_t pick = (r >> 24) % 4;
        const u16 distance = u16(pick == 0   ? reach
                                 : pick == 1 ? 1 + (r >> 32) % std::min<size_t>(reach, 20)
                                             : 1 + (r >> 32) % reach);
        tokens.push_back({0, length, distance});
        produced += length;
    }
    return lz77_stream(tokens);
}
