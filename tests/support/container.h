// Builds containers in memory: a header block, a U8 tree from a nested
// description, IMD5 wrappers with real digests and LZ77 payloads made by our
// own encoder. Every field can be overridden to make a broken container.
#ifndef UNWRAP_BUNDLE_TESTS_CONTAINER_H
#define UNWRAP_BUNDLE_TESTS_CONTAINER_H

#include <bundle/format.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace bundle;

using bytes = std::vector<u8>;

bytes to_bytes(std::string_view s);
bytes cat(bytes a, const bytes &b);
std::array<u8, 16> md5_of(const bytes &data);

// One token of an LZ77 stream: a literal byte when length is 0, otherwise a
// back-reference of length 3..18 reaching distance 1..4096 bytes back.
struct lz77_token {
    u8 literal;
    u16 length;
    u16 distance;
};
bytes lz77_stream(const std::vector<lz77_token> &tokens);
// n literal tokens of bytes that hardly compress; token lists joined.
std::vector<lz77_token> literals(size_t n, u32 seed);
std::vector<lz77_token> operator+(std::vector<lz77_token> a, const std::vector<lz77_token> &b);

// Greedy LZ77 over a 4096-byte window, lengths 3 to 18: the stream that follows
// the "LZ77" tag and the word after it.
bytes lz77_encode(const bytes &data);

// Deterministic filler: text-like words, or bytes that hardly compress.
bytes text_bytes(size_t n, u32 seed);
bytes noise_bytes(size_t n, u32 seed);
// Prose-like filler: words drawn at random from a vocabulary of that many
// made-up words of 1 to 12 letters, with spaces, commas, full stops and line
// breaks between them. The vocabulary depends on the seed alone.
bytes word_text_bytes(size_t n, u32 seed, size_t vocabulary = 4000);
// Inputs whose shapes once cost the encoder dearly, or store badly:
// unit over and over, cut to n bytes;
bytes repeated(const bytes &unit, size_t n);
// runs of one byte, of lengths 1 to 40, a new byte for each;
bytes runs(size_t n, u32 seed);
// lines of 16 zero-padded decimal digits counting up from first, as printf
// '%016d\n' writes them;
bytes numbered_lines(size_t n, u64 first = 0);
// records of a fixed 17-byte prefix and a byte counting up;
bytes prefixed_records(size_t n);
// random text of an alphabet of the given number of letters.
bytes letters(size_t n, u8 alphabet, u32 seed);

struct entry {
    std::string name;
    bool is_dir = false;
    std::vector<entry> children;

    // A file's output, and how it is stored.
    bytes payload;
    bool compress = false;
    std::optional<bytes> lz77_raw; // the compressed stream as is; payload is then unused
    u32 gap = 0;                   // zero bytes in front of the member

    // Wrapper overrides.
    std::optional<u32> imd5_tag;
    std::optional<u32> size_field;
    bool spoil_md5 = false;
    std::optional<bytes> raw_member; // the member's bytes as is, no wrapper

    // Node overrides.
    std::optional<u16> type;
    std::optional<u16> name_offset;
    std::optional<u32> data_offset;
    std::optional<u32> size;

    entry &at(std::string_view path);
};

entry dir(std::string name, std::vector<entry> children = {});
entry file(std::string name, bytes payload, bool compress = false);
entry file(std::string name, std::string_view text, bool compress = false);

// The payload as the wrapper carries it: stored, or the tag, a word and the stream.
bytes stored_payload(const entry &e);
// One member: the IMD5 wrapper and its payload.
bytes wrap_member(const entry &e);

struct container {
    bytes header = default_header();
    std::vector<entry> root;

    std::optional<u32> u8_tag;
    std::optional<u32> data_offset;
    std::optional<u32> root_count;
    bytes string_table_tail; // extra bytes at the end of the string table
    bytes trailer;           // bytes after the last member

    entry &at(std::string_view path);
    bytes build() const;
    bytes archive() const; // the U8 archive alone

    static bytes default_header();
    // d/, d/a.bin (stored), b.bin (LZ77): the tree of the worked listing.
    static container small_tree();
    // The checked-in example: nested directories, stored and LZ77 members, a gap.
    static container sample();
};

// The decoder as the format describes it, one token and one byte at a time,
// stopping where a group is cut short: what the tool's output must equal.
// Empty when a reference reaches before the start. It spells the token
// layout out by itself, so that it shares no fault with the library's; it
// is the one such oracle, for the tests and the bench's profile alike.
struct lz77_token_counts {
    u64 literals = 0;
    u64 references = 0;
    u64 reference_bytes = 0; // the bytes the references make
};
std::optional<bytes> lz77_reference_decode(const bytes &in, lz77_token_counts *counts = nullptr);

// A valid stream of random tokens that expands to about n bytes: literals and
// references of every length, many of them reaching the full 4096 bytes back.
bytes random_lz77_stream(size_t n, u32 seed);

#endif
