// The file system and the process, as both programs and the Python module
// use them: writing a container's tree into a directory, walking a directory
// tree to pack it, opening a container for random access, making the
// container's new file and putting it in place, and the stop signals that
// must find no incomplete file behind them. Every fault comes back as an
// error with the line the programs print for it; nothing here prints or
// exits.
//
// These declarations are the only way in. Behind them stands one
// implementation per system, platform/posix/ and platform/windows/, the only
// places where this project calls the system itself (but for the programs'
// entry points, which take their command line from Windows).
#ifndef BUNDLE_PLATFORM_H
#define BUNDLE_PLATFORM_H

#include <bundle/archive.h>
#include <bundle/error.h>
#include <bundle/format.h>
#include <bundle/pack.h>
#include <bundle/reader.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

using bundle::error;

// ---- The stop signals and the run's incomplete file ----
//
// A program's new file (a member, the header block, a container) may stand
// under a name of its own before it is complete: a name that was free, or a
// hidden one beside it. Such a name is noted in the process's stop watch
// when the file is made with `watched`, and removed by a stop signal or by
// remove_incomplete_file. Only one such file is open at a time.

// Takes the stop signals (interrupt, termination, hang-up), but those that
// whoever started the run ignores: they stay ignored. A stop signal removes
// the incomplete file, then ends the process as it would have without the
// handler, so the caller sees 128 + the signal's number; while a name is
// being made and noted, it waits for the note. A limit on file size becomes
// a write fault like any other, with its message and nothing partial left,
// instead of a silent death.
void catch_stop_signals();

// The run's work is done (its file in place): a stop signal from here on
// could only make a success look like an interruption, so it waits until the
// process has ended.
void hold_stop_signals();

// For a thread of the caller's that must leave the stop signals to the
// thread that handles them (the packer's threads).
void block_stop_signals_here();

// The incomplete file, if any, goes: the programs' fault path.
void remove_incomplete_file() noexcept;

// ---- An interrupt that every thread of a long call can see ----
//
// An interpreter that runs its SIGINT handler on one thread only, and only
// when that thread asks, leaves a long call's other threads blind to it.
// While counting, a SIGINT is counted where any thread can read it, then
// handed on to the handler that stood before, which runs as ever. Calls to
// these come one at a time (the Python module's under its lock); counts
// nest.

// Begins counting (or goes on, where counting already): false where no
// handler of the caller's stands (the default one, or the signal ignored),
// or the system has no such signal; then nothing is counted.
bool count_interrupts();
// Ends one count_interrupts that returned true; the last puts the handler
// that stood before back.
void stop_counting_interrupts();
// The SIGINTs counted so far, from any thread: a call sees one come as a
// change from the figure it read when it began.
unsigned interrupts_counted();

// ---- The process, for a run of many threads ----

// Under a limit on the address space or the data segment, the threads share
// one heap and take small stacks, so that the limit leaves room for buffers.
void fit_threads_to_a_memory_limit();

// A standard stream closed when the run began would be the next file
// opened: each is opened on the null device instead. With output_is_stdout,
// a closed standard output is the fault "Cannot write standard output: ...".
error open_closed_standard_streams(bool output_is_stdout);

#ifdef _WIN32
// The programs write UTF-8, which a console of Windows shows as text only in
// UTF-8's code page: where standard output is a console, the run takes that
// code page and gives the console's own back as it ends, on Ctrl-C too.
// Pipes, files and the null device take the bytes as they are, and nothing
// changes for them. Whether standard output is a console, by its handle.
bool show_utf8_on_a_console();
#endif

// ---- Writing a container's tree into a directory ----

// The reader's events become the tree: header.imet, every directory made and
// entered without following a link, every member written to a new file that
// takes its name only once the member is checked. A subclass may add to any
// event (unwrap-bundle's listing), calling this class's first. Two writers
// may run at once on two threads.
class tree_writer : public bundle::reader_events, public bundle::member_sink {
  public:
    struct options {
        // Large stored members are written on a thread of their own while
        // the reader hashes them.
        bool background = false;
        // The incomplete file is noted in the stop watch (the programs');
        // otherwise it is unnamed or hidden until complete.
        bool watched = false;
        // Members read whole are made, written and put in place on threads
        // beside the reader's, still in archive order, where the run may
        // take threads and memory and the files can be made unnamed: the
        // tree, the listing (shown) and the faults are those of one thread.
        bool side_by_side = false;
    };
    explicit tree_writer(options o);
    ~tree_writer() override;
    tree_writer(const tree_writer &) = delete;
    tree_writer &operator=(const tree_writer &) = delete;
    tree_writer(tree_writer &&) = delete;
    tree_writer &operator=(tree_writer &&) = delete;

    // Makes the output directory if missing and opens it, taken as it is
    // even when it is a link, as the user named it. Before any event.
    error open(const std::string &outdir);

    error header(const bundle::u8 *block) override;
    error enter_dir(std::string_view name, std::string_view path, int depth) override;
    error leave_dir(int depth) override;
    bundle::member_sink *member(const bundle::member_info &m) override;

    void begin(const bundle::member_info &m) override;
    void write(const bundle::u8 *p, size_t n) override;
    error commit(const bundle::member_info &m, bundle::u64 expanded) override;
    void abort() override;

    // Once the reading has ended, however: every member handed over is put
    // in place, and the text before any fault shown. The first fault of
    // putting a member in place, which comes before whatever the reading
    // met after it; none otherwise.
    error finish();

    struct state;

  protected:
    // A part of the listing, shown once every member before it is in place
    // (at once on one thread). whole: it ends a line.
    void show(std::string text, bool whole);
    // commit, and text shown once the member is in place: a fault of
    // putting it there comes instead, from this call or a later one.
    error commit_then_show(const bundle::member_info &m, bundle::u64 expanded, std::string text);
    // What show gives, in order, from whichever thread puts members in
    // place, one call at a time; several parts may come in one call.
    virtual void shown(std::string_view /*text*/, bool /*whole*/) {}

  private:
    std::unique_ptr<state> state_;
};

// ---- A container opened for random access ----

// A container file, read at any offset by any number of threads at once.
class random_file final : public bundle::random_source {
  public:
    // path as the user gave it, which its faults name. Nothing that arrives
    // in order only (a FIFO, a socket) can be read so: "Cannot read <path>:
    // Illegal seek".
    static bundle::result<std::unique_ptr<random_file>> open(const std::string &path);
    ~random_file() override;
    random_file(const random_file &) = delete;
    random_file &operator=(const random_file &) = delete;
    random_file(random_file &&) = delete;
    random_file &operator=(random_file &&) = delete;

    bundle::u64 size() const override { return size_; }
    bundle::result<size_t> read_at(bundle::u64 offset, bundle::u8 *dst, size_t n) override;

  private:
    random_file(std::intptr_t handle, bundle::u64 size, std::string name);
    std::intptr_t handle_; // a descriptor, or the system's handle
    bundle::u64 size_;
    std::string name_;
};

// Whether random_file reads the file at path as it is: a regular file whose
// size is that of its bytes, or a block device. What arrives in order only
// (a FIFO, a socket), a character device (/dev/zero, which never ends) or a
// file whose size says nothing (those of /proc, whose size is 0) is read
// front to back with stream_file instead, as unwrap-bundle reads any file.
bool reads_at_random(const std::string &path);

// A container file read in order, front to back, from its start. A FIFO is
// opened without waiting for a writer: its first read waits for one, as a
// blocking open would, and an interrupt counted meanwhile ends it.
class stream_file final : public bundle::source {
  public:
    // path as the user gave it, which its faults name.
    static bundle::result<std::unique_ptr<stream_file>> open(const std::string &path);
    ~stream_file() override;
    stream_file(const stream_file &) = delete;
    stream_file &operator=(const stream_file &) = delete;
    stream_file(stream_file &&) = delete;
    stream_file &operator=(stream_file &&) = delete;

    bundle::result<size_t> read(bundle::u8 *dst, size_t n) override;

  private:
    stream_file(std::intptr_t handle, std::string name);
    std::intptr_t handle_;
    std::string name_;
    bool awaiting_writer_ = false; // a FIFO that no writer was seen at yet
};

// ---- Packing a directory tree ----

class output_file;

// <dir>, as unwrap-bundle leaves a tree: header.imet at its top, every other
// name below it a member or a directory. Faults name <dir> as given, then
// the names below it.
class tree_reader {
  public:
    tree_reader();
    ~tree_reader();
    tree_reader(const tree_reader &) = delete;
    tree_reader &operator=(const tree_reader &) = delete;
    tree_reader(tree_reader &&) = delete;
    tree_reader &operator=(tree_reader &&) = delete;

    // Opens <dir>, less its trailing slashes, which would follow a link.
    error open(const std::string &dir);
    // <dir> as faults name it.
    const std::string &path() const;

    // The container being made (out), when it is a file the walk could come
    // to, and the directory it goes into, are refused wherever the walk
    // meets them: out may be nullptr, for a container made in memory.
    // <dir>/header.imet: a regular file of exactly header_block_size bytes.
    error read_header(bundle::u8 (&header)[bundle::header_block_size], const output_file *out);
    // Every name below <dir> but the top's header.imet, sorted by its bytes
    // and checked, into the plan.
    error walk(bundle::pack_plan &plan, const output_file *out);

    // The files' bytes for the packer, read again in node order.
    bundle::pack_input &input();
    // Told of each MiB or so of a file's bytes as input() reads it, on the
    // thread that reads it: a fault it returns stops the read and is its
    // fault. For a caller that shows a large file's progress, or stops
    // within one; without it, a file is read in one go.
    void tell(std::function<error(size_t)> told);
    // The threads ahead that the descriptors left over allow, for a tree of
    // this depth.
    static unsigned threads_ahead(int max_depth);
    // The threads the encoder takes for a file too large to be read ahead:
    // one per core the run may use, fewer under a memory limit.
    static unsigned encoder_threads();
    // The threads to read an original through with, before it is repacked
    // (read_options::threads).
    static unsigned original_threads();

    // The implementation's own, which a caller cannot name: another part of
    // it (the walk, the output) looks through it at this one.
    struct state;
    const state &inside() const { return *state_; }

  private:
    std::unique_ptr<state> state_;
};

// ---- The container's new file ----

// The container goes into a new file beside <file>, which takes its name
// only once complete: a fault or a stop leaves no part of it, and whatever
// stood under the name as it was. A FIFO, a socket or a device under the
// name, a link to one or to a directory, a directory, and a link to one of
// the process's standard streams are refused, as the rename would replace
// the node itself. A symbolic link to a file, or a dangling one, is
// replaced, not followed.
class output_file final : public bundle::container_sink {
  public:
    struct options {
        // The hidden names' prefix: ".<program>.<pid>.<n>".
        const char *program = "bundle";
        // The incomplete file is noted in the stop watch, and a stop signal
        // waits from the moment the file starts to be put in place.
        bool watched = false;
        // "-" is standard output: the container is made in an unnamed file
        // in $TMPDIR, then copied there.
        bool dash_is_stdout = false;
    };
    explicit output_file(options o);
    ~output_file() override;
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    output_file(output_file &&) = delete;
    output_file &operator=(output_file &&) = delete;

    // What stands at name, as given.
    error check(const std::string &name);
    // The directory the new file goes into, opened once, and what stands at
    // the name looked at again there: a rename in its path since the check
    // cannot lead the new file elsewhere.
    error open_dir();
    // A <file> inside the tree would be packed into itself on the next run,
    // or replace the tree's own header block or a member: "Refusing <file>:
    // it lies inside <dir>".
    error refuse_inside(const tree_reader &tree);
    // The new file, made before any of the work.
    error create();

    error write_at(bundle::u64 offset, const bundle::u8 *p, size_t n, bool lasting) override;
    error truncate(bundle::u64 size) override;
    error sync() override;

    // The container takes the name, or is copied to standard output.
    error finish();

    // The implementation's own, which a caller cannot name: another part of
    // it (the walk, the output) looks through it at this one.
    struct state;
    const state &inside() const { return *state_; }

  private:
    std::unique_ptr<state> state_;
};

} // namespace platform

#endif
