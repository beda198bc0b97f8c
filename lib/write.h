// The writing that the packer and edit share: the output, staged and written
// at known offsets; a member's payload, by the one rule of when it is
// compressed; its wrapper; the archive's tables; and the faults of a
// container that outgrows the format.
#ifndef BUNDLE_LIB_WRITE_H
#define BUNDLE_LIB_WRITE_H

#include <bundle/error.h>
#include <bundle/format.h>
#include <bundle/lz77.h>
#include <bundle/pack.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace bundle::detail {

constexpr u64 align_up(u64 at, u64 alignment) { return (at + alignment - 1) / alignment * alignment; }

// ---- The output ----

// Bytes collected before they are written: small members cost one write per
// many, and a compressed stream that turns out longer than the stored bytes
// is dropped before it reaches the sink.
constexpr size_t stage_size = size_t{8} << 20;
constexpr size_t direct_size = size_t{1} << 20;

// Staged, written at known offsets, patched at the end.
class output {
  public:
    explicit output(container_sink &sink) : sink_(sink) {}

    u64 end() const { return flushed_ + stage_.size(); }
    u64 archive_end() const { return end() - archive_start; }
    u64 aligned_archive_end() const { return align_up(archive_end(), member_alignment); }

    error reserve()
    {
        try {
            stage_.reserve(stage_size);
        } catch (const std::bad_alloc &) {
            return fault(error_kind::memory, "Out of memory");
        }
        return {};
    }

    error flush()
    {
        if (stage_.empty())
            return {};
        if (error err = sink_.write_at(flushed_, stage_.data(), stage_.size(), false))
            return err;
        flushed_ += stage_.size();
        stage_.clear();
        return {};
    }

    // A large piece goes out from where it lies rather than through the stage.
    error append(const u8 *p, size_t n)
    {
        if (n >= direct_size || stage_.size() + n > stage_size)
            if (error err = flush())
                return err;
        if (n >= direct_size) {
            if (error err = sink_.write_at(flushed_, p, n, false))
                return err;
            flushed_ += n;
            return {};
        }
        stage_.insert(stage_.end(), p, p + n);
        return {};
    }

    // Written from where it lies, maybe on the sink's own thread, while the
    // caller hashes the same bytes: they stay until the sink's next call.
    error append_lasting(const u8 *p, size_t n)
    {
        if (error err = flush())
            return err;
        if (error err = sink_.write_at(flushed_, p, n, true))
            return err;
        flushed_ += n;
        return {};
    }

    error append_zeros(u64 n)
    {
        static const u8 zeros[64 * 1024] = {};
        for (; n > 0; n -= std::min<u64>(n, sizeof zeros))
            if (error err = append(zeros, size_t(std::min<u64>(n, sizeof zeros))))
                return err;
        return {};
    }

    // Drops everything from the offset on: a compressed payload that lost to
    // the stored one.
    error cut_back(u64 to)
    {
        if (to >= flushed_) {
            stage_.resize(size_t(to - flushed_));
            return {};
        }
        stage_.clear();
        if (error err = sink_.truncate(to))
            return err;
        flushed_ = to;
        return {};
    }

    // Fills in bytes reserved earlier, at the sink or still in the stage.
    error patch(u64 at, const u8 *p, size_t n)
    {
        if (at < flushed_) {
            const size_t below = size_t(std::min<u64>(n, flushed_ - at));
            if (error err = sink_.write_at(at, p, below, false))
                return err;
            at += below;
            p += below;
            n -= below;
        }
        if (n > 0)
            std::memcpy(stage_.data() + (at - flushed_), p, n);
        return {};
    }

    error sync() { return sink_.sync(); }

  private:
    container_sink &sink_;
    u64 flushed_ = 0;       // bytes at the sink
    std::vector<u8> stage_; // the bytes after them
};

// ---- A member's payload ----

// The one rule of what a file's payload is. A stored payload that began with
// the tag word would be read back as a stream: such a file is always
// compressed, with no limit, so the encoder never gives up. Otherwise it is
// compressed, when it may be, only if the whole payload comes out strictly
// shorter than the file; a file no longer than the tag and the word after it
// never can.
struct payload_rule {
    bool tagged = false;
    bool may_compress = false;
    size_t limit = 0; // the stream must stay below this
};

// A repack compresses a member that was compressed whatever it comes to:
// always, as for a tagged file.
payload_rule rule_for(const u8 *data, size_t n, bool store, bool always = false);

// The LZ77 payload, put in pieces: the tag word, the expanded length, the
// stream. True when it is kept; else what was put is to be dropped.
bool compress_payload(const u8 *data, size_t n, bool store, const lz77_put &put, const lz77_options &options,
                      bool always = false);

// The most bytes a compressed payload of n bytes' file can take: the tag,
// the word, and a stream of 9 bits a byte, rounded up.
constexpr u64 stream_most(u64 n) { return lz77_payload_head + n + (n + 7) / 8; }

enum class payload_choice {
    store,    // stored, but a file that begins with the LZ77 tag
    smaller,  // compressed only when that is strictly shorter
    compress, // always compressed
};

// The payload of the file's n bytes appended to out and hashed as it goes:
// the tag, the expanded length and the stream, or the stored bytes where
// the stream is not kept (a large file's written from where they lie, so
// they must stay until out's next call). Sets digest to the payload's MD5.
// The payload is never held whole: beside the encoder's threads, a payload
// that grows in memory needs more than one thread's run does. stop, where
// given, is asked between the encoder's blocks and between the pieces a
// large stored payload goes out in, and its fault ends the work; a sink
// that fails once its caller stops meets the same pieces.
error append_payload(output &out, const u8 *data, size_t n, payload_choice choice,
                     const lz77_options &options, u8 (&digest)[sizeof(imd5_header_t::md5)],
                     const std::function<error()> &stop = {});

// ---- The wrapper ----

// The wrapper in front of a payload of payload_size bytes whose MD5 digest is
// md5: its tag, the payload's length and the digest. Its reserved bytes stay
// as the caller has them: zeros, or an original's.
void put_wrapper(u8 (&wrapper)[imd5_wrapper_size], u64 payload_size, const u8 *md5);

// ---- The tables ----

// What the archive header's header_size holds for so many nodes and string
// bytes: the node table and the string table.
constexpr u64 tables_size(u64 num_nodes, u64 strings_size)
{
    return u64{sizeof(U8_node)} * num_nodes + strings_size;
}
// Where they end, from the archive's start: the data offset, or where it is
// aligned up from.
constexpr u64 tables_end(u64 num_nodes, u64 strings_size)
{
    return string_table_offset(num_nodes) + strings_size;
}

// A node as the format has it.
U8_node make_node(bool is_dir, u16 name_offset, u32 data_offset, u32 size);

// The archive's tables as bytes, each at its offset from the archive's start:
// the archive header, the node table and the string table, then zeros up to
// size.
class tables {
  public:
    // Room for the tables of num_nodes nodes and the strings, size bytes in
    // all (at least tables_end of them).
    error make(u64 num_nodes, const u8 *strings, size_t strings_size, u64 size);
    void put_header(const U8_archive_header &header);
    void put_node(u64 index, const U8_node &node);
    const std::vector<u8> &bytes() const { return bytes_; }

  private:
    std::vector<u8> bytes_;
};

// ---- The format's limits, met while writing ----

// The faults, each naming the entry shown. The archive outgrows its 32-bit
// offsets (max_archive_offset):
error archive_too_large(const std::string &shown);
// A new name would start where no 16-bit offset reaches (name_offset_limit):
error string_table_full(const std::string &shown);

} // namespace bundle::detail

#endif
