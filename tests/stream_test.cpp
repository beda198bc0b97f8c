// Members too large to be read whole: they pass through in pieces, yet their
// faults, listing and files are those of a member read whole, and memory
// stays small whatever their size.
#include "param_names.h"
#include "sandbox.h"

#include <bundle/format.h>

#include <nettle/md5.h>

#include <gtest/gtest.h>

#include <functional>

namespace {

// Larger than any piece the tool reads at once.
constexpr size_t large = size_t{3} << 19;

constexpr const char *start = "Extracting files to out.\nNumber of files: 1\n";

bytes literals_only(size_t groups, u32 seed)
{
    bytes out;
    const bytes noise = noise_bytes(groups * 8, seed);
    for (size_t g = 0; g < groups; g++) {
        out.push_back(0);
        out.insert(out.end(), noise.begin() + std::ptrdiff_t(g * 8),
                   noise.begin() + std::ptrdiff_t(g * 8 + 8));
    }
    return out;
}

struct streamed_fault {
    const char *label;
    entry (*make)();
    size_t cut; // bytes taken off the end of the input
    const char *err;
    bool line_begun;
};

entry stored_big() { return file("big", noise_bytes(large, 1)); }
entry bad_stream(bool spoil_digest)
{
    // The first reference reaches before the start of the output: only the
    // first 4096 bytes out can hold such a fault, long before the digest is known.
    const bytes bad{0x80, 0x00, 0x00};
    entry e = file("big", bytes{});
    e.lz77_raw = cat(bad, literals_only(large / 9, 2));
    e.spoil_md5 = spoil_digest;
    return e;
}

const streamed_fault faults[] = {
    {"bad digest and bad stream", [] { return bad_stream(true); }, 0, "MD5 mismatch\n", true},
    {"bad stream early, good digest", [] { return bad_stream(false); }, 0, "Inconsistency in LZ77 encoding\n",
     true},
    {"bad digest, stored",
     [] {
         entry e = stored_big();
         e.spoil_md5 = true;
         return e;
     },
     0, "MD5 mismatch\n", true},
    {"short read, stored", stored_big, 1, "Unexpected end of file\n", false},
    {"short read, compressed", [] { return file("big", text_bytes(large * 2, 3), true); }, 1000,
     "Unexpected end of file\n", false},
    {"short read and bad stream", [] { return bad_stream(false); }, 1, "Unexpected end of file\n", false},
    {"bad tag",
     [] {
         entry e = stored_big();
         e.imd5_tag = 0x494D4436;
         return e;
     },
     0, "No IMD5 tag\n", true},
    {"bad tag and a short read",
     [] {
         entry e = stored_big();
         e.imd5_tag = 0x494D4436;
         return e;
     },
     1, "Unexpected end of file\n", false},
    {"size one less",
     [] {
         entry e = stored_big();
         e.size_field = u32(large - 1);
         return e;
     },
     0, "Size mismatch\n", true},
};

void PrintTo(const streamed_fault &f, std::ostream *os) { *os << f.label; }

class StreamedFault : public testing::TestWithParam<streamed_fault> {};

TEST_P(StreamedFault, IsTheFaultOfAMemberReadWholeAndLeavesTheOlderFile)
{
    const streamed_fault &tc = GetParam();
    for (const bool older_copy : {false, true}) {
        SCOPED_TRACE(older_copy ? "over an older copy" : "no older copy");
        sandbox sb;
        container c;
        c.root = {tc.make()};
        bytes input = c.build();
        input.resize(input.size() - tc.cut);
        sb.write("x.bin", input);
        if (older_copy)
            sb.write("out/big", to_bytes("an older copy"));
        const run_result r = sb.run({"x.bin", "out"});
        EXPECT_EQ(r.status, 1) << older_copy;
        EXPECT_EQ(r.err, tc.err) << older_copy;
        const std::string begun = " big (" + std::to_string(wrap_member(c.root[0]).size()) + " bytes";
        EXPECT_EQ(r.out, std::string(start) + (tc.line_begun ? begun : "")) << older_copy;
        const std::vector<std::string> with_older{"out/", "out/big", "out/header.imet", "x.bin"};
        const std::vector<std::string> without{"out/", "out/header.imet", "x.bin"};
        if (older_copy) {
            EXPECT_EQ(sb.read("out/big"), to_bytes("an older copy"));
        }
        EXPECT_EQ(sb.tree(), older_copy ? with_older : without);
    }
}

INSTANTIATE_TEST_SUITE_P(Members, StreamedFault, testing::ValuesIn(faults),
                         row_label<StreamedFault::ParamType>);

TEST(Streamed, GroupsAcrossPiecesDecodeAsTheReferenceDoes)
{
    // Random streams, so groups and references straddle the pieces at many
    // different points; each member is followed by another, read on from
    // where the last piece ended.
    sandbox sb;
    container c;
    std::vector<bytes> expected;
    for (u32 seed = 1; seed <= 3; seed++) {
        const bytes stream = random_lz77_stream(large / 2 + size_t{seed} * 4099, seed);
        expected.push_back(lz77_reference_decode(stream).value());
        entry e = file("m" + std::to_string(seed), expected.back());
        e.lz77_raw = stream;
        c.root.push_back(std::move(e));
        c.root.push_back(file("s" + std::to_string(seed), noise_bytes(large + seed, seed)));
    }
    sb.write("x.bin", c.build());
    const run_result r = sb.run({"x.bin", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string listing = "Extracting files to out.\nNumber of files: 6\n";
    for (u32 seed = 1; seed <= 3; seed++) {
        const entry &m = c.root[2 * size_t{seed - 1}];
        const entry &s = c.root[2 * (seed - 1) + 1];
        listing += " " + m.name + " (" + std::to_string(wrap_member(m).size()) + " bytes, uncompressed " +
                   std::to_string(m.payload.size()) + " bytes, md5 ok)\n";
        listing += " " + s.name + " (" + std::to_string(wrap_member(s).size()) + " bytes, md5 ok)\n";
        EXPECT_TRUE(sb.read("out/" + m.name) == expected[seed - 1]) << m.name;
        EXPECT_TRUE(sb.read("out/" + s.name) == s.payload) << s.name;
    }
    EXPECT_EQ(r.out, listing);
}

// A member far larger than memory should allow, made on the fly and fed
// through a pipe, so the test holds no more of it than the tool may.
struct huge_member {
    u64 payload_size;
    std::function<void(u64 at, u8 *chunk, size_t n)> fill; // payload bytes [at, at + n)
};

constexpr size_t chunk_size = size_t{1} << 20;

run_result extract_huge(const sandbox &sb, const huge_member &m, const char *name)
{
    std::vector<u8> chunk(chunk_size);
    md5_ctx ctx;
    md5_init(&ctx);
    for (u64 at = 0; at < m.payload_size; at += chunk_size) {
        const size_t n = size_t(std::min<u64>(chunk_size, m.payload_size - at));
        m.fill(at, chunk.data(), n);
        md5_update(&ctx, n, chunk.data());
    }
    container c;
    c.root = {file(name, bytes{})};
    // Everything but the member's bytes, whose place is taken by a stand-in
    // of the same length that only the wrapper fills.
    c.at(name).raw_member = bytes(imd5_wrapper_size);
    c.at(name).size = u32(imd5_wrapper_size + m.payload_size);
    bytes head = c.build();
    u8 *wrapper = head.data() + head.size() - imd5_wrapper_size;
    wbe32(wrapper, imd5_tag);
    wbe32(wrapper + offsetof(imd5_header_t, size), u32(m.payload_size));
    md5_digest(&ctx, MD5_DIGEST_SIZE, wrapper + offsetof(imd5_header_t, md5));

    tool_process tool(sb, {"/dev/stdin", "out"});
    bool fed = tool.feed(head);
    for (u64 at = 0; fed && at < m.payload_size; at += chunk_size) {
        const size_t n = size_t(std::min<u64>(chunk_size, m.payload_size - at));
        m.fill(at, chunk.data(), n);
        fed = tool.feed(chunk.data(), n);
    }
    return tool.finish();
}

// 1 GiB natively; under the sanitizers and the emulator, which run many times
// slower, 64 MiB makes the same point about memory.
u64 huge_size() { return tool_is_sanitized || tool_is_emulated() ? u64{64} << 20 : u64{1} << 30; }

void expect_huge_member_extracted(const huge_member &m, u64 expanded, bool compressed)
{
    sandbox sb;
    const run_result r = extract_huge(sb, m, "huge");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string status =
        compressed ? ", uncompressed " + std::to_string(expanded) + " bytes, md5 ok)\n" : ", md5 ok)\n";
    EXPECT_EQ(r.out, std::string(start) + " huge (" + std::to_string(m.payload_size + imd5_wrapper_size) +
                         " bytes" + status);
    EXPECT_EQ(fs::file_size(sb.work() / "out/huge"), expanded);
    // Natively only: see tool_peak_is_its_own.
    if (tool_peak_is_its_own()) {
        EXPECT_LE(r.max_rss_kib, 16 * 1024);
    }
}

TEST(Streamed, HugeStoredMemberKeepsMemoryBelow16MiB)
{
    SKIP_ON_WINDOWS("it holds the program at a byte of its input, which needs POSIX signals and /proc");
    // Noise, each mebibyte marked with its number so that none repeats.
    const u64 size = huge_size();
    const bytes noise = noise_bytes(chunk_size, 9);
    const huge_member stored{size, [&](u64 at, u8 *p, size_t n) {
                                 std::copy(noise.begin(), noise.begin() + std::ptrdiff_t(n), p);
                                 wbe32(p, u32(at >> 20));
                             }};
    expect_huge_member_extracted(stored, size, false);
}

TEST(Streamed, MemberExpandingHugeKeepsMemoryBelow16MiB)
{
    SKIP_ON_WINDOWS("it holds the program at a byte of its input, which needs POSIX signals and /proc");
    // The LZ77 tag and word, two groups of literals, then groups of eight
    // references of 18 bytes at distance 16: 17 bytes in for 144 out.
    const u8 head[] = {'L', 'Z', '7', '7', 0, 0,   0,   0,   0,   'a', 'b', 'c', 'd',
                       'e', 'f', 'g', 'h', 0, 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    const u8 group[] = {0xFF, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F,
                        0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F};
    const u64 groups = (huge_size() - 16) / 144;
    const huge_member packed{sizeof head + groups * sizeof group, [&](u64 at, u8 *p, size_t n) {
                                 for (size_t k = 0; k < n; k++) {
                                     const u64 i = at + k;
                                     p[k] =
                                         i < sizeof head ? head[i] : group[(i - sizeof head) % sizeof group];
                                 }
                             }};
    expect_huge_member_extracted(packed, 16 + groups * 144, true);
}

} // namespace
