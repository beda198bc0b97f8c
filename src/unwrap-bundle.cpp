// unwrap-bundle: unpacks a container, a 1536-byte header block followed by a
// U8 archive whose file members are IMD5-wrapped and may be LZ77-compressed,
// into a directory tree, listing what it writes as it goes.
//
// Every fault is fatal: one line on standard error, exit status 1. The input
// is read once, front to back, so it may be a pipe.

#include "tools.h"

#include <fcntl.h>
#include <nettle/md5.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

struct U8_archive_header {
    u8 tag[4];
    u8 rootnode_offset[4];
    u8 header_size[4];
    u8 data_offset[4]; // where member data begins; the string table ends here
    u8 zeroes[16];
};
static_assert(sizeof(U8_archive_header) == 32 && offsetof(U8_archive_header, data_offset) == 12);

struct U8_node {
    u8 type[2];
    u8 name_offset[2];
    u8 data_offset[4];
    u8 size[4]; // file: member length; directory: end index; root: node count
};
static_assert(sizeof(U8_node) == 12 && offsetof(U8_node, size) == 8);

// The wrapper is the first 32 bytes; the last two words open the payload.
struct imd5_header_t {
    u8 imd5_tag[4];
    u8 size[4];
    u8 zeroes[8];
    u8 md5[16];
    u8 payload_tag[4];
    u8 payload_data[4];
};
static_assert(sizeof(imd5_header_t) == 40 && offsetof(imd5_header_t, md5) == 16);

constexpr u32 u8_tag = 0x55AA382D;
constexpr u32 imd5_tag = 0x494D4435; // "IMD5"
constexpr u32 lz77_tag = 0x4C5A3737; // "LZ77"
constexpr u16 type_file = 0x0000;
constexpr u16 type_directory = 0x0100;
constexpr int max_open_dirs = 15; // dir_stack entry 0 is never used

static std::FILE *fp;
static const char *in_name;
static const char *outdir;
// The extraction cursor: a descriptor of the directory that bare names are
// created in. Holding descriptors, not changing the process's directory, means
// the walk can never climb above the output directory by "..".
static int cwd_fd = -1;

// Standard output first, so a half-written listing line shows above the fault.
// A name from the archive may hold a line feed or a terminal control: such
// bytes are shown as '?', so that a fault is always one line.
[[noreturn]] [[gnu::format(printf, 1, 2)]] static void fault(const char *fmt, ...)
{
    std::fflush(stdout);
    va_list ap;
    va_list again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char *msg = n > 0 ? static_cast<char *>(std::malloc(size_t(n) + 1)) : nullptr;
    if (msg == nullptr) {
        std::vfprintf(stderr, fmt, again);
    } else {
        std::vsnprintf(msg, size_t(n) + 1, fmt, again);
        for (int k = 0; k + 1 < n; k++)
            if (static_cast<unsigned char>(msg[k]) < 0x20 || msg[k] == 0x7F)
                msg[k] = '?';
        std::fwrite(msg, 1, size_t(n), stderr);
        std::free(msg);
    }
    va_end(again);
    std::exit(1);
}

static void *grow(void *p, size_t n)
{
    void *q = std::realloc(p, n != 0 ? n : 1);
    if (q == nullptr)
        fault("Out of memory\n");
    return q;
}

[[noreturn]] static void read_fault()
{
    if (std::ferror(fp))
        fault("Cannot read %s: %s\n", in_name, std::strerror(errno));
    fault("Unexpected end of file\n");
}

static void read_exact(void *dst, size_t n)
{
    if (std::fread(dst, 1, n, fp) != n)
        read_fault();
}

// Pages about to be filled at once: taking them in one call costs about a
// third less than a fault for every page as the bytes land, which is a good
// part of the time a member of many megabytes takes. Only a hint: when the
// call fails, the pages come by faults as before.
static void prefault(u8 *p, size_t n)
{
#ifdef MADV_POPULATE_WRITE
    constexpr size_t worth_it = size_t{1} << 20;
    constexpr size_t page = 4096;
    const size_t lead = (page - reinterpret_cast<uintptr_t>(p) % page) % page;
    if (n >= worth_it)
        madvise(p + lead, (n - lead) / page * page, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)n;
#endif
}

// Keeps its capacity, so every member after the largest costs no allocation.
struct byte_buffer {
    u8 *data = nullptr;
    size_t capacity = 0;
    size_t touched = 0; // bytes ever written: pages beyond are still fresh
};

// The buffer grows only as bytes arrive: a length field claiming gigabytes on
// a small file costs about the file's own bytes, then ends as a short read.
static const u8 *read_block(byte_buffer &buf, size_t n)
{
    if (buf.data == nullptr)
        buf.data = static_cast<u8 *>(grow(nullptr, 0)); // an empty block still has an address
    size_t have = 0;
    while (have < n) {
        if (have == buf.capacity) {
            const size_t next = std::min(n, std::max(buf.capacity * 2, size_t{64} * 1024));
            buf.data = static_cast<u8 *>(grow(buf.data, next));
            buf.capacity = next;
        }
        const size_t want = std::min(n, buf.capacity) - have;
        if (have + want > buf.touched) {
            const size_t from = std::max(have, buf.touched);
            prefault(buf.data + from, have + want - from);
            buf.touched = have + want;
        }
        if (std::fread(buf.data + have, 1, want, fp) != want)
            read_fault();
        have += want;
    }
    return buf.data;
}

static bool is_symlink(int at, const char *name)
{
    struct stat st {};
    return fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// O_NOFOLLOW: a planted symlink fails the call instead of leading outside. A
// file that cannot be written whole is removed, so no truncated file stands
// under a member's name.
static void write_file(const void *data, size_t size, const char *name)
{
    const int fd = openat(cwd_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        if (is_symlink(cwd_fd, name))
            fault("Refusing symbolic link %s\n", name);
        fault("Cannot create %s: %s\n", name, std::strerror(err));
    }
    const u8 *p = static_cast<const u8 *>(data);
    int err = 0;
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        p += n;
        size -= size_t(n);
    }
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        unlinkat(cwd_fd, name, 0);
        fault("Cannot write %s: %s\n", name, std::strerror(err));
    }
}

// A group is a flag byte and up to eight tokens, most significant bit first:
// a 0 bit is one literal byte, a 1 bit a two-byte back-reference of length 3
// to 18 reaching 1 to 4096 bytes back into the output.
constexpr size_t lz77_group_out = size_t{8} * 18;
constexpr size_t lz77_reach = 4096;
// The fast path copies whole 16-byte blocks: a token may write up to 32 bytes
// (bytes past its length are overwritten by the tokens after it or lie past
// the end of the output), and a literal reads 16 bytes of input.
constexpr size_t lz77_wide = 16;
constexpr size_t lz77_room = lz77_group_out + 2 * lz77_wide;

static void copy_wide(u8 *dst, const u8 *src) { std::memcpy(dst, src, lz77_wide); }

// One group, with at least lz77_room bytes of output room and 2 * lz77_wide
// bytes of input after the flag, so no token checks a bound. Literal or
// reference, every token is the same straight-line copy from a chosen source,
// so the decoder does not branch on the flag bits, which prose makes random.
// Once 4096 bytes are out no reference can reach before the start, so from
// there on the group is decoded without that check.
template <bool checked> static void lz77_fast_group(u8 bitmask, const u8 *&in_ptr, u8 *&out, const u8 *base)
{
    if (bitmask == 0) {
        std::memcpy(out, in_ptr, 8);
        in_ptr += 8;
        out += 8;
        return;
    }
    const u8 *in = in_ptr;
    u8 *o = out;
#pragma GCC unroll 8
    for (int k = 7; k >= 0; k--) {
        const size_t is_ref = (bitmask >> k) & 1U;
        const size_t mask = 0 - is_ref;
        const size_t b0 = in[0];
        // A literal has no distance and a length of 1.
        const size_t back = (((b0 & 0x0F) << 8 | in[1]) + 1) & mask;
        const size_t length = 1 + (((b0 >> 4) + 2) & mask);
        if (checked && back > size_t(o - base))
            fault("Inconsistency in LZ77 encoding\n");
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
}

static u8 *decompress_lz77(const u8 *data, size_t data_size, size_t *decompressed_size)
{
    const u8 *in_ptr = data;
    const u8 *const data_end = data + data_size;
    size_t unpacked_size = data_size;
    u8 *decompressed_data = static_cast<u8 *>(grow(nullptr, unpacked_size));
    size_t produced = 0;
    // Output pages are taken a window ahead of the writes, never more.
    constexpr size_t prefault_window = size_t{2} << 20;
    size_t prefaulted = 0;

    while (in_ptr < data_end) {
        // Room for a whole group, made once per group; the capacity only doubles.
        if (unpacked_size - produced < lz77_room) {
            while (unpacked_size - produced < lz77_room)
                unpacked_size *= 2;
            decompressed_data = static_cast<u8 *>(grow(decompressed_data, unpacked_size));
        }
        if (produced + lz77_room > prefaulted) {
            const size_t end = std::min(unpacked_size, produced + prefault_window);
            prefault(decompressed_data + prefaulted, end - prefaulted);
            prefaulted = std::max(prefaulted, end);
        }
        u8 *out = decompressed_data + produced;
        const u8 bitmask = *in_ptr++;
        if (size_t(data_end - in_ptr) >= 2 * lz77_wide) {
            if (produced >= lz77_reach)
                lz77_fast_group<false>(bitmask, in_ptr, out, decompressed_data);
            else
                lz77_fast_group<true>(bitmask, in_ptr, out, decompressed_data);
            produced = size_t(out - decompressed_data);
            continue;
        }
        // The last groups: every token checks the input left, and a group
        // cut short ends the stream with what it produced.
        for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
            if ((bitmask & bit) == 0) {
                if (in_ptr == data_end)
                    break;
                *out++ = *in_ptr++;
                continue;
            }
            // A reference cut short by the end of input: keep what was produced.
            if (data_end - in_ptr < 2) {
                in_ptr = data_end;
                break;
            }
            const size_t rep_length = size_t(in_ptr[0] >> 4) + 3;
            const size_t distance = (size_t(in_ptr[0] & 0x0F) << 8 | in_ptr[1]) + 1;
            in_ptr += 2;
            if (distance > size_t(out - decompressed_data))
                fault("Inconsistency in LZ77 encoding\n");
            const u8 *src = out - distance;
            if (distance >= rep_length) {
                std::memcpy(out, src, rep_length);
            } else {
                // Overlapping: each byte must exist before it is copied again.
                for (size_t k = 0; k < rep_length; k++)
                    out[k] = src[k];
            }
            out += rep_length;
        }
        produced = size_t(out - decompressed_data);
    }
    *decompressed_size = produced;
    return decompressed_data;
}

// Tag, size and digest are all checked before anything is written, so a
// refused member leaves no file behind.
static void write_imd5_lz77(const u8 *data, u32 size, const char *outname)
{
    imd5_header_t header{};
    std::memcpy(&header, data, std::min<size_t>(size, sizeof header));
    if (size < 4 || be32(header.imd5_tag) != imd5_tag)
        fault("No IMD5 tag\n");
    const u32 size_in_imd5 = be32(header.size);
    if (size < 32 || size_in_imd5 != size - 32)
        fault("Size mismatch\n");

    const u8 *payload = data + 32;
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, size_in_imd5, payload);
    u8 md5_calc[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof md5_calc, md5_calc);
    if (std::memcmp(md5_calc, header.md5, sizeof md5_calc) != 0)
        fault("MD5 mismatch\n");

    if (size_in_imd5 >= 4 && be32(header.payload_tag) == lz77_tag) {
        // The tag and the word after it are not part of the compressed stream.
        const size_t lz_size = size_in_imd5 >= 8 ? size_in_imd5 - 8 : 0;
        size_t decompressed_size = 0;
        u8 *decompressed_data = decompress_lz77(data + size - lz_size, lz_size, &decompressed_size);
        write_file(decompressed_data, decompressed_size, outname);
        std::printf(", uncompressed %zu bytes, md5 ok", decompressed_size);
        std::free(decompressed_data);
    } else {
        write_file(payload, size_in_imd5, outname);
        std::printf(", md5 ok");
    }
}

static void do_imet_header()
{
    imet_data_t header;
    read_exact(&header, sizeof header);
    write_file(&header, sizeof header, "header.imet");
}

// One path component, so O_NOFOLLOW on it guards the whole path.
static bool plain_name(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos;
}

// Checked when the node is decoded, before anything is printed or created for it.
static const char *node_name(const u8 *string_table, size_t rest_size, u16 name_offset)
{
    if (name_offset >= rest_size)
        fault("Archive inconsistency, name outside string table\n");
    const u8 *start = string_table + name_offset;
    if (std::memchr(start, 0, rest_size - name_offset) == nullptr)
        fault("Archive inconsistency, unterminated name\n");
    const char *name = reinterpret_cast<const char *>(start);
    if (!plain_name(name))
        fault("Unsafe name \"%s\"\n", name);
    return name;
}

static int enter_dir(int at, const char *name)
{
    if (mkdirat(at, name, 0777) != 0 && errno != EEXIST)
        fault("Cannot create directory %s: %s\n", name, std::strerror(errno));
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (is_symlink(at, name))
            fault("Refusing symbolic link %s\n", name);
        fault("Cannot enter directory %s: %s\n", name, std::strerror(err));
    }
    return fd;
}

static void do_U8_archive()
{
    U8_archive_header header;
    read_exact(&header, sizeof header);
    if (be32(header.tag) != u8_tag)
        fault("No U8 tag\n");
    U8_node root;
    read_exact(&root, sizeof root);
    const u32 num_nodes = be32(root.size);
    const u32 data_offset = be32(header.data_offset);
    if (num_nodes == 0)
        fault("Archive inconsistency, no root node\n");
    // Widened, so a huge node count cannot wrap around into a small table.
    const u64 tables_start = sizeof header + u64(sizeof root) * num_nodes;
    if (tables_start > data_offset)
        fault("Archive inconsistency, node table overlaps member data\n");
    std::printf("Number of files: %u\n", num_nodes - 1);

    byte_buffer node_buf;
    byte_buffer string_buf;
    byte_buffer file_buf;
    const u8 *nodes = read_block(node_buf, sizeof(U8_node) * size_t(num_nodes - 1));
    const size_t rest_size = size_t(data_offset - tables_start);
    const u8 *string_table = read_block(string_buf, rest_size);
    u32 current_offset = data_offset;

    // End indices at full width: cut to 16 bits, a directory in an archive of
    // more than 65,535 nodes would be left at the wrong node.
    u32 dir_stack[max_open_dirs + 1] = {};
    int dir_fd[max_open_dirs + 1] = {cwd_fd};
    int dir_index = 0;

    for (u32 i = 1; i < num_nodes;) {
        U8_node node;
        std::memcpy(&node, nodes + sizeof node * size_t(i - 1), sizeof node);
        const u16 type = be16(node.type);
        const u16 name_offset = be16(node.name_offset);
        const u32 my_data_offset = be32(node.data_offset);
        const u32 size = be32(node.size);
        const char *name = node_name(string_table, rest_size, name_offset);

        if (type == type_directory) {
            if (dir_index == max_open_dirs)
                fault("Too many nested directories\n");
            const int fd = enter_dir(dir_fd[dir_index], name);
            dir_index++;
            dir_fd[dir_index] = fd;
            dir_stack[dir_index] = size;
            cwd_fd = fd;
            std::printf("%*s%s/\n", dir_index, "", name);
        } else if (type == type_file) {
            // The walk never seeks back: a member below the running offset is
            // read from where the stream stands and meets the wrapper's checks.
            if (my_data_offset > current_offset) {
                const u32 diff = my_data_offset - current_offset;
                u8 padding[32];
                if (diff > sizeof padding)
                    fault("Archive inconsistency, too much padding\n");
                read_exact(padding, diff);
                current_offset += diff;
            }
            const u8 *file_data = read_block(file_buf, size);
            std::printf("%*s %s (%u bytes", dir_index, "", name, size);
            write_imd5_lz77(file_data, size, name);
            std::printf(")\n");
            current_offset += size;
        } else {
            fault("Unknown type\n");
        }

        i++;
        while (dir_index > 0 && dir_stack[dir_index] == i) {
            close(dir_fd[dir_index]);
            dir_index--;
            cwd_fd = dir_fd[dir_index];
        }
    }
    std::free(node_buf.data);
    std::free(string_buf.data);
    std::free(file_buf.data);
}

// The last component, so the default directory is made where the tool runs,
// never beside the input or at the root ("/" gives ".out").
static const char *last_component(const char *path, char (&scratch)[128])
{
    std::string_view p(path);
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    if (slash != std::string_view::npos)
        p.remove_prefix(slash + 1);
    const size_t n = std::min(p.size(), sizeof scratch - 1);
    std::memcpy(scratch, p.data(), n);
    scratch[n] = '\0';
    return scratch;
}

int main(int argc, char **argv)
{
    // Static: outdir points into it for the whole run.
    static char outdir_name[128];
    if (argc == 3) {
        outdir = argv[2];
    } else if (argc == 2) {
        char base[128];
        // A long name is cut to 127 characters, the suffix first: that is the rule.
        const int wanted =
            std::snprintf(outdir_name, sizeof outdir_name, "%s.out", last_component(argv[1], base));
        if (wanted < 0)
            fault("Cannot build the output directory name\n");
        outdir_name[127] = '\0';
        outdir = outdir_name;
    } else {
        fault("Usage: unwrap-bundle <file> [<outdir>]\n");
    }
    std::printf("Extracting files to %s.\n", outdir);

    in_name = argv[1];
    fp = std::fopen(argv[1], "rb");
    if (fp == nullptr)
        fault("Cannot open %s: %s\n", argv[1], std::strerror(errno));
    // The directory the user names is taken as it is, even when it is a link.
    if (mkdir(outdir, 0777) != 0 && errno != EEXIST)
        fault("Cannot create directory %s: %s\n", outdir, std::strerror(errno));
    cwd_fd = open(outdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd_fd < 0)
        fault("Cannot enter directory %s: %s\n", outdir, std::strerror(errno));

    do_imet_header();
    do_U8_archive();
    std::fclose(fp);
    // A listing that could not be written is no success either.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fault("Cannot write standard output: %s\n", std::strerror(errno));
    return 0;
}
