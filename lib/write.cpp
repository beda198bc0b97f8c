/*
 * Builds the pieces of an archive: member payloads, their wrappers, and the block holding header,
 * nodes and strings. For a payload, a rule chosen from its size and first bytes decides whether to
 * try compression; the stream goes out and is hashed as it is made, and one that saves nothing is
 * cut back and replaced by the plain bytes. The tables are sized first and filled in afterwards.
 */
#include "write.h"

#include "lz77_encode.h"

#include <nettle/md5.h>

#include <cstdint>

namespace bundle::detail {

// Data that already begins with the LZ77 tag is compressed even under store, since a reader would
// take it for a stream. Otherwise the stream must leave room for its head: with n of 100 and a
// head of 8, say, the limit is 92.
payload_rule rule_for(const u8 *data, size_t n, bool store, bool always)
{
    payload_rule r;
    r.tagged = always || (n >= lz77_tag_size && be32(data) == lz77_tag);
    r.may_compress = r.tagged || (!store && n > lz77_payload_head);
    r.limit = r.tagged ? SIZE_MAX : n - std::min(n, lz77_payload_head);
    return r;
}

// A false return may come after bytes have gone to put, so the caller has to discard them.
bool compress_payload(const u8 *data, size_t n, bool store, const lz77_put &put, const lz77_options &options,
                      bool always)
{
    const payload_rule r = rule_for(data, n, store, always);
    if (!r.may_compress)
        return false;
    u8 head[lz77_payload_head];
    wbe32(head, lz77_tag);
    wbe32(head + lz77_tag_size, u32(n)); // never read back: the expanded length
    put(head, sizeof head);
    size_t stream = 0;
    const lz77_put counted = [&](const u8 *p, size_t k) {
        put(p, k);
        stream += k;
    };
    // Strictly less, because a stream equal to the limit plus its head is as long as the plain
    // data.
    return lz77_compress(data, n, r.limit, counted, options) && (r.tagged || stream < r.limit);
}

error append_payload(output &out, const u8 *data, size_t n, payload_choice choice,
                     const lz77_options &options, u8 (&digest)[sizeof(imd5_header_t::md5)],
                     const std::function<error()> &stop)
{
    const u64 payload_at = out.end();
    md5_ctx ctx;
    md5_init(&ctx);
    error put_fault;
    // The encoder gets no error back from put, so the first fault is kept here and later pieces
    // are not appended.
    const lz77_put put = [&](const u8 *p, size_t k) {
        md5_update(&ctx, k, p);
        if (!put_fault)
            put_fault = out.append(p, k);
    };
    // The caller's stop: its fault, once met, is the payload's.
    error stop_fault;
    const auto stopped = [&] {
        if (!stop_fault)
            stop_fault = stop();
        return bool(stop_fault);
    };
    lz77_options encoding = options;
    if (stop)
        encoding.stop = stopped;
    bool compressed = false;
    try {
        compressed = compress_payload(data, n, choice == payload_choice::store, put, encoding,
                                      choice == payload_choice::compress);
    } catch (const std::bad_alloc &) {
        return fault(error_kind::memory, "Out of memory");
    }
    // Both faults are looked at before the result: an encoding cut short also returns false, and
    // would pass for data that did not shrink.
    if (put_fault)
        return put_fault;
    if (stop_fault)
        return stop_fault;
    if (!compressed) {
        if (error err = out.cut_back(payload_at))
            return err;
        // The hash has taken in the abandoned stream, so it starts afresh.
        md5_init(&ctx);
        // A large file a piece at a time, each written from where it lies
        // while it is hashed, so that a stop is met between them.
        for (size_t at = 0; at < n;) {
            // A file of two and a half times direct_size goes in three pieces, a smaller one
            // whole.
            const size_t k = n >= direct_size ? std::min(n - at, direct_size) : n;
            if (at > 0 && stop && stopped())
                return stop_fault;
            if (error err = n >= direct_size ? out.append_lasting(data + at, k) : out.append(data + at, k))
                return err;
            md5_update(&ctx, k, data + at);
            at += k;
        }
    }
    md5_digest(&ctx, MD5_DIGEST_SIZE, digest);
    return {};
}

// Only these three fields are set; any other bytes of the wrapper stay as the caller left them.
void put_wrapper(u8 (&wrapper)[imd5_wrapper_size], u64 payload_size, const u8 *md5)
{
    wbe32(wrapper + offsetof(imd5_header_t, imd5_tag), imd5_tag);
    wbe32(wrapper + offsetof(imd5_header_t, size), u32(payload_size));
    std::memcpy(wrapper + offsetof(imd5_header_t, md5), md5, MD5_DIGEST_SIZE);
}

U8_node make_node(bool is_dir, u16 name_offset, u32 data_offset, u32 size)
{
    U8_node node{};
    wbe16(node.type, is_dir ? type_directory : type_file);
    wbe16(node.name_offset, name_offset);
    wbe32(node.data_offset, data_offset);
    wbe32(node.size, size);
    return node;
}

// Must come before put_header and put_node, which copy into these bytes without checking bounds; a
// later call zeroes what they wrote.
error tables::make(u64 num_nodes, const u8 *strings, size_t strings_size, u64 size)
{
    try {
        bytes_.assign(size_t(size), 0);
    } catch (const std::bad_alloc &) {
        return fault(error_kind::memory, "Out of memory");
    }
    // A root alone may have no string table at all, and then no bytes.
    if (strings_size > 0)
        std::memcpy(bytes_.data() + string_table_offset(num_nodes), strings, strings_size);
    return {};
}

void tables::put_header(const U8_archive_header &header)
{
    std::memcpy(bytes_.data(), &header, sizeof header);
}

void tables::put_node(u64 index, const U8_node &node)
{
    std::memcpy(bytes_.data() + node_offset(index), &node, sizeof node);
}

error archive_too_large(const std::string &shown)
{
    return fault(error_kind::format, "Archive too large for the format at %s", shown.c_str());
}

error string_table_full(const std::string &shown)
{
    return fault(error_kind::format, "Too many names for the string table at %s", shown.c_str());
}

} // namespace bundle::detail
