// A container opened for random access: its entries indexed once, then any
// member read, expanded and checked, without reading the others. The index
// costs memory in proportion to the node table and the string table only,
// never to the members.
#ifndef BUNDLE_ARCHIVE_H
#define BUNDLE_ARCHIVE_H

#include <bundle/error.h>
#include <bundle/export.h>
#include <bundle/format.h>
#include <bundle/reader.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bundle {

// Bytes that can be read at any offset, from wherever the caller keeps them.
struct BUNDLE_API random_source {
    virtual ~random_source() = default;
    // The number of bytes there are.
    virtual u64 size() const = 0;
    // Reads up to n bytes at offset into dst: how many it read, fewer than
    // n only where the bytes end; or the fault that kept it from reading,
    // with the message the programs print for it. An archive read from
    // several threads at once calls it from each.
    virtual result<size_t> read_at(u64 offset, u8 *dst, size_t n) = 0;
};

// A container held in memory, which must outlive the source.
class BUNDLE_API memory_random_source : public random_source {
  public:
    memory_random_source(const u8 *data, size_t size) : data_(data), size_(size) {}
    u64 size() const override { return size_; }
    result<size_t> read_at(u64 offset, u8 *dst, size_t n) override;

  private:
    const u8 *data_;
    size_t size_;
};

// A container in a file the caller opened ("rb"), read at any offset; name
// is what a read fault calls it. Reads from several threads take turns.
class BUNDLE_API stdio_random_source : public random_source {
  public:
    // The file's size is found by seeking to its end: a file that cannot be
    // sought (a pipe, a FIFO) is that fault ("Cannot read <name>: Illegal
    // seek"), and there is no source.
    static result<std::unique_ptr<stdio_random_source>> open(std::FILE *fp, std::string name);
    ~stdio_random_source() override;
    stdio_random_source(const stdio_random_source &) = delete;
    stdio_random_source &operator=(const stdio_random_source &) = delete;
    u64 size() const override { return size_; }
    result<size_t> read_at(u64 offset, u8 *dst, size_t n) override;

  private:
    stdio_random_source(std::FILE *fp, std::string name, u64 size);
    std::FILE *fp_;
    std::string name_;
    u64 size_;
    struct turns;
    std::unique_ptr<turns> turns_;
};

// A random source read in order, from an offset up to an end (by default,
// its size): how the streaming reader reads a container held for random
// access. With a buffer, reads smaller than it come from it, so that a
// member's padding or a small member costs no call of the source each, and
// larger ones go straight into the caller's memory; without one, every read
// goes to the source as it is, and nothing is read that was not asked for
// (as the index reads: its tables and wrappers only).
class BUNDLE_API sequential_source final : public source {
  public:
    explicit sequential_source(random_source &src, u64 from = 0, u64 end = ~u64{0}, size_t buffer = 0)
        : src_(src), at_(from), end_(std::min(end, src.size())), buffer_size_(buffer)
    {
    }
    result<size_t> read(u8 *dst, size_t n) override;

  private:
    random_source &src_;
    u64 at_; // the next offset to read from the source
    u64 end_;
    size_t buffer_size_;
    std::vector<u8> buffer_; // taken when a small read first wants it
    size_t from_ = 0;        // buffer_[from_, to_) holds the bytes before at_
    size_t to_ = 0;
};

// One entry of the archive, directory or member.
struct archive_entry {
    u32 parent = 0;      // the index of its directory in entries(), or no_parent at the top
    u32 name_offset = 0; // where its name starts in the string table
    int depth = 0;       // 1 at the top
    bool is_dir = false;
    // Members only:
    bool compressed = false; // the payload is an LZ77 stream
    u64 offset = 0;          // where the member starts, from the archive's start
    u32 size = 0;            // the member's length, its wrapper included
    // A stream's second word: the expanded length its packer wrote, which no
    // reader needs and nothing checks; a hint for room, never to be trusted.
    u32 stated_size = 0;
    // The MD5 digest its wrapper stores, as it stands: read() checks it.
    u8 digest[sizeof(imd5_header_t::md5)] = {};
};

constexpr u32 no_parent = 0xFFFFFFFF;

class BUNDLE_API archive {
  public:
    // Indexes the container that src holds; src must outlive the archive.
    // Every node is checked as the streaming reader checks it, and every
    // member's wrapper (its tag and length) and extent, but no digest and no
    // stream: those are read() and check()'s. On a fault, the archive keeps
    // the entries before it, in archive order, and returns the fault; a
    // header block, archive header or root at fault leaves no entries.
    error open(random_source &src);

    // The header block, once open has read it; empty before.
    const std::vector<u8> &header() const { return header_; }
    // Every entry in archive order, the root left out.
    const std::vector<archive_entry> &entries() const { return entries_; }
    // The fault that ended open, if any; the entries stop before it.
    const error &open_fault() const { return fault_; }

    // An entry whose fields do not fit this archive's tables (one from
    // another archive, say) has an empty name and path, and read() refuses
    // it as a usage fault.
    std::string_view name(const archive_entry &e) const;
    // From the top, '/'-separated, with no slash at either end.
    std::string path(const archive_entry &e) const;
    // The entry at a path such as path() gives, or nullptr.
    const archive_entry *find(std::string_view path) const;

    // The member's bytes, expanded and checked, to a sink, as the streaming
    // reader hands them over (commit or abort included). The archive is not
    // changed by reading it: several threads may read it at once.
    error read(const archive_entry &e, member_sink &sink) const;
    // The same, into memory: out holds the bytes only when there is no fault.
    error read(const archive_entry &e, std::vector<u8> &out) const;

    // Reads the whole container through, writing nothing, and returns the
    // first fault the streaming reader would meet, with its message: what
    // unwrap-bundle would report.
    error check() const;

  private:
    // An edit stands on the index, and takes its string table whole.
    friend class edit;
    friend class member_stream;

    // An edit's original is only read and written into a new container:
    // its names are judged as no file on this system is to take them.
    error open(random_source &src, name_use use);
    bool sound(const archive_entry &e) const;
    // Why read() refuses an entry, if it does: the caller's slip.
    error refusal(const archive_entry &e) const;
    std::string_view name_at(u32 offset) const;

    random_source *src_ = nullptr;
    std::vector<u8> header_;
    std::vector<u8> strings_;
    std::vector<archive_entry> entries_;
    // A directory's children name it by the index of the first directory of
    // the same path, as the tree on disk merges directories named twice.
    std::vector<u32> dir_id_;
    // Each entry's index, sorted by its parent's id, its name and its index.
    std::vector<u32> by_name_;
    error fault_;
};

// One member read as a stream, as its caller asks for its bytes: expanded
// and checked piece by piece, in memory bounded by a piece of the payload
// and what it expands to (64 KiB and 9 times that), never by the member.
// The checks are read()'s, with its lines; the digest, and a stream's fault,
// which waits for it, are known only once the payload has been read to its
// end: the read that reaches the end returns the fault instead of 0, and a
// stream dropped before it has checked nothing. The archive must outlive it.
class BUNDLE_API member_stream {
  public:
    member_stream(const archive &a, const archive_entry &e);
    ~member_stream();
    member_stream(const member_stream &) = delete;
    member_stream &operator=(const member_stream &) = delete;
    member_stream(member_stream &&) = delete;
    member_stream &operator=(member_stream &&) = delete;

    // Up to n bytes into dst, fewer only where the member ends: how many,
    // 0 once every byte has been given and every check passed; or the
    // member's fault, then the same again. A read of 0 bytes returns the
    // fault met so far: a refusal, or the wrapper's, met as it is made.
    result<size_t> read(u8 *dst, size_t n);

  private:
    struct state;
    std::unique_ptr<state> state_;
};

} // namespace bundle

#endif
