#include "write.h"

#include "lz77_encode.h"
#include "threads.h"

#include <bundle/threads.h>

#include <nettle/md5.h>

#include <cstdint>
#include <memory>

namespace bundle::detail {

payload_rule rule_for(const u8 *data, size_t n, bool store, bool always)
{
    payload_rule r;
    r.tagged = always || (n >= lz77_tag_size && be32(data) == lz77_tag);
    r.may_compress = r.tagged || (!store && n > lz77_payload_head);
    r.limit = r.tagged ? SIZE_MAX : n - std::min(n, lz77_payload_head);
    return r;
}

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
    return lz77_compress(data, n, r.limit, counted, options) && (r.tagged || stream < r.limit);
}

namespace {

// Where the encoder runs on threads, a stream of at least this many bytes is
// hashed on a thread of its own, from the output's stage, while the caller
// joins the blocks' tokens and stages them: MD5 of one stream runs on one
// core, and on the caller's it was a third of its time.
constexpr size_t hash_beside_least = size_t{1} << 20;

void hash_piece(void *context, const u8 *p, size_t n, u64 /*at*/)
{
    md5_update(static_cast<md5_ctx *>(context), n, p);
}

// The hasher, where it can be had, is the output's reader while it lives,
// handed the staged stream hash_piece_most bytes at a time: a job for each
// of the encoder's pieces had the caller wait for the one before it.
constexpr size_t hash_piece_most = size_t{1} << 20;

class payload_hasher final : public stage_reader {
  public:
    payload_hasher(output &out, md5_ctx &ctx, const lz77_options &options, size_t n) : out_(out), ctx_(ctx)
    {
#if BUNDLE_THREADS
        const unsigned threads = options.threads != 0 ? options.threads : default_threads();
        if (threads <= 1 || n < hash_beside_least)
            return;
        try {
            const margin room; // its stack leaves it
            if (!room)
                return;
            worker_ = std::make_unique<background_worker>(options.thread_start);
            if (!worker_->start()) {
                worker_.reset();
                return;
            }
        } catch (const std::bad_alloc &) {
            worker_.reset();
            return;
        }
        out_.read_beside(this);
#else
        (void)options;
        (void)n;
#endif
    }
    ~payload_hasher()
    {
        if (worker_ != nullptr) {
            worker_->wait();
            out_.read_beside(nullptr);
        }
    }
    payload_hasher(const payload_hasher &) = delete;
    payload_hasher &operator=(const payload_hasher &) = delete;

    // Bytes just appended at offset at: hashed from the stage on the
    // thread, in order, or here after all it was given.
    void hash(const u8 *p, size_t k, u64 at)
    {
        if (worker_ != nullptr && out_.is_staged(at)) {
            if (from_ == to_)
                from_ = at;
            to_ = at + k;
            if (to_ - from_ >= hash_piece_most)
                hand_over();
            return;
        }
        hand_over();
        wait();
        md5_update(&ctx_, k, p);
    }

    void hand_over() override
    {
        if (from_ == to_)
            return;
        worker_->give(background_job{hash_piece, &ctx_, out_.staged(from_), size_t(to_ - from_), 0});
        from_ = to_;
    }

    // Every byte given is in the digest.
    void wait() override
    {
        if (worker_ != nullptr)
            worker_->wait();
    }

    // Every byte is in the digest.
    void finish()
    {
        if (worker_ != nullptr) {
            hand_over();
            wait();
        }
    }

  private:
    output &out_;
    md5_ctx &ctx_;
    std::unique_ptr<background_worker> worker_;
    u64 from_ = 0; // the staged bytes not yet handed over
    u64 to_ = 0;
};

} // namespace

error append_payload(output &out, const u8 *data, size_t n, payload_choice choice,
                     const lz77_options &options, u8 (&digest)[sizeof(imd5_header_t::md5)])
{
    const u64 payload_at = out.end();
    md5_ctx ctx;
    md5_init(&ctx);
    payload_hasher hasher(out, ctx, options, n);
    error put_fault;
    const lz77_put put = [&](const u8 *p, size_t k) {
        if (put_fault)
            return;
        const u64 at = out.end();
        put_fault = out.append(p, k);
        if (!put_fault)
            hasher.hash(p, k, at);
    };
    bool compressed = false;
    try {
        compressed = compress_payload(data, n, choice == payload_choice::store, put, options,
                                      choice == payload_choice::compress);
    } catch (const std::bad_alloc &) {
        return fault(error_kind::memory, "Out of memory");
    }
    hasher.finish();
    if (put_fault)
        return put_fault;
    if (!compressed) {
        if (error err = out.cut_back(payload_at))
            return err;
        md5_init(&ctx);
        if (n >= direct_size) {
            if (error err = out.append_lasting(data, n))
                return err;
            md5_update(&ctx, n, data);
        } else {
            md5_update(&ctx, n, data);
            if (error err = out.append(data, n))
                return err;
        }
    }
    md5_digest(&ctx, MD5_DIGEST_SIZE, digest);
    return {};
}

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
