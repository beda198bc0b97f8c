// The parts of reading that the streaming reader and the random-access index
// share, so that both check the same things in the same order and fault with
// the same lines: the archive's head and tables, the walk over its nodes, a
// member's wrapper, and reading one member through to a sink.
#ifndef BUNDLE_LIB_WALK_H
#define BUNDLE_LIB_WALK_H

#include <bundle/lz77.h>
#include <bundle/reader.h>
#include <bundle/threads.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// An entry that would take the header block's own file at the top of the
// tree (is_header_file): the reader's refusal, and the packers'.
error header_file_fault();

// Every node after the root, in table order, with the checks a node gets
// before anything is done for it: its name, the header block's name at the
// top, nesting, type, and the gap in front of a member.
// use: whether the names go on disk here, or only into another container.
error walk_nodes(const archive_head &head, const u8 *nodes, const u8 *strings, node_events &events,
                 name_use use = name_use::on_disk);

// A member's wrapper, from its first bytes (have of them, up to 40): its tag,
// then its length field; sets compressed when the payload is an LZ77 stream.
error check_wrapper(const u8 *first, size_t have, u32 size, bool &compressed);

// The tree as unwrap-bundle leaves it on disk, as far as the archive makes
// it: under which names of each directory it made a directory, and under
// which it wrote a file. A directory of a name where it wrote a file cannot
// be entered, and a file cannot take the name of a directory it made, so
// each is the fault the program meets there, with its line and with the
// system's number for it (a write fault, as the file system's refusal is);
// a file written again and a directory entered again are none. Directories
// of one path are one, as the program enters the one it made.
class disk_tree {
  public:
    disk_tree() = default;
    disk_tree(const disk_tree &) = delete;
    disk_tree &operator=(const disk_tree &) = delete;

    // Room for the names of so many nodes, made once before the walk: their
    // table is in memory, so memory follows the bytes present, and no node
    // costs an allocation of its own. Every name given is then a view of
    // strings, the string table, which outlives the tree.
    error reserve(u32 nodes, const u8 *strings);
    // The walk enters the directory name at depth (1 at the top), inside
    // the one it entered last at the depth above.
    error enter(std::string_view name, int depth);
    // A file is about to take the name, at depth.
    error file(std::string_view name, int depth);

  private:
    // One name of one directory, in a table of open addressing that is never
    // more than two thirds full.
    struct slot {
        u32 dir = 0;        // its directory, by id; 0 for the top
        u32 what = no_name; // the directory's own id, is_file, or no_name: a free slot
        u32 name = 0;       // where the name starts in the string table
        u32 size = 0;
    };
    static constexpr u32 is_file = 0;
    static constexpr u32 no_name = 0xFFFFFFFF;
    // The slot of name in dir: its own, or the free one where it goes.
    slot &find(u32 dir, std::string_view name);

    const char *strings_ = nullptr;
    std::vector<slot> slots_;          // a power of two
    u32 open_[max_open_dirs + 1] = {}; // the id of the directory entered last at each depth
    u32 next_id_ = 1;
};

// Reads the container through as unwrap-bundle extracts it, writing nothing:
// the first fault it would meet, or none. use: as walk_nodes's.
error read_through(source &src, const read_options &options = {}, name_use use = name_use::on_disk);

// A member read ahead whole, in pieces of read_whole_most bytes (the last
// may be shorter), with the MD5 digest of its payload made already.
struct held_member {
    std::vector<u8 *> pieces;
    u8 digest[16] = {};
};

// Reads members, one at a time, from a source that stands at a member's first
// byte: checked and delivered to a sink as the streaming reader does it. Its
// buffers and decoder are kept from one member to the next.
class member_reader {
  public:
    member_reader() = default;
    member_reader(const member_reader &) = delete;
    member_reader &operator=(const member_reader &) = delete;

    // m.size is the member's length; listener, when given, hears listed().
    // tree, when given, must take the member as a file before the sink may
    // commit it, once the member has passed its own checks.
    // held, when given, is the member's bytes and digest, and src is not read.
    error read(source &src, member_info &m, member_sink &sink, reader_events *listener, disk_tree *tree,
               const held_member *held = nullptr);
    // From now on, a member read in pieces is hashed on a thread of its own
    // (started with thread_start first, if given) while this one expands and
    // delivers it. Where no thread can be had, the hashing stays here.
    // The run commits to threads during the first member read in pieces,
    // once every buffer that reading as one thread needs from then on is
    // taken; where one cannot be, it stays with one thread to its end.
    void hash_beside(void (*thread_start)());
    // Threads may now take memory: whatever they take, or cannot, reading
    // goes on as one thread does.
    bool committed() const { return threads_ == threads::committed; }

  private:
    // The rest of one thread's buffers, during a member in pieces of that kind.
    bool commit(bool compressed);
    // The hasher, its thread started with the first member it is to hash.
    background_worker *started_hasher();

    enum class threads { none, undecided, committed } threads_ = threads::none;

    std::unique_ptr<background_worker> hasher_;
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
