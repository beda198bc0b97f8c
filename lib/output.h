// The packers' output: bytes staged and written to the sink at known
// offsets, a large piece straight from where it lies, the tables patched in
// at the end. For pack and for edit alike.
#ifndef BUNDLE_LIB_OUTPUT_H
#define BUNDLE_LIB_OUTPUT_H

#include <bundle/error.h>
#include <bundle/format.h>
#include <bundle/pack.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace bundle::detail {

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
    u64 archive_end() const { return end() - header_block_size; }
    u64 aligned_archive_end() const
    {
        return (archive_end() + member_alignment - 1) / member_alignment * member_alignment;
    }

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

} // namespace bundle::detail

#endif
