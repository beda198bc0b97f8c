// An AFL++ post-processor: before each run it rewrites the IMD5 digest of
// every member the tool will read, so that mutated members pass the digest
// check and reach the LZ77 decoder and the writers instead of stopping at
// "MD5 mismatch". It follows the walk's own rules (running offset, gaps of at
// most 32 bytes, members read back to back) and touches nothing else.
//
// Built as a shared library for AFL_CUSTOM_MUTATOR_LIBRARY, and with
// FIX_DIGESTS_MAIN as a command (fix-digests <in> <out>) that turns a saved
// finding into the bytes the tool was actually given.
#include <bundle/format.h>

#include <nettle/md5.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace bundle;

namespace {

void fix_digests(u8 *buf, size_t buf_size)
{
    constexpr size_t node_size = sizeof(U8_node);
    if (buf_size < header_block_size + rootnode_offset + node_size)
        return;
    u8 *a = buf + header_block_size;
    const u64 alen = buf_size - header_block_size;
    if (be32(a + offsetof(U8_archive_header, tag)) != u8_tag)
        return;
    const u32 num_nodes = be32(a + rootnode_offset + offsetof(U8_node, size));
    u64 current = be32(a + offsetof(U8_archive_header, data_offset));
    for (u64 i = 1; i < num_nodes && rootnode_offset + node_size * (i + 1) <= alen; i++) {
        const u8 *node = a + rootnode_offset + node_size * i;
        const u16 type = be16(node + offsetof(U8_node, type));
        if (type == type_directory)
            continue;
        if (type != type_file)
            return;
        const u32 offset = be32(node + offsetof(U8_node, data_offset));
        const u32 size = be32(node + offsetof(U8_node, size));
        if (offset > current) {
            if (offset - current > max_gap)
                return;
            current = offset;
        }
        if (current + size > alen)
            return;
        u8 *member = a + current;
        if (size >= imd5_wrapper_size && be32(member + offsetof(imd5_header_t, imd5_tag)) == imd5_tag &&
            be32(member + offsetof(imd5_header_t, size)) == size - imd5_wrapper_size) {
            md5_ctx ctx;
            md5_init(&ctx);
            md5_update(&ctx, size - imd5_wrapper_size, member + imd5_wrapper_size);
            md5_digest(&ctx, MD5_DIGEST_SIZE, member + offsetof(imd5_header_t, md5));
        }
        current += size;
    }
}

} // namespace

// afl-fuzz hands in buffers it may not write (a read-only mapping of another
// instance's finding when it syncs), and takes the buffer returned for its
// own: it may unmap it afterwards. So the fixed bytes go to one static buffer
// that is never moved or freed, at an odd address that no munmap accepts.
// Inputs are at most 1 MiB, afl-fuzz's own limit.
namespace {
u8 storage[(size_t{1} << 20) + 2];
}

extern "C" {

void *afl_custom_init(void * /*afl*/, unsigned int /*seed*/) { return storage; }

size_t afl_custom_post_process(void * /*data*/, unsigned char *buf, size_t buf_size, unsigned char **out_buf)
{
    u8 *const out = storage + 1;
    if (buf_size > sizeof storage - 1) {
        *out_buf = buf; // left as it is
        return buf_size;
    }
    if (buf != out)
        std::memmove(out, buf, buf_size);
    fix_digests(out, buf_size);
    *out_buf = out;
    return buf_size;
}

void afl_custom_deinit(void * /*data*/) {}
}

#ifdef FIX_DIGESTS_MAIN
int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fix-digests <in> <out>\n");
        return 2;
    }
    std::FILE *in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<u8> buf;
    for (int c = std::getc(in); c != EOF; c = std::getc(in))
        buf.push_back(u8(c));
    std::fclose(in);
    fix_digests(buf.data(), buf.size());
    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(buf.data(), 1, buf.size(), out) != buf.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
#endif
