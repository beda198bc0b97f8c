// The parts of reading that the streaming reader and the random-access index
// share, so that both check the same things in the same order and fault with
// the same lines: the archive's head and tables, the walk over its nodes, a
// member's wrapper, and reading one member through to a sink.
#ifndef BUNDLE_LIB_WALK_H
#define BUNDLE_LIB_WALK_H

#include <bundle/lz77.h>
#include <bundle/reader.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace bundle::detail {

// Memory from malloc, freed with its owner.
struct buffer {
    u8 *p = nullptr;
    buffer() = default;
    buffer(const buffer &) = delete;
    buffer &operator=(const buffer &) = delete;
    buffer(buffer &&other) noexcept : p(other.p) { other.p = nullptr; }
    buffer &operator=(buffer &&other) noexcept
    {
        std::swap(p, other.p);
        return *this;
    }
    ~buffer() { std::free(p); }
};

// Exactly n bytes, or the source's fault, or "Unexpected end of file".
error read_exact(source &src, void *dst, size_t n);

// What the archive's head says, once it has passed its checks.
struct archive_head {
    u32 num_nodes = 0; // the root's count, the root included
    u32 data_offset = 0;
    size_t strings_size = 0; // from the end of the node table to data_offset
};

// The U8 header and the root node, read from where src stands (just past
// the header block) and checked.
error read_archive_head(source &src, archive_head &head);

// The node table less the root, then the string table. Their buffers grow
// only as bytes arrive: a count claiming gigabytes on a small input costs
// about the input's own bytes, then ends as a short read.
error read_tables(source &src, const archive_head &head, buffer &nodes, buffer &strings);

// What the walk over the nodes meets, in order. Each call may end the walk
// with an error.
struct node_events {
    virtual ~node_events() = default;
    virtual error dir(const char *name, std::string_view path, int depth) = 0;
    // A member of size bytes, once gap bytes are passed over; at is where it
    // starts from the archive's start, as a reader that never seeks back
    // comes to it, its gap included.
    virtual error member(const char *name, std::string_view path, int depth, u32 gap, u64 at, u32 size) = 0;
    virtual error leave(int depth) = 0;
};

// Every node after the root, in table order, with the checks a node gets
// before anything is done for it: its name, the header block's name at the
// top, nesting, type, and the gap in front of a member.
error walk_nodes(const archive_head &head, const u8 *nodes, const u8 *strings, node_events &events);

// A member's wrapper, from its first bytes (have of them, up to 40): its tag,
// then its length field; sets compressed when the payload is an LZ77 stream.
error check_wrapper(const u8 *first, size_t have, u32 size, bool &compressed);

// Reads members, one at a time, from a source that stands at a member's first
// byte: checked and delivered to a sink as the streaming reader does it. Its
// buffers and decoder are kept from one member to the next.
class member_reader {
  public:
    member_reader() = default;
    member_reader(const member_reader &) = delete;
    member_reader &operator=(const member_reader &) = delete;
    ~member_reader() { lz77_decode_free(decoder_); }

    // m.size is the member's length; listener, when given, hears listed().
    error read(source &src, member_info &m, member_sink &sink, reader_events *listener);

  private:
    buffer piece_;
    buffer spare_; // the piece a sink may still be writing while the next is read
    lz77_decoder decoder_;
};

// Takes every member's bytes and drops them: a member only checked.
struct null_sink final : member_sink {
    void begin(const member_info & /*m*/) override {}
    void write(const u8 * /*p*/, size_t /*n*/) override {}
    error commit(const member_info & /*m*/, u64 /*expanded*/) override { return {}; }
    void abort() override {}
};

} // namespace bundle::detail

#endif
