// A program built on the installed library alone, through its CMake package
// or its pkg-config file: it packs a payload with the LZ77 encoder, expands it
// again and checks that the bytes come back, so that the headers, the library
// and its link dependencies as installed make a working program.
#include <bundle/format.h>
#include <bundle/lz77.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

} // namespace

int main()
{
    // Text that repeats, so that the encoder surely finds references, and long
    // enough for more than one block, so that the encoder's threads take part.
    std::vector<bundle::u8> payload;
    const char line[] = "the quick brown fox jumps over the lazy dog, ";
    for (unsigned i = 0; payload.size() < 20000; i++) {
        payload.insert(payload.end(), line, line + std::strlen(line));
        payload.push_back(bundle::u8('0' + i % 10));
    }

    // The compressed payload as a member holds it: the word of the expanded
    // length, big-endian, then the stream.
    std::vector<bundle::u8> member(4);
    bundle::wbe32(member.data(), bundle::u32(payload.size()));
    bundle::lz77_options options;
    options.threads = 2;
    options.block_size = 4096;
    const bool kept = bundle::compress_lz77(
        payload.data(), payload.size(), payload.size(),
        [&](const bundle::u8 *p, std::size_t n) { member.insert(member.end(), p, p + n); }, options);
    check(kept, "the encoder gave up on text that repeats");
    check(member.size() < payload.size() / 2, "the stream is not half the text's size");
    check(bundle::be32(member.data()) == payload.size(), "be32 does not read back the length wbe32 wrote");

    const bundle::result<std::vector<bundle::u8>> out =
        bundle::decompress_lz77(member.data() + 4, member.size() - 4);
    check(bool(out), "the decoder refused the encoder's stream");
    if (out) {
        check(out->size() == bundle::be32(member.data()), "the expanded length differs from the stored one");
        check(*out == payload, "the expanded bytes differ from the text");
    }

    // A reference before the start of the output: one flag byte marking a
    // reference, then a reference 1 byte back with nothing written yet.
    const bundle::u16 reference = bundle::lz77_reference(bundle::lz77_min_length, 1);
    const bundle::u8 bad[] = {0x80, bundle::u8(reference >> 8), bundle::u8(reference)};
    const bundle::result<std::vector<bundle::u8>> refused = bundle::decompress_lz77(bad, sizeof bad);
    check(!refused && refused.fault().message == "Inconsistency in LZ77 encoding",
          "the decoder took a reference before the start of the output");

    if (failures == 0)
        std::printf("consumer: %zu bytes packed into %zu and back\n", payload.size(), member.size() - 4);
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
