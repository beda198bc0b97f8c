// Reading a container front to back, once: the header block, then every
// directory and member of the archive in archive order, each member checked
// (IMD5 tag, length, MD5 digest, LZ77 stream) and handed, expanded, to a sink
// the caller gives. The input is never sought, so it may be a pipe, and the
// reader's memory is about 1 MiB plus the node and string tables, whatever
// the members' sizes.
#ifndef BUNDLE_READER_H
#define BUNDLE_READER_H

#include <bundle/error.h>
#include <bundle/export.h>
#include <bundle/format.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace bundle {

// Bytes in order, from wherever the caller keeps them.
struct BUNDLE_API source {
    virtual ~source() = default;
    // Reads up to n bytes into dst: how many it read, fewer than n only where
    // the input ends; or the fault that kept it from reading, with the
    // message the programs print for it.
    virtual result<size_t> read(u8 *dst, size_t n) = 0;
    // The reader may call read on a thread of its own (one call at a time,
    // in order), so that what has arrived is checked, committed and listed
    // while the next bytes are awaited, as from a pipe whose writer pauses.
    // A source that only its caller's thread may read (an interpreter's
    // file object, a read that counts towards its thread's call) keeps the
    // default: it is read on the caller's thread alone.
    virtual bool read_on_any_thread() const { return false; }
};

// A container held in memory, which must outlive the source.
class BUNDLE_API memory_source : public source {
  public:
    memory_source(const u8 *data, size_t size) : data_(data), size_(size) {}
    result<size_t> read(u8 *dst, size_t n) override;
    bool read_on_any_thread() const override { return true; }

  private:
    const u8 *data_;
    size_t size_;
    size_t at_ = 0;
};

// A stream opened by the caller, read from where it stands; name is what a
// read fault calls it ("Cannot read <name>: <reason>").
class BUNDLE_API stdio_source : public source {
  public:
    stdio_source(std::FILE *fp, std::string name) : fp_(fp), name_(std::move(name)) {}
    result<size_t> read(u8 *dst, size_t n) override;
    // The stream's own lock orders the calls.
    bool read_on_any_thread() const override { return true; }

  private:
    std::FILE *fp_;
    std::string name_;
};

// One member of the archive, as the reader comes to it.
struct member_info {
    std::string_view name; // its node's name: one plain path component
    std::string_view path; // from the top, '/'-separated: "data/text/story.txt"
    int depth = 0;         // 1 at the top of the archive
    u32 size = 0;          // the member's length, its wrapper included
    // Known once the wrapper has been read, before begin: the payload is an
    // LZ77 stream.
    bool compressed = false;
    // The member is small enough (up to read_whole_most bytes) to be read
    // whole and its digest checked before begin: whatever the sink is given,
    // it then keeps. A larger one arrives in pieces, and its digest is known
    // only after the last.
    bool read_whole = false;
};

constexpr size_t read_whole_most = size_t{256} << 10;

// Where a member's bytes go: the stored bytes, or the stream's expansion.
struct BUNDLE_API member_sink {
    virtual ~member_sink() = default;
    // Before the first byte.
    virtual void begin(const member_info &m) = 0;
    // The next bytes, in order. A sink that cannot take them keeps its fault
    // and reports it from commit, so that a fault of the member itself, met
    // later, is the one reported. For a stored member that is not read whole,
    // the bytes stay as they are until the sink's next call returns, so they
    // may be written on another thread meanwhile; any other bytes only until
    // write returns.
    virtual void write(const u8 *p, size_t n) = 0;
    // Every byte is in and the member passed every check: the sink makes
    // what it holds final, or returns its kept fault. expanded is the
    // number of bytes written.
    virtual error commit(const member_info &m, u64 expanded) = 0;
    // The member is at fault, or the walk ends early: the sink drops what it
    // was given. Called only after begin.
    virtual void abort() = 0;
};

// What the reader meets, in archive order. A call that returns an error ends
// the walk, and read_container returns that error as it stands. Each event
// does nothing unless a caller's class makes it: a caller that only checks a
// container needs none of them.
struct BUNDLE_API reader_events {
    virtual ~reader_events() = default;
    // The header block: header_block_size bytes, never interpreted.
    virtual error header(const u8 * /*block*/) { return {}; }
    // The archive's root is sound: entries nodes follow it.
    virtual error archive(u32 /*entries*/) { return {}; }
    // A directory, entered; depth is its own, 1 at the top.
    virtual error enter_dir(std::string_view /*name*/, std::string_view /*path*/, int /*depth*/)
    {
        return {};
    }
    // The directory entered last at this depth is left.
    virtual error leave_dir(int /*depth*/) { return {}; }
    // A member's node: the sink for its bytes, or nullptr to have it read and
    // checked only. name, path and depth are set; the rest comes with begin.
    virtual member_sink *member(const member_info & /*m*/) { return nullptr; }
    // Every byte of the member has been read, and its tag and length looked
    // at; its digest and stream are judged next. The programs' listing line
    // begins here, so that a member's fault follows its name.
    virtual void listed(const member_info & /*m*/) {}
};

// Reads the container from src to its last member, calling events as it
// goes. Returns the first fault, with the message and in the order of the
// checks that unwrap-bundle makes: a fault found in a member after its sink
// was begun aborts the sink first. The tree is judged as it will stand on
// disk: a directory where a file of its name was written is refused before
// enter_dir, and a file where a directory of its name was made once it has
// passed its own checks, before commit (the sink is aborted), each with
// unwrap-bundle's line and a write fault's number (EISDIR, ENOTDIR). A file
// written again, or a directory entered again, is no fault.
BUNDLE_API error read_container(source &src, reader_events &events);

// How many threads a reading takes, where its caller chooses. Whatever the
// number, the events, the sinks' calls and the result are those of one
// thread: the others only take work off it.
struct read_options {
    // 0: bundle::default_threads(). 1: everything on the caller's thread.
    unsigned threads = 0;
    // Runs first on every thread the reader starts (to block signals that
    // the caller's thread takes, say).
    void (*thread_start)() = nullptr;
};
BUNDLE_API error read_container(source &src, reader_events &events, const read_options &options);

} // namespace bundle

#endif
