// The container's layout, in one place for the library, both programs, the
// tests and the fuzzing tools: a 1536-byte header block, then a U8 archive of
// directory and file nodes, each file member an IMD5 wrapper and a payload
// that may be an LZ77 stream. Every number is big-endian.
#ifndef BUNDLE_FORMAT_H
#define BUNDLE_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bundle {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using std::size_t;

// Every field is decoded from its bytes, never read through a cast pointer, so
// the results do not depend on the host's byte order or on alignment.
constexpr u16 be16(const u8 *p) { return u16(p[0] << 8 | p[1]); }

constexpr u32 be32(const u8 *p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | u32(p[3]); }

constexpr void wbe16(u8 *p, u16 x)
{
    p[0] = u8(x >> 8);
    p[1] = u8(x);
}

constexpr void wbe32(u8 *p, u32 x)
{
    wbe16(p, u16(x >> 16));
    wbe16(p + 2, u16(x));
}

// The records, byte for byte as on disk. Every field is a byte array decoded
// through be16/be32, so host order, alignment and padding never matter.

struct imet_data_t {
    u8 zeroes[64];
    u8 imet[4];
    u8 zero_six_zero_three[8];
    u8 sizes[3][4];
    u8 flag1[4];
    u8 name_jp[84]; // each name: 42 big-endian 16-bit units
    u8 name_en[84];
    u8 name_de[84];
    u8 name_fr[84];
    u8 name_es[84];
    u8 name_it[84];
    u8 name_nl[84];
    u8 zeroes_2[840];
    u8 crypto[16];
};
static_assert(sizeof(imet_data_t) == 1536 && offsetof(imet_data_t, name_jp) == 92 &&
              offsetof(imet_data_t, crypto) == 1520);
// The archive always begins here: nobody interprets the block.
constexpr size_t header_block_size = sizeof(imet_data_t);
// Where the archive starts in the container: every offset the archive holds
// counts from here.
constexpr u64 archive_start = header_block_size;

struct U8_archive_header {
    u8 tag[4];
    u8 rootnode_offset[4];
    u8 header_size[4]; // node table plus string table
    u8 data_offset[4]; // where member data begins; the string table ends here
    u8 zeroes[16];
};
static_assert(sizeof(U8_archive_header) == 32 && offsetof(U8_archive_header, rootnode_offset) == 4 &&
              offsetof(U8_archive_header, header_size) == 8 &&
              offsetof(U8_archive_header, data_offset) == 12);

struct U8_node {
    u8 type[2];
    u8 name_offset[2];
    u8 data_offset[4]; // file: archive offset of the member; directory: not read
    u8 size[4];        // file: member length; directory: end index; root: node count
};
static_assert(sizeof(U8_node) == 12 && offsetof(U8_node, name_offset) == 2 &&
              offsetof(U8_node, data_offset) == 4 && offsetof(U8_node, size) == 8);

// The wrapper is the first 32 bytes; the last two words open the payload.
struct imd5_header_t {
    u8 imd5_tag[4];
    u8 size[4]; // payload length: the member length less the wrapper
    u8 zeroes[8];
    u8 md5[16];
    u8 payload_tag[4];
    u8 payload_data[4]; // with an LZ77 payload: never read
};
static_assert(sizeof(imd5_header_t) == 40 && offsetof(imd5_header_t, size) == 4 &&
              offsetof(imd5_header_t, md5) == 16 && offsetof(imd5_header_t, payload_tag) == 32);
constexpr size_t imd5_wrapper_size = offsetof(imd5_header_t, payload_tag);
// The LZ77 tag and the word after it come before the stream.
constexpr size_t lz77_payload_head = sizeof(imd5_header_t) - imd5_wrapper_size;
// A payload shorter than this cannot carry the tag and is always stored.
constexpr size_t lz77_tag_size = sizeof(imd5_header_t::payload_tag);

constexpr u32 u8_tag = 0x55AA382D;
constexpr u32 imd5_tag = 0x494D4435; // "IMD5"
constexpr u32 lz77_tag = 0x4C5A3737; // "LZ77"
constexpr u16 type_file = 0x0000;
constexpr u16 type_directory = 0x0100;

// Every archive offset and member length is a 32-bit field: the archive
// ends at this offset at the furthest.
constexpr u64 max_archive_offset = 0xFFFFFFFF;

// The tables, from the archive's start: the archive header, then the node
// table (the root first), then the string table, which ends at the data
// offset.
constexpr u32 rootnode_offset = sizeof(U8_archive_header);
// Where node index of the node table stands.
constexpr u64 node_offset(u64 index) { return rootnode_offset + u64{sizeof(U8_node)} * index; }
// Where the string table of an archive of num_nodes nodes starts.
constexpr u64 string_table_offset(u64 num_nodes) { return node_offset(num_nodes); }
// The most zero bytes the walk reads over in front of a member.
constexpr u32 max_gap = 32;
// The walk keeps 16 end indices and never uses the first.
constexpr int max_open_dirs = 15;
// Name offsets are 16 bits: a name must start below this in the string table.
constexpr size_t name_offset_limit = size_t{1} << 16;

// The length of the UTF-8 sequence that rest starts with, or 0 where no
// well-formed one starts: overlong forms, surrogates and code points past
// U+10FFFF are not text, as no decoder takes them for it.
constexpr size_t utf8_sequence(std::string_view rest)
{
    const auto at = [rest](size_t k) { return static_cast<unsigned char>(rest[k]); };
    const unsigned char lead = at(0);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    // The second byte's range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (rest.size() < length || at(1) < low || at(1) > high)
        return 0;
    for (size_t k = 2; k < length; k++)
        if (at(k) < 0x80 || at(k) > 0xBF)
            return 0;
    return length;
}

// Whether a name is UTF-8 text throughout, as Windows's names must be to be
// spelt in its UTF-16 at all.
constexpr bool is_utf8(std::string_view name)
{
    for (size_t at = 0; at < name.size();) {
        const size_t n = utf8_sequence(name.substr(at));
        if (n == 0)
            return false;
        at += n;
    }
    return true;
}
static_assert(is_utf8("caf\xc3\xa9") && !is_utf8("x\xff") && !is_utf8("\xed\xa0\x80"));

// A name that Windows can hold as one file's, as no other file's, and as a
// file's rather than a device's. Not: a name that is not UTF-8, which names
// no file there; a device's name (CON, PRN, AUX, NUL, CONIN$, CONOUT$,
// CLOCK$, COM0 to COM9 and LPT0 to LPT9, and COM and LPT with a superscript
// one, two or three, which Windows numbers as it does 1, 2 and 3), in any
// case, before any extension or spaces (nul.txt and "Com1 .bin" are the
// devices too); a name that ends in a dot or a space, which Windows drops
// ("a." is "a"); a character that its file systems keep for themselves,
// <>:"|?* and the control characters, DEL among them ("a:b" would write the
// stream b of the file a).
constexpr bool windows_holds(std::string_view name)
{
    using namespace std::string_view_literals;
    if (!is_utf8(name))
        return false;
    if (!name.empty() && (name.back() == '.' || name.back() == ' '))
        return false;
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f' ||
            "<>:\"|?*"sv.find(c) != std::string_view::npos)
            return false;
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.remove_suffix(1);
    // Devices' names are ASCII, matched in any case.
    const auto spells = [](std::string_view s, std::string_view device) {
        if (s.size() != device.size())
            return false;
        for (size_t i = 0; i < device.size(); i++)
            if ((s[i] >= 'a' && s[i] <= 'z' ? s[i] - 'a' + 'A' : s[i]) != device[i])
                return false;
        return true;
    };
    for (const std::string_view device :
         {"CON"sv, "PRN"sv, "AUX"sv, "NUL"sv, "CONIN$"sv, "CONOUT$"sv, "CLOCK$"sv})
        if (spells(stem, device))
            return false;
    // A port's name and its number, a digit or a superscript one to three.
    const auto numbered = [&](std::string_view device) {
        if (stem.size() <= device.size() || !spells(stem.substr(0, device.size()), device))
            return false;
        const std::string_view number = stem.substr(device.size());
        return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9"sv ||
               number == "\xc2\xb2"sv || number == "\xc2\xb3"sv;
    };
    return !numbered("COM"sv) && !numbered("LPT"sv);
}

// What a name is judged for: to stand on this system's file system (made
// by the extractor, or met by the packer's walk), or only to be read from a
// container and written into another (an original that wrap-bundle --like
// edits), where no file ever takes it and every system's rule is Linux's.
enum class name_use { on_disk, in_container };

// One path component, so that no name can lead outside the directory it is
// created in. A backslash is refused too, on every platform, since some read
// it as a separator; and a NUL byte, which would end the name in the string
// table and on every system. On Windows, also a name it cannot hold
// (windows_holds), where the name goes on disk: elsewhere those are
// ordinary names.
constexpr bool plain_name(std::string_view name, name_use use = name_use::on_disk)
{
    using namespace std::string_view_literals;
    static_cast<void>(use);
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\\0"sv) == std::string_view::npos
#ifdef _WIN32
           && (use == name_use::in_container || windows_holds(name))
#endif
        ;
}

// Where plain_name refuses a name only for not being UTF-8 (on Windows), the
// line that refuses it shows the name as the listing does, \xNN for each
// byte that is not text (listing_shown_name): raw, those bytes would be no
// text either.
constexpr bool unsafe_for_not_being_utf8(std::string_view name, name_use use = name_use::on_disk)
{
#ifdef _WIN32
    return use == name_use::on_disk && !is_utf8(name);
#else
    static_cast<void>(name);
    static_cast<void>(use);
    return false;
#endif
}

// The header block's copy is the extracted tree's own file at its top, so no
// entry of the archive may take that name there; below the top it is an
// ordinary name. depth is the entry's own, 1 at the top.
constexpr std::string_view header_file_name = "header.imet";
constexpr bool is_header_file(std::string_view name, int depth)
{
    return depth == 1 && name == header_file_name;
}

} // namespace bundle

#endif
