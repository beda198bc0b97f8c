// Rewrites the IMD5 digest of every member the reader will come to, so
// that mutated members pass the digest check and reach the LZ77 decoder and
// the writers instead of stopping at "MD5 mismatch". It follows the walk's
// own rules (running offset, gaps of at most 32 bytes, members read back to
// back) and touches nothing else. Shared by the AFL++ post-processor and the
// reader's libFuzzer target.
#ifndef BUNDLE_FUZZ_FIX_DIGESTS_H
#define BUNDLE_FUZZ_FIX_DIGESTS_H

#include <bundle/format.h>

#include <nettle/md5.h>

#include <cstddef>

inline void fix_digests(bundle::u8 *buf, std::size_t buf_size)
{
    using namespace bundle;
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

#endif
