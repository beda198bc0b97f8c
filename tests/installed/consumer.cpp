// A program built on the installed library alone, through its CMake package
// or its pkg-config file: it packs a payload with the LZ77 encoder, expands it
// again and checks that the bytes come back; then packs a container in
// memory, indexes it, reads it through and repacks it changed, so that the
// headers, the library (its exports, for the shared one) and its link
// dependencies as installed make a working program.
#include <bundle/archive.h>
#include <bundle/edit.h>
#include <bundle/format.h>
#include <bundle/lz77.h>
#include <bundle/pack.h>
#include <bundle/reader.h>
#include <bundle/version.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The container's files, from memory.
struct files_in_memory final : bundle::pack_input {
    const std::vector<bundle::u8> &text;
    explicit files_in_memory(const std::vector<bundle::u8> &t) : text(t) {}
    bundle::error load(const bundle::pack_plan & /*plan*/, bundle::u32 /*index*/, bundle::u8 *dst, size_t n,
                       bool /*ahead*/, bool & /*later*/) override
    {
        std::memcpy(dst, text.data(), n);
        return {};
    }
};

// Packs a container of one directory and one file of text, and takes it
// through the index, the streaming reader and an edit.
void container_round_trip(const std::vector<bundle::u8> &text)
{
    bundle::pack_plan plan;
    check(!plan.add_file("docs/text.txt", text.size()), "the plan refused a plain path");
    check(bool(plan.add_file("header.imet", 1)), "the plan took header.imet at the top");
    check(!plan.finish(), "the plan would not finish");
    const std::vector<bundle::u8> header(bundle::header_block_size, 7);
    files_in_memory in(text);
    bundle::memory_sink packed;
    const bundle::error err = bundle::pack(plan, header.data(), in, packed, bundle::pack_options{});
    check(!err, "pack failed");

    bundle::memory_random_source src(packed.bytes().data(), packed.bytes().size());
    bundle::archive a;
    check(!a.open(src), "the index refused the packed container");
    std::vector<bundle::u8> read;
    const bundle::archive_entry *e = a.find("docs/text.txt");
    check(e != nullptr && !a.read(*e, read) && read == text, "the member read back differs from the text");
    check(!a.check(), "the packed container did not check");

    struct counter final : bundle::reader_events {
        int dirs = 0;
        bundle::error enter_dir(std::string_view /*name*/, std::string_view /*path*/, int /*depth*/) override
        {
            dirs++;
            return {};
        }
    } events;
    bundle::sequential_source in_order(src);
    check(!bundle::read_container(in_order, events) && events.dirs == 1,
          "the reader did not read it through");

    bundle::edit changed;
    check(!changed.open(src), "the edit refused the container");
    check(!changed.replace("docs/text.txt", {'x'}), "the edit refused the replacement");
    bundle::memory_sink repacked;
    check(!changed.write(repacked) && repacked.bytes() != packed.bytes(), "the edit wrote nothing new");
}

} // namespace

int main()
{
    check(std::strlen(bundle::version()) > 0, "the library has no version");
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
    const bundle::result<bool> kept = bundle::compress_lz77(
        payload.data(), payload.size(), payload.size(),
        [&](const bundle::u8 *p, std::size_t n) { member.insert(member.end(), p, p + n); }, options);
    check(kept && *kept, "the encoder gave up on text that repeats");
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

    container_round_trip(payload);

    if (failures == 0)
        std::printf("consumer: %zu bytes packed into %zu and back\n", payload.size(), member.size() - 4);
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
