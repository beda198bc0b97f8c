// The Python module bundle: a container opened from a file or from bytes,
// its entries listed and looked up, any member read, the whole checked or
// extracted as unwrap-bundle extracts it. The work itself is libbundle's and
// the shared tree writer's; this file only carries Python's objects to them
// and their faults back as Python's exceptions.
//
// Sections: faults; sources; reading (Entry, Container); extracting;
// packing (pack, Builder); the module.

#include <bundle/archive.h>
#include <bundle/edit.h>
#include <bundle/error.h>
#include <bundle/lz77.h>
#include <bundle/pack.h>
#include <bundle/reader.h>
#include <bundle/version.h>
#include <platform/platform.h>

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;
using bundle::error;
using bundle::error_kind;

namespace {

// Arguments taken as any object and converted by the call itself: a wrong
// one is the call's own short TypeError ("expected str, bytes or os.PathLike
// object, not int"), never pybind11's list of overloads that repeats every
// argument given, however large. help() names them as the stub types them.
struct any_arg {
    py::object obj;
    operator const py::object &() const { return obj; } // NOLINT(google-explicit-constructor)
    PyObject *ptr() const { return obj.ptr(); }
};
struct path_arg : any_arg {};     // str, bytes or os.PathLike
struct buffer_arg : any_arg {};   // a bytes-like object
struct source_arg : any_arg {};   // what bundle.open() reads
struct progress_arg : any_arg {}; // None, or a callable(done, total)
struct members_arg : any_arg {};  // None, or paths

} // namespace

namespace pybind11::detail {
template <class T, const char *...> struct any_arg_caster {
    bool load(handle src, bool /*convert*/)
    {
        value.obj = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const T &v, return_value_policy /*policy*/, handle /*parent*/)
    {
        return v.obj.inc_ref();
    }
    operator T &() { return value; } // NOLINT(google-explicit-constructor)
    template <class U> using cast_op_type = T &;
    T value;
};
template <> struct type_caster<path_arg> : any_arg_caster<path_arg> {
    static constexpr auto name = const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]");
};
template <> struct type_caster<buffer_arg> : any_arg_caster<buffer_arg> {
    static constexpr auto name = const_name("collections.abc.Buffer");
};
template <> struct type_caster<source_arg> : any_arg_caster<source_arg> {
    static constexpr auto name =
        const_name("str | os.PathLike[str] | os.PathLike[bytes] | collections.abc.Buffer | typing.BinaryIO");
};
template <> struct type_caster<members_arg> : any_arg_caster<members_arg> {
    static constexpr auto name =
        const_name("collections.abc.Iterable[str | bytes | os.PathLike[str] | os.PathLike[bytes]] | None");
};
template <> struct type_caster<progress_arg> : any_arg_caster<progress_arg> {
    static constexpr auto name = const_name("collections.abc.Callable[[int, int], object] | None");
};
} // namespace pybind11::detail

namespace {

// ---------------------------------------------------------------- faults

// bundle.Error, made when the module is.
PyObject *format_error = nullptr;

// Bytes from the file system or the archive, as os.fsdecode gives them:
// every byte survives, as a surrogate where it is not the encoding's.
py::str fsdecode(std::string_view s)
{
    PyObject *o = PyUnicode_DecodeFSDefaultAndSize(s.data(), Py_ssize_t(s.size()));
    if (o == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// An OSError of the given number, its strerror the tool's line and its
// filename what the call was given: Python picks the subclass that fits the
// number (FileNotFoundError for ENOENT). A refusal that no system call made
// (a device, a FIFO where a file must go) has no number of its own: it is
// EINVAL, as the kind of file given is no argument the call takes, so that
// errno and strerror are never None.
void set_os_error(int code, const py::str &msg, const py::handle &filename)
{
    PyObject *exc = PyObject_CallFunction(PyExc_OSError, "iOO", code != 0 ? code : EINVAL, msg.ptr(),
                                          filename ? filename.ptr() : Py_None);
    if (exc == nullptr)
        return; // the call's own exception stands
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

// A fault's line as Python shows it: decoded as os.fsdecode does, so that a
// name that is not UTF-8 survives in it.
py::str fault_line(const error &err) { return fsdecode(bundle::as_one_line(err.message)); }

// filename: the path the call was given, for an OSError.
[[noreturn]] void raise_fault(const error &err, const py::handle &filename = py::handle())
{
    const py::str msg = fault_line(err);
    switch (err.kind) {
    case error_kind::read:
    case error_kind::write: set_os_error(err.code, msg, filename); break;
    case error_kind::memory: PyErr_SetObject(PyExc_MemoryError, msg.ptr()); break;
    // The one call the library refuses: a directory read as a member.
    case error_kind::usage: set_os_error(EISDIR, msg, filename); break;
    case error_kind::format:
    case error_kind::none: PyErr_SetObject(format_error, msg.ptr()); break;
    }
    throw py::error_already_set();
}

// A refusal of the caller's (a path given twice, a file where a directory
// is) is a ValueError; any other fault as raise_fault makes it.
void raise_refusal(const error &err)
{
    if (err.kind == error_kind::usage) {
        PyErr_SetObject(PyExc_ValueError, fault_line(err).ptr());
        throw py::error_already_set();
    }
    if (err)
        raise_fault(err);
}

// ---------------------------------------------------------------- sources

// What a path argument names, as the bytes the system takes.
std::string fs_bytes(const py::object &path)
{
    PyObject *p = PyOS_FSPath(path.ptr());
    if (p == nullptr)
        throw py::error_already_set();
    py::object fspath = py::reinterpret_steal<py::object>(p);
    if (PyUnicode_Check(p)) {
        PyObject *b = PyUnicode_EncodeFSDefault(p);
        if (b == nullptr)
            throw py::error_already_set();
        fspath = py::reinterpret_steal<py::object>(b);
    }
    std::string out(PyBytes_AS_STRING(fspath.ptr()), size_t(PyBytes_GET_SIZE(fspath.ptr())));
    if (out.find('\0') != std::string::npos)
        throw py::value_error("embedded null byte");
    return out;
}

// A bytes-like object's bytes, in order, whatever its shape: a buffer with
// strides (a memoryview sliced with a step) is gathered, never read as if it
// were contiguous, which would take the wrong bytes or run past its end.
std::vector<bundle::u8> buffer_bytes(const py::handle &obj)
{
    Py_buffer view{};
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_FULL_RO) != 0)
        throw py::error_already_set();
    std::vector<bundle::u8> out;
    try {
        out.resize(size_t(view.len));
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    const int copied = PyBuffer_ToContiguous(out.data(), &view, view.len, 'C');
    PyBuffer_Release(&view);
    if (copied != 0)
        throw py::error_already_set();
    return out;
}

// ---------------------------------------------------------------- nesting

// The locks this thread holds for the calls on its stack. A progress
// callback runs on the calling thread while its call holds the container
// (or the builder): a call of its own that waits for what is held would
// wait for ever, so it is refused instead.
class held_here {
  public:
    explicit held_here(const void *lock) : lock_(lock) { held().push_back(lock_); }
    ~held_here() { held().pop_back(); }
    held_here(const held_here &) = delete;
    held_here &operator=(const held_here &) = delete;
    held_here(held_here &&) = delete;
    held_here &operator=(held_here &&) = delete;

    static bool holds(const void *lock)
    {
        return std::find(held().begin(), held().end(), lock) != held().end();
    }

    // With the GIL held, before call waits for lock.
    static void refuse(const void *lock, const char *call)
    {
        if (holds(lock))
            throw std::runtime_error(std::string(call) + " cannot be called from its own object's progress");
    }

  private:
    static std::vector<const void *> &held()
    {
        thread_local std::vector<const void *> locks;
        return locks;
    }
    const void *lock_;
};

// ---------------------------------------------------------------- stopping

// Ctrl-C as the work sees it on every thread. Python runs a signal's handler
// on its main thread only, when that thread next asks: a call whose work
// waits on threads of its own (the packer's, which compress a file each)
// asks too seldom. While such a call runs on the main thread under
// Python's own SIGINT handler (KeyboardInterrupt), the signal also counts
// here, for any thread of the work to see at its next source, sink or input
// call; Python's handler is called as ever, so that the exception comes
// once the work has stopped. Elsewhere, or under a handler of the user's,
// only the steps' checks below see it. With the GIL held, for a call's
// life: the GIL makes the platform's counting one call at a time.
class interrupt_hook {
  public:
    interrupt_hook()
    {
        const asked *python = asked_;
        if (!python->current_thread().is(python->main_thread()) ||
            !python->getsignal(python->sigint).is(python->default_int_handler))
            return;
        if (!platform::count_interrupts())
            return;
        held_ = true;
        seen_ = platform::interrupts_counted();
    }
    ~interrupt_hook()
    {
        if (held_)
            platform::stop_counting_interrupts();
    }
    interrupt_hook(const interrupt_hook &) = delete;
    interrupt_hook &operator=(const interrupt_hook &) = delete;
    interrupt_hook(interrupt_hook &&) = delete;
    interrupt_hook &operator=(interrupt_hook &&) = delete;

    // A SIGINT came since the call began. From any thread.
    bool tripped() const { return held_ && platform::interrupts_counted() != seen_; }

    // Asked of Python once, as the module loads: an import lets the GIL go,
    // so one made on a call's first use (under a static's guard) lets a
    // second thread wait on that guard holding the GIL, and neither ends.
    static void take_handles()
    {
        const py::module_ signal = py::module_::import("signal");
        const py::module_ threading = py::module_::import("threading");
        // Never freed: the interpreter may be gone before the statics.
        asked_ =
            new asked{threading.attr("current_thread"), threading.attr("main_thread"),
                      signal.attr("getsignal"), signal.attr("SIGINT"), signal.attr("default_int_handler")};
    }

  private:
    // A handle on each, so that a read of a small member costs no lookups.
    struct asked {
        py::object current_thread, main_thread, getsignal, sigint, default_int_handler;
    };
    static inline const asked *asked_ = nullptr;

    bool held_ = false;
    unsigned seen_ = 0;
};

// A long call's way back to Python while the GIL is let go: every step of
// its bytes, on the thread that made the call, the GIL is taken back for a
// moment, a pending signal's handler runs (Ctrl-C's raises
// KeyboardInterrupt there) and the caller's progress is called. An
// exception from either stops the work: the call's sources, sinks and
// inputs then fail with stopped(), the library unwinds as from any other
// fault (a member begun is aborted, its file never named), and the call
// raises the exception itself. Python runs a signal's handler on its main
// thread only: a call made on another thread stops for its progress alone.
class watch;

// The watch of the call that this thread is making, for the reads of the
// container that every call shares; none outside a call.
thread_local watch *active_watch = nullptr;

class watch {
  public:
    // At 1 MiB a step, the GIL is taken back at most a few hundred times a
    // second, and a stop is met within a few milliseconds of the signal.
    static constexpr bundle::u64 step = bundle::u64{1} << 20;
    // As often as a step of a few hundred MiB a second would come.
    static constexpr std::chrono::milliseconds poll_every{5};

    // With the GIL held. progress: None, or a callable(done, total).
    watch(py::object progress, bundle::u64 total) : progress_(std::move(progress)), total_(total)
    {
        if (!progress_.is_none() && PyCallable_Check(progress_.ptr()) == 0)
            throw py::type_error("progress must be callable, not " +
                                 std::string(Py_TYPE(progress_.ptr())->tp_name));
    }
    watch(const watch &) = delete;
    watch &operator=(const watch &) = delete;
    watch(watch &&) = delete;
    watch &operator=(watch &&) = delete;

    // What the work comes to, where it is known only once the GIL is let go.
    void expect(bundle::u64 total) { total_ = total; }

    // n more bytes of the work's progress (done), or of work that shows in
    // none (its output, say): false once the work is to stop. From any
    // thread, with the GIL let go.
    bool pass(bundle::u64 n) { return tick(done_ += n); }
    bool work(bundle::u64 n) { return tick(done_ + (work_ += n)); }
    // Between the pieces of work that neither reads nor writes for a while
    // (the encoding of a large file): false once the work is to stop. On
    // the calling thread, the GIL is taken back at most every poll_every.
    bool poll()
    {
        if (stopped_)
            return false;
        if (hook_.tripped()) {
            stopped_ = true;
            return false;
        }
        if (std::this_thread::get_id() != thread_)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - polled_ < poll_every)
            return true;
        polled_ = now;
        return look(std::min(done_.load(), total_), false);
    }
    // Told to the library as its stop.
    error stop_fault() { return poll() ? error{} : stopped(); }

    // The work is done: progress is told of all of it, even of none. With
    // the GIL let go.
    void finish()
    {
        if (!stopped_ && !progress_.is_none())
            look(total_, true);
    }

    // With the GIL held, after the work: raises what stopped it, if any.
    void raise_if_stopped()
    {
        if (!stopped_)
            return;
        if (caught_) {
            caught_->restore();
            caught_.reset();
            throw py::error_already_set();
        }
        // Stopped by the hook: Python's handler raises, as it would have at
        // the next step. One already run (at a step) raised there.
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }

    static error stopped() { return {error_kind::usage, "Stopped"}; }

  private:
    bool tick(bundle::u64 at)
    {
        if (stopped_)
            return false;
        if (hook_.tripped()) {
            stopped_ = true;
            return false;
        }
        if (at < next_ || std::this_thread::get_id() != thread_)
            return true;
        next_ = at + step;
        return look(std::min(done_.load(), total_), false);
    }

    // The progress is told of each step of its own bytes, and of the end
    // once, when the work is done: bytes counted as they are about to be
    // read reach the whole before the last of them is used.
    bool told(bundle::u64 done, bool end)
    {
        if (progress_.is_none() || ended_)
            return false;
        if (end)
            ended_ = true;
        else if (done >= total_ || done < told_ + step)
            return false;
        told_ = done;
        return true;
    }

    // On the calling thread.
    bool look(bundle::u64 done, bool end)
    {
        const py::gil_scoped_acquire locked;
        try {
            if (PyErr_CheckSignals() != 0)
                throw py::error_already_set();
            if (told(done, end)) {
                // A call the progress makes counts its reads on a watch
                // of its own, or none, never on this one.
                watch *const outer = active_watch;
                active_watch = nullptr;
                try {
                    progress_(done, total_);
                } catch (...) {
                    active_watch = outer;
                    throw;
                }
                active_watch = outer;
            }
        } catch (py::error_already_set &e) {
            caught_.emplace(std::move(e));
            stopped_ = true;
        }
        return !stopped_;
    }

    py::object progress_;
    bundle::u64 total_;
    std::atomic<bundle::u64> done_{0};
    std::atomic<bundle::u64> work_{0};
    bundle::u64 next_ = step;
    std::chrono::steady_clock::time_point polled_ = std::chrono::steady_clock::now();
    bundle::u64 told_ = 0;
    bool ended_ = false;
    std::atomic<bool> stopped_{false};
    std::optional<py::error_already_set> caught_;
    const std::thread::id thread_ = std::this_thread::get_id();
    const interrupt_hook hook_;
};

// Makes the watch the thread's for the call's life, the GIL let go.
class watching {
  public:
    explicit watching(watch &w) : before_(active_watch) { active_watch = &w; }
    ~watching() { active_watch = before_; }
    watching(const watching &) = delete;
    watching &operator=(const watching &) = delete;
    watching(watching &&) = delete;
    watching &operator=(watching &&) = delete;

  private:
    watch *before_;
};

// The container as every call reads it: each read counts towards the
// reading thread's call, and fails once that call is to stop.
class watched_source final : public bundle::random_source {
  public:
    explicit watched_source(bundle::random_source &in) : in_(in) {}
    bundle::u64 size() const override { return in_.size(); }
    bundle::result<size_t> read_at(bundle::u64 offset, bundle::u8 *dst, size_t n) override
    {
        if (active_watch != nullptr && !active_watch->pass(n))
            return watch::stopped();
        return in_.read_at(offset, dst, n);
    }

  private:
    bundle::random_source &in_;
};

// A container's bytes as a call writes them: each write counts towards the
// call's work, and fails once the call is to stop.
class watched_sink final : public bundle::container_sink {
  public:
    watched_sink(bundle::container_sink &out, watch &w) : out_(out), watch_(w) {}
    error write_at(bundle::u64 offset, const bundle::u8 *p, size_t n, bool lasting) override
    {
        if (!watch_.work(n))
            return watch::stopped();
        return out_.write_at(offset, p, n, lasting);
    }
    error truncate(bundle::u64 size) override { return out_.truncate(size); }
    error sync() override { return out_.sync(); }

  private:
    bundle::container_sink &out_;
    watch &watch_;
};

// ---------------------------------------------------------------- reading

// A binary file object's read(n), in order, called with the GIL let go:
// it is taken for each read of at most a piece, and a pending signal's
// handler runs between them, so that Ctrl-C stops a large read and other
// threads run meanwhile. What read raises (or a signal's handler), or a
// str where bytes belong, stops the reading and is raised.
class python_source final : public bundle::source {
  public:
    explicit python_source(py::object read) : read_(std::move(read)) {}
    bundle::result<size_t> read(bundle::u8 *dst, size_t n) override
    {
        constexpr size_t piece = size_t{1} << 20;
        size_t have = 0;
        const py::gil_scoped_acquire locked;
        try {
            while (have < n) {
                if (have != 0) {
                    const py::gil_scoped_release between;
                }
                if (PyErr_CheckSignals() != 0)
                    throw py::error_already_set();
                const py::object got = read_(std::min(n - have, piece));
                if (got.is_none() || !PyObject_CheckBuffer(got.ptr()))
                    throw py::type_error("bundle.open() reads a binary file: read() gave " +
                                         std::string(Py_TYPE(got.ptr())->tp_name));
                const std::vector<bundle::u8> bytes = buffer_bytes(got);
                if (bytes.size() > std::min(n - have, piece))
                    throw py::value_error("read(n) gave more than n bytes");
                if (bytes.empty())
                    break;
                std::copy(bytes.begin(), bytes.end(), dst + have);
                have += bytes.size();
            }
        } catch (py::error_already_set &e) {
            caught_.emplace(std::move(e));
            return watch::stopped();
        } catch (const py::builtin_exception &e) {
            e.set_error();
            caught_.emplace();
            return watch::stopped();
        }
        return have;
    }
    // With the GIL held, after the reading.
    void raise_if_failed()
    {
        if (caught_) {
            caught_->restore();
            throw py::error_already_set();
        }
    }

  private:
    py::object read_;
    std::optional<py::error_already_set> caught_;
};

class container;
// A stream's expanded length, found by reading it through once.
py::int_ expanded_size(const container &c, const bundle::archive_entry &e);

// One entry, as iteration and lookup hand it out: a snapshot of the index.
struct entry_view {
    py::str path;
    bool is_dir = false;
    py::object size; // None for a directory
    bool compressed = false;
    // Members only, None for a directory:
    // Expanded; None for a stream until it is first asked for, then kept.
    mutable py::object file_size;
    py::object offset; // where the member starts in the container
    py::object digest; // the 16 bytes its wrapper stores
    // A stream's, to expand it when its file_size is first asked for.
    mutable std::shared_ptr<const container> owner;
    const bundle::archive_entry *entry = nullptr;

    const py::object &expanded() const
    {
        if (file_size.is_none() && owner) {
            file_size = expanded_size(*owner, *entry);
            owner.reset();
        }
        return file_size;
    }

    // What the index knows, never expanding a member: what compares. The
    // digest stands for the bytes, so the expanded length adds nothing.
    py::tuple known() const { return py::make_tuple(path, is_dir, size, compressed, offset, digest); }
    // Every field, in order, the expanded length None where it was never
    // found: what pickles, which neither expands nor needs the container
    // open.
    py::tuple fields() const
    {
        return py::make_tuple(path, is_dir, size, compressed, file_size, offset, digest);
    }
    static entry_view from(const py::tuple &t)
    {
        if (t.size() != 7)
            throw py::value_error("an Entry's state is 7 fields");
        return {
            t[0].cast<py::str>(), t[1].cast<bool>(), t[2], t[3].cast<bool>(), t[4], t[5], t[6], {}, nullptr};
    }
};

class container : public std::enable_shared_from_this<container> {
  public:
    container() = default;
    ~container()
    {
        if (has_view_)
            PyBuffer_Release(&view_);
    }
    container(const container &) = delete;
    container &operator=(const container &) = delete;
    container(container &&) = delete;
    container &operator=(container &&) = delete;

    // A file, opened once and read with pread from then on; the GIL is let
    // go, as a slow file system may stall.
    // A file read at random, or, where its size says nothing of its bytes
    // (a FIFO, /dev/zero, a file of /proc), read through once into memory.
    void open_file(const py::object &path)
    {
        const std::string name = fs_bytes(path);
        name_ = path;
        if (!platform::reads_at_random(name)) {
            watch w(py::none(), 0);
            error err;
            {
                const py::gil_scoped_release unlocked;
                const watching on(w);
                bundle::result<std::unique_ptr<platform::stream_file>> in = platform::stream_file::open(name);
                err = in ? gather(**in) : in.fault();
            }
            w.raise_if_stopped();
            if (err)
                raise_fault(err, name_);
            return;
        }
        bundle::result<std::unique_ptr<platform::random_file>> file = [&] {
            const py::gil_scoped_release unlocked;
            return platform::random_file::open(name);
        }();
        if (!file)
            raise_fault(file.fault(), name_);
        file_ = std::move(*file);
        watched_ = std::make_unique<watched_source>(*file_);
        src_ = watched_.get();
    }

    // An object with read(n), read through once into memory, watched as a
    // long call is: the GIL is taken for its reads alone.
    void open_reader(const py::object &f)
    {
        python_source in(f.attr("read"));
        watch w(py::none(), 0);
        error err;
        {
            const py::gil_scoped_release unlocked;
            const watching on(w);
            err = gather(in);
        }
        in.raise_if_failed();
        w.raise_if_stopped();
        if (err)
            raise_fault(err);
    }

    // Bytes the caller holds: their buffer is kept, so they cannot change
    // size (a bytearray refuses to) or go while the container lives.
    // A buffer of another shape (a memoryview sliced with a step) has no
    // run of bytes to read in place: its bytes are gathered, once, into the
    // container's own.
    void open_buffer(const py::handle &obj)
    {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_FULL_RO) != 0)
            throw py::error_already_set();
        has_view_ = true;
        if (PyBuffer_IsContiguous(&view_, 'C') == 0) {
            PyBuffer_Release(&view_);
            has_view_ = false;
            owned_ = buffer_bytes(obj);
        }
        memory_ = std::make_unique<bundle::memory_random_source>(bytes(), held());
        watched_ = std::make_unique<watched_source>(*memory_);
        src_ = watched_.get();
    }

    // Indexes the container; a fault before the entries raises at once.
    void index()
    {
        error err;
        {
            const py::gil_scoped_release unlocked;
            err = archive_.open(*src_);
        }
        // The header block is kept once the tables are read: before that,
        // nothing can be listed.
        if (err && archive_.header().empty())
            raise_fault(err, name_);
        size_ = src_->size();
    }

    const bundle::archive &archive() const { return archive_; }
    // The container's length in bytes.
    bundle::u64 size() const { return size_; }

    // Runs work, with the GIL let go, while the container is held open:
    // close() waits for it, and after close() it is a ValueError, as
    // zipfile raises for a closed archive. The entries stay listed.
    template <class Work> void hold_open(Work work) const
    {
        bool closed = false;
        {
            const py::gil_scoped_release unlocked;
            // A call made from the progress of one that holds the container
            // already holds it: taken again, it could wait behind a close()
            // that waits for the outer call.
            std::shared_lock<std::shared_mutex> hold(use_, std::defer_lock);
            if (!held_here::holds(&use_))
                hold.lock();
            const held_here mark(&use_);
            closed = closed_;
            if (!closed)
                work();
        }
        if (closed)
            throw py::value_error("the container is closed");
    }

    // Lets go of the file or the buffer; the entries stay listed. Again is
    // no fault.
    void close()
    {
        held_here::refuse(&use_, "close()");
        {
            const py::gil_scoped_release unlocked;
            const std::unique_lock<std::shared_mutex> hold(use_);
            if (closed_)
                return;
            closed_ = true;
            edit_.reset();
            watched_.reset();
            memory_.reset();
            file_.reset();
            src_ = nullptr;
        }
        owned_ = std::vector<bundle::u8>();
        if (has_view_) {
            PyBuffer_Release(&view_);
            has_view_ = false;
        }
    }
    bool closed() const { return closed_; }
    // The path it was opened from, as given; None for bytes.
    const py::object &name() const { return name_; }

    // The fault that ended the index, raised where an answer would need
    // the entries after it.
    void raise_open_fault() const
    {
        if (archive_.open_fault())
            raise_fault(cut_ ? cut_ : archive_.open_fault(), name_);
    }

    entry_view view(const bundle::archive_entry &e) const
    {
        entry_view v;
        v.path = fsdecode(archive_.path(e));
        v.is_dir = e.is_dir;
        v.compressed = e.compressed;
        if (e.is_dir) {
            v.size = v.file_size = v.offset = v.digest = py::none();
            return v;
        }
        v.size = py::int_(e.size);
        const bundle::u64 payload = e.size - std::min<bundle::u64>(e.size, bundle::imd5_wrapper_size);
        // A stream's length is known only once it is expanded, which a
        // listing should not cost: it is found when first asked for.
        v.file_size = e.compressed ? py::object(py::none()) : py::object(py::int_(payload));
        if (e.compressed) {
            v.owner = shared_from_this();
            v.entry = &e;
        }
        v.offset = py::int_(bundle::archive_start + e.offset);
        v.digest = py::bytes(reinterpret_cast<const char *>(e.digest), sizeof e.digest);
        return v;
    }

    // The entry at a path, or KeyError; the index's fault when the path may
    // lie beyond it.
    const bundle::archive_entry &lookup(const py::object &path) const
    {
        if (const bundle::archive_entry *e = find(fs_bytes(path)))
            return *e;
        raise_open_fault();
        PyErr_SetObject(PyExc_KeyError, path.ptr());
        throw py::error_already_set();
    }

    // Anything but a path is in no container, as in a dict of paths.
    bool contains(const py::object &path) const
    {
        if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !py::hasattr(path, "__fspath__"))
            return false;
        if (find(fs_bytes(path)) != nullptr)
            return true;
        raise_open_fault();
        return false;
    }

    // The whole container front to back, for extract. Small reads (a
    // member's padding, a small member) go through a buffer, as a stdio
    // stream's would, so that they cost no call each.
    std::unique_ptr<bundle::source> stream() const
    {
        constexpr size_t stream_buffer = size_t{64} << 10;
        return std::make_unique<bundle::sequential_source>(*src_, 0, src_->size(),
                                                           memory_ ? 0 : stream_buffer);
    }

    // ---- Repacking like it: the edits go into what tobytes() and save()
    // write, never into what the container reads.

    void replace(const path_arg &path, const buffer_arg &data)
    {
        std::string key = fs_bytes(path);
        std::vector<bundle::u8> bytes = buffer_bytes(data);
        change(path, key, [&](bundle::edit &e) { return e.replace(key, std::move(bytes)); });
    }
    void add_file(const path_arg &path, const buffer_arg &data)
    {
        std::string key = fs_bytes(path);
        std::vector<bundle::u8> bytes = buffer_bytes(data);
        change(path, {}, [&](bundle::edit &e) { return e.add_file(key, std::move(bytes)); });
    }
    void add_dir(const path_arg &path)
    {
        std::string key = fs_bytes(path);
        change(path, {}, [&](bundle::edit &e) { return e.add_dir(key); });
    }
    void remove(const path_arg &path)
    {
        std::string key = fs_bytes(path);
        change(path, key, [&](bundle::edit &e) { return e.remove(key); });
    }

    // The container as edited, into the sink; the edits wait meanwhile.
    // filename: what a write fault names; progress: the original's bytes
    // as they are read.
    void write(bundle::container_sink &sink, const py::handle &filename, const py::object &progress)
    {
        held_here::refuse(&edit_lock_, "tobytes() or save()");
        watch w(progress, size());
        error err;
        hold_open([&] {
            const watching on(w);
            const std::lock_guard<std::mutex> hold(edit_lock_);
            const held_here mark(&edit_lock_);
            err = open_edit();
            // The files the edit compresses anew stop between the encoder's
            // blocks, and its writes stop it too: a large one's are many.
            if (!err) {
                edit_->encode_with({.stop = [&w] { return !w.poll(); }});
                watched_sink out(sink, w);
                err = edit_->write(out);
                edit_->encode_with({});
            }
            if (!err)
                w.finish();
        });
        w.raise_if_stopped();
        if (err)
            raise_fault(err, err.kind == error_kind::read ? name_ : filename);
    }

  private:
    // Reads what arrives in order through the streaming reader, as
    // unwrap-bundle reads it, keeping every byte, then holds it for random
    // access. A fault met before anything can be listed is returned as the
    // reader met it (/dev/zero: "No U8 tag", after its first 1568 bytes).
    // After that, the reading stops at the fault, as unwrap-bundle's does:
    // what came after it (of a pipe that goes on for ever, say) is never
    // held. The index of what was kept meets its end where the fault was,
    // and says the reader's fault there.
    error gather(bundle::source &in)
    {
        struct keeping final : bundle::source {
            bundle::source &from;
            std::vector<bundle::u8> &kept;
            keeping(bundle::source &f, std::vector<bundle::u8> &k) : from(f), kept(k) {}
            bundle::result<size_t> read(bundle::u8 *dst, size_t n) override
            {
                if (active_watch != nullptr && !active_watch->pass(n))
                    return watch::stopped();
                bundle::result<size_t> got = from.read(dst, n);
                // A read that a Ctrl-C ended (a pipe that stays silent) is
                // the Ctrl-C's.
                if (!got && active_watch != nullptr && !active_watch->pass(0))
                    return watch::stopped();
                if (got)
                    kept.insert(kept.end(), dst, dst + *got);
                return got;
            }
        };
        struct rooted final : bundle::reader_events {
            bool listed = false;
            error archive(bundle::u32 /*entries*/) override
            {
                listed = true;
                return {};
            }
        } events;
        std::vector<bundle::u8> bytes;
        keeping tee(in, bytes);
        try {
            error err = bundle::read_container(tee, events);
            if (err && !events.listed)
                return err;
            // A stop (Ctrl-C, or the source's own exception) or a source
            // that cannot be read is no fault of the container's.
            if (err && err.kind != error_kind::format)
                return err;
            cut_ = std::move(err);
        } catch (const std::bad_alloc &) {
            return {error_kind::memory, "Out of memory"};
        }
        owned_ = std::move(bytes);
        memory_ = std::make_unique<bundle::memory_random_source>(owned_.data(), owned_.size());
        watched_ = std::make_unique<watched_source>(*memory_);
        src_ = watched_.get();
        return {};
    }

    // A path with a slash at its end names a directory only, as namelist()
    // gives one.
    const bundle::archive_entry *find(std::string_view key) const
    {
        const bool dir = key.size() > 1 && key.back() == '/';
        const bundle::archive_entry *e = archive_.find(dir ? key.substr(0, key.size() - 1) : key);
        return e != nullptr && (!dir || e->is_dir) ? e : nullptr;
    }

    // The bytes of a container held in memory.
    const bundle::u8 *bytes() const
    {
        return has_view_ ? static_cast<const bundle::u8 *>(view_.buf) : owned_.data();
    }
    size_t held() const { return has_view_ ? size_t(view_.len) : owned_.size(); }

    // With the lock held. The edit reads the container through first, as
    // unwrap-bundle would: one it could not extract cannot be repacked.
    error open_edit()
    {
        if (edit_)
            return {};
        auto e = std::make_unique<bundle::edit>();
        if (error err = e->open(*src_))
            return err;
        edit_ = std::move(e);
        return {};
    }

    // A path that is not there is a KeyError, as c[path] gives; any other
    // refusal of the caller's a ValueError, the format's a bundle.Error.
    template <class Change> void change(const py::object &path, const std::string &must_exist, Change call)
    {
        error err;
        bool missing = false;
        held_here::refuse(&edit_lock_, "An edit");
        // The first edit reads the whole container: watched as the long
        // calls are, for Ctrl-C.
        watch w(py::none(), size());
        hold_open([&] {
            const watching on(w);
            const std::lock_guard<std::mutex> hold(edit_lock_);
            const held_here mark(&edit_lock_);
            err = open_edit();
            if (!err) {
                missing = !must_exist.empty() && edit_->at(must_exist) == bundle::edit::kind::none;
                if (!missing)
                    err = call(*edit_);
            }
        });
        w.raise_if_stopped();
        if (missing) {
            PyErr_SetObject(PyExc_KeyError, path.ptr());
            throw py::error_already_set();
        }
        raise_refusal(err);
    }

    // The fault where the reading of a stream stopped, once the archive
    // could be listed; none for a file or bytes.
    error cut_;
    std::mutex edit_lock_;
    std::unique_ptr<bundle::edit> edit_;
    std::unique_ptr<platform::random_file> file_;
    std::unique_ptr<bundle::memory_random_source> memory_;
    std::unique_ptr<watched_source> watched_;
    Py_buffer view_{};
    bool has_view_ = false;
    std::vector<bundle::u8> owned_;
    bundle::random_source *src_ = nullptr;
    py::object name_ = py::none();
    bundle::archive archive_;
    bundle::u64 size_ = 0;
    // Shared by the calls that read, taken whole by close().
    mutable std::shared_mutex use_;
    std::atomic<bool> closed_{false};
};

// Iteration keeps its container alive and walks the index in order.
struct entry_iterator {
    std::shared_ptr<container> owner;
    size_t next = 0;
};

std::shared_ptr<container> open_container(const source_arg &source)
{
    auto c = std::make_shared<container>();
    if (PyUnicode_Check(source.ptr()) || py::hasattr(source, "__fspath__"))
        c->open_file(source);
    else if (PyObject_CheckBuffer(source.ptr()))
        c->open_buffer(source);
    else if (py::hasattr(source, "read"))
        c->open_reader(source);
    else
        throw py::type_error("bundle.open() takes a path, a bytes-like object or a binary file, not " +
                             py::str(py::type::handle_of(source).attr("__name__")).cast<std::string>());
    c->index();
    return c;
}

// A member's bytes straight into the bytes object returned, so that reading
// costs about the member's expanded size: a stored member's size is known; a
// stream's room is the most it can make (a reference of two bytes makes at
// most 18, a flag byte comes with eight tokens), of which only the pages its
// bytes land in are ever taken, and the rest is given back by the cut at the
// end. Where that much cannot even be set aside, the stream's second word,
// which states its size but is never to be trusted, gives the room, and a
// stream that makes more goes on into a spill, joined at the end.
class bytes_sink final : public bundle::member_sink {
  public:
    // w: the call's, told of every byte written.
    bytes_sink(PyObject *bytes, watch &w) : bytes_(bytes), watch_(w)
    {
        if (bytes_ != nullptr) {
            data_ = reinterpret_cast<bundle::u8 *>(PyBytes_AS_STRING(bytes_));
            room_ = size_t(PyBytes_GET_SIZE(bytes_));
        }
    }
    ~bytes_sink() override { Py_XDECREF(bytes_); }
    bytes_sink(const bytes_sink &) = delete;
    bytes_sink &operator=(const bytes_sink &) = delete;

    void begin(const bundle::member_info & /*m*/) override {}
    void write(const bundle::u8 *p, size_t n) override
    {
        // A stop is met at the source's next read.
        watch_.work(n);
        const size_t here = std::min(n, room_ - std::min(room_, size_));
        if (here > 0)
            std::memcpy(data_ + size_, p, here);
        try {
            spill_.insert(spill_.end(), p + here, p + n);
        } catch (const std::bad_alloc &) {
            failed_ = true;
        }
        size_ += n;
    }
    error commit(const bundle::member_info & /*m*/, bundle::u64 /*expanded*/) override
    {
        if (failed_)
            return {error_kind::memory, "Out of memory"};
        return {};
    }
    void abort() override {}

    // The bytes; with the GIL held.
    py::bytes take()
    {
        if (spill_.empty() && bytes_ != nullptr) {
            PyObject *o = bytes_;
            bytes_ = nullptr;
            if (_PyBytes_Resize(&o, Py_ssize_t(size_)) != 0)
                throw py::error_already_set();
            return py::reinterpret_steal<py::bytes>(o);
        }
        PyObject *o = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(size_));
        if (o == nullptr)
            throw py::error_already_set();
        char *dst = PyBytes_AS_STRING(o);
        const size_t here = size_ - spill_.size();
        if (here > 0)
            std::memcpy(dst, data_, here);
        std::copy(spill_.begin(), spill_.end(), dst + here);
        return py::reinterpret_steal<py::bytes>(o);
    }

  private:
    PyObject *bytes_ = nullptr;
    bundle::u8 *data_ = nullptr;
    size_t room_ = 0;
    size_t size_ = 0;
    std::vector<bundle::u8> spill_;
    bool failed_ = false;
    watch &watch_;
};

// The member into the sink, watched by w, the container held open; its
// fault raised, a refusal naming path.
void read_entry(const container &c, const bundle::archive_entry &e, bundle::member_sink &sink, watch &w,
                const py::handle &path)
{
    error err;
    c.hold_open([&] {
        const watching on(w);
        err = c.archive().read(e, sink);
    });
    w.raise_if_stopped();
    if (err)
        raise_fault(err, err.kind == error_kind::usage ? path : c.name());
}

py::int_ expanded_size(const container &c, const bundle::archive_entry &e)
{
    struct counter final : bundle::member_sink {
        bundle::u64 n = 0;
        void begin(const bundle::member_info & /*m*/) override {}
        void write(const bundle::u8 * /*p*/, size_t k) override { n += k; }
        error commit(const bundle::member_info & /*m*/, bundle::u64 /*expanded*/) override { return {}; }
        void abort() override {}
    } sink;
    watch w(py::none(), e.size);
    read_entry(c, e, sink, w, c.name());
    return py::int_(sink.n);
}

py::bytes read_member(container &c, const path_arg &path)
{
    const bundle::archive_entry &e = c.lookup(path);
    bundle::u64 most = 0;
    bundle::u64 stated = 0;
    if (!e.is_dir && e.size >= bundle::imd5_wrapper_size) {
        const bundle::u64 payload = e.size - bundle::imd5_wrapper_size;
        const bundle::u64 stream = payload - std::min<bundle::u64>(payload, bundle::lz77_payload_head);
        most = e.compressed ? stream * 18 / 2 + 8 : payload;
        stated = e.compressed ? std::min<bundle::u64>(e.stated_size, most) : payload;
    }
    // Where no room can be had, the bytes gather in the spill alone.
    PyObject *bytes = nullptr;
    for (const bundle::u64 room : {most, stated}) {
        if (room <= bundle::u64(PY_SSIZE_T_MAX))
            bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(room));
        if (bytes != nullptr)
            break;
        PyErr_Clear();
    }
    watch w(py::none(), e.size);
    bytes_sink sink(bytes, w);
    read_entry(c, e, sink, w, path);
    return sink.take();
}

void check_container(container &c, const progress_arg &progress)
{
    watch w(progress, c.size());
    error err;
    c.hold_open([&] {
        const watching on(w);
        err = c.archive().check();
        if (!err)
            w.finish();
    });
    w.raise_if_stopped();
    if (err)
        raise_fault(err, c.name());
}

// A member as a stream, for Container.open: each readinto expands and
// checks what it gives, the GIL let go; the container is held open
// meanwhile, and kept alive for as long as the stream is.
class member_reader {
  public:
    // The wrapper is judged, and a directory refused, here, as open() is
    // called.
    member_reader(std::shared_ptr<const container> c, const bundle::archive_entry &e, const py::object &path)
        : owner_(std::move(c))
    {
        owner_->hold_open([&] { stream_ = std::make_unique<bundle::member_stream>(owner_->archive(), e); });
        if (bundle::result<size_t> got = stream_->read(nullptr, 0); !got)
            raise_fault(got.fault(), got.fault().kind == error_kind::usage ? path : owner_->name());
    }

    size_t readinto(const buffer_arg &into)
    {
        Py_buffer view{};
        if (PyObject_GetBuffer(into.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
            throw py::error_already_set();
        const std::unique_ptr<Py_buffer, decltype(&PyBuffer_Release)> release(&view, PyBuffer_Release);
        bundle::result<size_t> got = size_t{0};
        watch w(py::none(), size_t(view.len));
        owner_->hold_open([&] {
            // One read at a time: a stream's state is its own, and two
            // threads expanding it at once would free its buffers twice.
            // Taken with the GIL let go, as the reader that holds it needs
            // the GIL back to end.
            const std::lock_guard<std::mutex> one(reading_);
            const watching on(w);
            got = stream_->read(static_cast<bundle::u8 *>(view.buf), size_t(view.len));
        });
        w.raise_if_stopped();
        if (!got)
            raise_fault(got.fault(), owner_->name());
        return *got;
    }

  private:
    std::shared_ptr<const container> owner_;
    std::unique_ptr<bundle::member_stream> stream_;
    std::mutex reading_;
};

// ---------------------------------------------------------------- extracting

// The tree writer's events as the reader makes them, each member's bytes
// told to the call's watch as they are written: a stream expands to many
// times the bytes read, and a stop waits for no more of them. The member is
// aborted, as at any fault, when the next read fails.
class watched_events final : public bundle::reader_events, public bundle::member_sink {
  public:
    watched_events(bundle::reader_events &out, watch &w) : out_(out), watch_(w) {}
    error header(const bundle::u8 *block) override { return out_.header(block); }
    error archive(bundle::u32 entries) override { return out_.archive(entries); }
    error enter_dir(std::string_view name, std::string_view path, int depth) override
    {
        return out_.enter_dir(name, path, depth);
    }
    error leave_dir(int depth) override { return out_.leave_dir(depth); }
    bundle::member_sink *member(const bundle::member_info &m) override
    {
        sink_ = out_.member(m);
        return sink_ != nullptr ? this : nullptr;
    }
    void listed(const bundle::member_info &m) override { out_.listed(m); }

    void begin(const bundle::member_info &m) override { sink_->begin(m); }
    void write(const bundle::u8 *p, size_t n) override
    {
        watch_.work(n);
        sink_->write(p, n);
    }
    error commit(const bundle::member_info &m, bundle::u64 expanded) override
    {
        return sink_->commit(m, expanded);
    }
    void abort() override { sink_->abort(); }

  private:
    bundle::reader_events &out_;
    watch &watch_;
    bundle::member_sink *sink_ = nullptr;
};

// The entries that a subset names, in archive order: a member, or a
// directory with everything below it.
std::vector<const bundle::archive_entry *> chosen(const container &c, const py::iterable &members)
{
    const auto &entries = c.archive().entries();
    std::vector<bool> taken(entries.size());
    // Each chosen directory's path, and where it stands: what comes after it
    // with its path and a slash in front is below it.
    std::map<std::string, size_t, std::less<>> dirs;
    for (const py::handle item : members) {
        const bundle::archive_entry &e = c.lookup(py::reinterpret_borrow<py::object>(item));
        const size_t at = size_t(&e - entries.data());
        taken[at] = true;
        if (e.is_dir)
            dirs.emplace(c.archive().path(e), at);
    }
    // Each path built once, and held against the directories by each of its
    // own directories' paths: in proportion to the entries, not to the
    // entries times the directories chosen.
    if (!dirs.empty())
        for (size_t k = 0; k < entries.size(); k++) {
            const std::string path = c.archive().path(entries[k]);
            for (size_t slash = path.find('/'); !taken[k] && slash != std::string::npos;
                 slash = path.find('/', slash + 1)) {
                const auto found = dirs.find(std::string_view(path).substr(0, slash));
                taken[k] = found != dirs.end() && found->second < k;
            }
        }
    std::vector<const bundle::archive_entry *> out;
    for (size_t k = 0; k < entries.size(); k++)
        if (taken[k])
            out.push_back(&entries[k]);
    return out;
}

// The chosen entries into the tree, each read alone by random access, with
// the tree writer's events in the order the streaming reader gives them:
// the directories on each one's way entered from the top (made if missing,
// never through a link), a member written to a new file named once it is
// checked. No header.imet: that is the whole container's.
error extract_chosen(const container &c, const std::vector<const bundle::archive_entry *> &entries,
                     bundle::reader_events &tree)
{
    const bundle::archive &a = c.archive();
    std::vector<const bundle::archive_entry *> open; // the directories entered, by depth
    for (const bundle::archive_entry *e : entries) {
        std::vector<const bundle::archive_entry *> way;
        if (e->is_dir)
            way.push_back(e);
        for (bundle::u32 p = e->parent; p != bundle::no_parent; p = a.entries()[p].parent)
            way.push_back(&a.entries()[p]);
        std::reverse(way.begin(), way.end());
        size_t same = 0;
        while (same < open.size() && same < way.size() && open[same] == way[same])
            same++;
        for (; open.size() > same; open.pop_back())
            if (error err = tree.leave_dir(int(open.size())))
                return err;
        for (; open.size() < way.size(); open.push_back(way[open.size()])) {
            const bundle::archive_entry &d = *way[open.size()];
            if (error err = tree.enter_dir(a.name(d), a.path(d), d.depth))
                return err;
        }
        if (e->is_dir)
            continue;
        bundle::member_info m;
        const std::string path = a.path(*e);
        m.name = a.name(*e);
        m.path = path;
        m.depth = e->depth;
        m.size = e->size;
        bundle::member_sink *sink = tree.member(m);
        if (error err = sink != nullptr ? a.read(*e, *sink) : error{})
            return err;
    }
    for (; !open.empty(); open.pop_back())
        if (error err = tree.leave_dir(int(open.size())))
            return err;
    return {};
}

// members: None for the whole container, as unwrap-bundle writes it.
void extract_container(container &c, const path_arg &outdir, const members_arg &chosen_paths,
                       const progress_arg &progress)
{
    const std::string out = fs_bytes(outdir);
    const py::object &members = chosen_paths;
    const bool some = !members.is_none();
    std::vector<const bundle::archive_entry *> entries;
    bundle::u64 total = c.size();
    if (some) {
        if (!py::isinstance<py::iterable>(members) || PyUnicode_Check(members.ptr()) ||
            PyBytes_Check(members.ptr()))
            throw py::type_error("members must be an iterable of paths");
        entries = chosen(c, py::reinterpret_borrow<py::iterable>(members));
        total = 0;
        for (const bundle::archive_entry *e : entries)
            total += e->is_dir ? 0 : e->size;
    }
    watch w(progress, total);
    error err;
    c.hold_open([&] {
        const watching on(w);
        platform::tree_writer tree({.background = true, .watched = false, .side_by_side = true});
        err = tree.open(out);
        watched_events events(tree, w);
        if (!err && some)
            err = extract_chosen(c, entries, events);
        else if (!err)
            err = bundle::read_container(*c.stream(), events);
        // A member put in place side by side may have met a fault before the
        // reader's, which then is the call's.
        if (error late = tree.finish())
            err = std::move(late);
        if (!err)
            w.finish();
    });
    w.raise_if_stopped();
    if (err)
        raise_fault(err, err.kind == error_kind::read ? c.name() : outdir);
}

// ---------------------------------------------------------------- packing

// The container into memory, as wrap-bundle writes it into its new file:
// straight into the bytes object returned, made as large as the container
// can come to and cut to its size at the end, so that a container of
// hundreds of MiB is never copied. Its pages are taken only as the bytes
// land, and the cut gives back the rest without moving what stands.
class bytes_container_sink final : public bundle::container_sink {
  public:
    // With the GIL held.
    explicit bytes_container_sink(bundle::u64 most)
    {
        if (most > bundle::u64(PY_SSIZE_T_MAX)) {
            PyErr_NoMemory();
            throw py::error_already_set();
        }
        bytes_ = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(most));
        if (bytes_ == nullptr)
            throw py::error_already_set();
        data_ = reinterpret_cast<bundle::u8 *>(PyBytes_AS_STRING(bytes_));
        most_ = most;
    }
    ~bytes_container_sink() override { Py_XDECREF(bytes_); }
    bytes_container_sink(const bytes_container_sink &) = delete;
    bytes_container_sink &operator=(const bytes_container_sink &) = delete;

    error write_at(bundle::u64 offset, const bundle::u8 *p, size_t n, bool /*lasting*/) override
    {
        if (offset + n > most_)
            return {error_kind::memory, "Out of memory"};
        std::memcpy(data_ + offset, p, n);
        size_ = std::max(size_, offset + n);
        return {};
    }
    error truncate(bundle::u64 size) override
    {
        size_ = size;
        return {};
    }

    // The bytes, cut to the container's size; with the GIL held.
    py::bytes take()
    {
        PyObject *o = bytes_;
        bytes_ = nullptr;
        if (_PyBytes_Resize(&o, Py_ssize_t(size_)) != 0)
            throw py::error_already_set();
        return py::reinterpret_steal<py::bytes>(o);
    }

  private:
    PyObject *bytes_ = nullptr;
    bundle::u8 *data_ = nullptr;
    bundle::u64 most_ = 0;
    bundle::u64 size_ = 0;
};

// The files' bytes as the packer loads them, told to the call's watch: a
// load fails once the call is to stop, and the packer stops there, as at
// a file it cannot read.
class watched_input final : public bundle::pack_input {
  public:
    // counted: the input tells the watch of its loads itself, as they go.
    watched_input(bundle::pack_input &in, watch &w, bool counted) : in_(in), watch_(w), counted_(counted) {}
    error enter_dir(const bundle::pack_plan &plan, bundle::u32 index) override
    {
        return in_.enter_dir(plan, index);
    }
    error leave_dir(const bundle::pack_plan &plan, bundle::u32 index) override
    {
        return in_.leave_dir(plan, index);
    }
    error load(const bundle::pack_plan &plan, bundle::u32 index, bundle::u8 *dst, size_t n, bool ahead,
               bool &later) override
    {
        if (!counted_ && !watch_.pass(n))
            return watch::stopped();
        return in_.load(plan, index, dst, n, ahead, later);
    }

    // The bytes all of the plan's files hold: what the loads come to.
    static bundle::u64 total(const bundle::pack_plan &plan)
    {
        bundle::u64 sum = 0;
        for (const bundle::pack_node &node : plan.nodes())
            sum += node.is_dir ? 0 : node.size;
        return sum;
    }

  private:
    bundle::pack_input &in_;
    watch &watch_;
    bool counted_;
};

// Packs the plan into the sink, told to a watch of progress; with the GIL
// let go. The sink's writes stop it too, and the packer asks the watch
// between the pieces of a large file's encoding and hashing, which write
// nothing for a while.
error pack_watched(const bundle::pack_plan &plan, const bundle::u8 *header, bundle::pack_input &in,
                   bundle::container_sink &sink, bundle::pack_options options, watch &w, bool counted = false)
{
    options.stop = [&w] { return w.stop_fault(); };
    watched_sink watched_out(sink, w);
    watched_input watched_in(in, w, counted);
    error err = bundle::pack(plan, header, watched_in, watched_out, options);
    if (!err)
        w.finish();
    return err;
}

py::bytes pack_directory(const path_arg &directory, bool store, const progress_arg &progress)
{
    const std::string dir = fs_bytes(directory);
    error err;
    platform::tree_reader tree;
    bundle::u8 header[bundle::header_block_size];
    std::unique_ptr<bundle::pack_plan> plan;
    {
        const py::gil_scoped_release unlocked;
        err = tree.open(dir);
        plan = std::make_unique<bundle::pack_plan>(tree.path());
        // The container goes to memory: no file of the tree can be it.
        if (!err)
            err = tree.read_header(header, nullptr);
        if (!err)
            err = tree.walk(*plan, nullptr);
        if (!err)
            err = plan->finish();
    }
    if (err)
        raise_fault(err, directory);
    bytes_container_sink sink(bundle::pack_size_most(*plan));
    watch w(progress, watched_input::total(*plan));
    {
        const py::gil_scoped_release unlocked;
        bundle::pack_options options;
        options.store = store;
        options.threads_ahead = platform::tree_reader::threads_ahead(plan->max_depth());
        options.encoder_threads = platform::tree_reader::encoder_threads();
        // A MiB at a time, so that a large file's progress shows as it is
        // read, and a stop is met within it.
        tree.tell([&w](size_t n) { return w.pass(n) ? error{} : watch::stopped(); });
        err = pack_watched(*plan, header, tree.input(), sink, options, w, true);
    }
    w.raise_if_stopped();
    if (err)
        raise_fault(err, directory);
    return sink.take();
}

// ---------------------------------------------------------------- repacking

// The edited container into memory, which grows as it fills: unlike a
// packing, its most is not known before it is written.
py::bytes container_bytes(container &c, const progress_arg &progress)
{
    bundle::memory_sink sink;
    c.write(sink, c.name(), progress);
    return {reinterpret_cast<const char *>(sink.bytes().data()), sink.bytes().size()};
}

// Into a new file beside the named one that takes its name once complete,
// made, checked and put in place as wrap-bundle makes its container, so
// that a fault leaves the old file as it was and no part of the new one. No
// signal is caught here: where the file system has no unnamed files, an
// interrupted save may leave a hidden ".bundle.*" file beside the named one,
// never a partial one under its name.
void save_container(container &c, const path_arg &file, const progress_arg &progress)
{
    platform::output_file sink({.program = "bundle", .watched = false, .dash_is_stdout = false});
    const std::string name = fs_bytes(file);
    error err;
    {
        const py::gil_scoped_release unlocked;
        err = sink.check(name);
        if (!err)
            err = sink.open_dir();
        if (!err)
            err = sink.create();
    }
    if (err)
        raise_fault(err, file);
    c.write(sink, file, progress);
    {
        const py::gil_scoped_release unlocked;
        err = sink.finish();
    }
    if (err)
        raise_fault(err, file);
}

// A tree built in memory, entry by entry, in any order; every name is
// checked as it is added. The files' bytes are copied in, so that the caller
// may change its own objects afterwards.
class builder {
  public:
    explicit builder(const buffer_arg &header)
    {
        header_ = buffer_bytes(header);
        const size_t n = header_.size();
        if (n != bundle::header_block_size)
            throw py::value_error("the header block is " + std::to_string(n) + " bytes, not " +
                                  std::to_string(bundle::header_block_size));
    }

    void add_dir(const path_arg &path)
    {
        const std::string p = fs_bytes(path);
        held_here::refuse(&lock_, "add_dir()");
        error err;
        {
            const py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> hold(lock_);
            err = plan_.add_dir(p);
        }
        raise_refusal(err);
    }

    void add_file(const path_arg &path, const buffer_arg &data)
    {
        const std::string p = fs_bytes(path);
        std::vector<bundle::u8> bytes = buffer_bytes(data);
        held_here::refuse(&lock_, "add_file()");
        error err;
        {
            const py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> hold(lock_);
            err = plan_.add_file(p, bytes.size());
            if (!err)
                files_.emplace(p, std::move(bytes));
        }
        raise_refusal(err);
    }

    // The tree is held still while it is packed: adding waits, the GIL let go
    // meanwhile, so that this call may take the GIL back for the bytes.
    py::bytes tobytes(bool store, const progress_arg &progress)
    {
        std::unique_ptr<bytes_container_sink> sink;
        held_here::refuse(&lock_, "tobytes()");
        watch w(progress, 0);
        error err;
        {
            const py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> hold(lock_);
            const held_here mark(&lock_);
            err = plan_.finish();
            if (!err) {
                {
                    const py::gil_scoped_acquire locked;
                    sink = std::make_unique<bytes_container_sink>(bundle::pack_size_most(plan_));
                }
                w.expect(watched_input::total(plan_));
                memory_input in(files_, w);
                bundle::pack_options options;
                options.store = store;
                // As a tree's packing takes them, though no descriptor is
                // held here: one rule for the threads, and none but the
                // caller's with BUNDLE_NUM_THREADS=1.
                options.threads_ahead = platform::tree_reader::threads_ahead(plan_.max_depth());
                options.encoder_threads = platform::tree_reader::encoder_threads();
                err = pack_watched(plan_, header_.data(), in, *sink, options, w, true);
            }
        }
        w.raise_if_stopped();
        if (err)
            raise_fault(err);
        return sink->take();
    }

  private:
    using file_map = std::map<std::string, std::vector<bundle::u8>>;

    // A large file is copied a step at a time, each told to the watch,
    // so that its progress is told as it goes and a stop is met within it.
    struct memory_input final : bundle::pack_input {
        const file_map &files;
        watch &told;
        memory_input(const file_map &f, watch &w) : files(f), told(w) {}
        error load(const bundle::pack_plan &plan, bundle::u32 index, bundle::u8 *dst, size_t n,
                   bool /*ahead*/, bool & /*later*/) override
        {
            const std::vector<bundle::u8> &b = files.at(plan.display_path(index));
            const size_t all = std::min(n, b.size());
            size_t have = 0;
            do {
                const size_t piece = size_t(std::min<bundle::u64>(all - have, watch::step));
                if (!told.pass(piece))
                    return watch::stopped();
                std::copy_n(b.data() + have, piece, dst + have);
                have += piece;
            } while (have < all);
            return {};
        }
    };

    std::mutex lock_;
    std::vector<bundle::u8> header_;
    bundle::pack_plan plan_;
    file_map files_;
};

} // namespace

// ---------------------------------------------------------------- the module

PYBIND11_MODULE(_bundle, m)
{
    // Its classes and calls are bundle's own, as help(), reprs, signatures
    // ("-> bundle.Container") and pickle name them, not the compiled part's:
    // what is defined takes its module's name as it is made.
    m.attr("__name__") = "bundle";
    m.doc() = "Containers of a 1536-byte header block and a U8 archive of IMD5-wrapped, optionally\n"
              "LZ77-compressed members: open one, list and read its members, check it, or extract it\n"
              "into a directory tree as unwrap-bundle does.";

    format_error = PyErr_NewExceptionWithDoc(
        "bundle.Error",
        "The container breaks the format or ends too soon. str() is the line unwrap-bundle prints\n"
        "for the fault, without its line end, such as 'MD5 mismatch'.",
        PyExc_ValueError, nullptr);
    if (format_error == nullptr)
        throw py::error_already_set();
    m.attr("Error") = py::handle(format_error);
    interrupt_hook::take_handles();

    // What every long call does with Ctrl-C and its progress: docstrings
    // are kept as given, so these live as long as the module.
    static const std::string stopping =
        "\n\nCtrl-C stops the work within milliseconds with KeyboardInterrupt, as a fault would\n"
        "stop it: no partial or hidden file stays.";
    static const std::string progress =
        stopping +
        "\n\nprogress: None, or a callable(done, total), called with the GIL held after every MiB\n"
        "or so of the bytes the call reads (the container's; a packing's, its files') and once\n"
        "at the end; if it raises, the work stops so and the exception propagates.";
    static const auto doc = [](const char *text, const std::string &more) {
        static std::vector<std::unique_ptr<std::string>> kept;
        kept.push_back(std::make_unique<std::string>(text + more));
        return kept.back()->c_str();
    };
    m.attr("__version__") = bundle::version();

    py::class_<entry_view>(m, "Entry",
                           "One entry of a container, directory or member, as the index found it.")
        .def_readonly("path", &entry_view::path,
                      "From the top, '/'-separated, with no slash at either end; names decoded as\n"
                      "os.fsdecode does, so that every byte survives.")
        .def_readonly("is_dir", &entry_view::is_dir, "True for a directory.")
        .def_readonly("size", &entry_view::size,
                      "A member's length in the archive, its IMD5 wrapper included, as unwrap-bundle's\n"
                      "listing shows it ('(N bytes'); None for a directory.")
        .def_readonly("compressed", &entry_view::compressed,
                      "True for a member whose payload is an LZ77 stream; False for a stored member\n"
                      "and for a directory.")
        .def_property_readonly(
            "file_size", &entry_view::expanded,
            "A member's expanded length, as zipfile names it: its payload's for a stored\n"
            "member; an LZ77 member's is found by expanding it (and checking it) once, when\n"
            "first asked for: bundle.Error for one at fault. None for a directory.")
        .def_readonly("offset", &entry_view::offset,
                      "Where the member starts in the container, its wrapper first; None for a directory.")
        .def_readonly("digest", &entry_view::digest,
                      "The 16-byte MD5 digest the member's wrapper stores, which read() checks; None for a\n"
                      "directory.")
        // Equal when what the index knows is, ordered by path first:
        // sorted() lists a container's entries as a tree listing does. None
        // of it expands a member, so it holds once the container is closed.
        .def(
            "__eq__",
            [](const entry_view &a, const py::object &other) -> py::object {
                if (!py::isinstance<entry_view>(other))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                return py::bool_(a.known().equal(other.cast<const entry_view &>().known()));
            },
            py::is_operator())
        .def(
            "__lt__",
            [](const entry_view &a, const py::object &other) -> py::object {
                if (!py::isinstance<entry_view>(other))
                    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                const entry_view &b = other.cast<const entry_view &>();
                // Paths first; a directory and a file of one path, by the rest.
                return py::bool_(
                    py::make_tuple(a.path, a.is_dir, a.size.is_none() ? -1 : a.size.cast<long long>()) <
                    py::make_tuple(b.path, b.is_dir, b.size.is_none() ? -1 : b.size.cast<long long>()));
            },
            py::is_operator())
        .def("__hash__", [](const entry_view &e) { return py::hash(e.path); })
        .def(py::pickle([](const entry_view &e) { return e.fields(); },
                        [](const py::tuple &t) { return entry_view::from(t); }))
        .def("__repr__", [](const entry_view &e) {
            const std::string path = py::repr(e.path).cast<std::string>();
            if (e.is_dir)
                return "Entry(" + path + ", directory)";
            return "Entry(" + path + ", " + py::str(e.size).cast<std::string>() + " bytes, " +
                   (e.compressed ? "LZ77" : "stored") + ")";
        });

    py::class_<member_reader>(m, "_MemberReader", "What Container.open's file reads through.")
        .def("readinto", &member_reader::readinto, py::arg("buffer"));

    py::class_<entry_iterator>(m, "EntryIterator", "The entries of a container, in archive order.")
        .def("__iter__", [](entry_iterator &it) -> entry_iterator & { return it; })
        .def("__next__", [](entry_iterator &it) {
            const auto &entries = it.owner->archive().entries();
            if (it.next < entries.size())
                return it.owner->view(entries[it.next++]);
            it.owner->raise_open_fault();
            throw py::stop_iteration();
        });

    py::class_<container, std::shared_ptr<container>>(
        m, "Container",
        "An opened container, made by bundle.open(). Its entries were indexed when it was opened:\n"
        "every node and every member's wrapper, never the members' bytes, which read(), check()\n"
        "and extract() read and check.\n\n"
        "A fault the index met after the archive's root (a node, or a member's wrapper or extent)\n"
        "does not fail bundle.open(). Iterating yields the entries before it, then raises it;\n"
        "len() raises it; 'path in c' and c[path] answer for a path among the entries before it\n"
        "and raise it for any other path, as the answer could lie beyond it.\n\n"
        "The container may be read from several threads at once: read(), check() and extract()\n"
        "release the GIL while they work.")
        .def("close", &container::close,
             "Lets go of the file (or the bytes-like object's buffer) at once, waiting for the calls\n"
             "that read it. What reads the container afterwards (read, check, extract, tobytes,\n"
             "save, the edits) raises ValueError, as zipfile does; the entries stay listed. Closing\n"
             "again does nothing.")
        .def_property_readonly("closed", &container::closed, "True once close() has been called.")
        .def(
            "__enter__", [](const std::shared_ptr<container> &c) { return c; },
            "with bundle.open(p) as c: closes c at the block's end.")
        .def(
            "__exit__",
            [](container &c, const py::object & /*type*/, const py::object & /*value*/,
               const py::object & /*traceback*/) {
                c.close();
                return false;
            },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"))
        .def_property_readonly(
            "header",
            [](const container &c) {
                const auto &h = c.archive().header();
                return py::bytes(reinterpret_cast<const char *>(h.data()), h.size());
            },
            "The 1536-byte header block, as bytes; never interpreted.")
        .def(
            "__iter__",
            [](const std::shared_ptr<container> &c) {
                return entry_iterator{c, 0};
            },
            "Every Entry in archive order, the root left out; then the index's fault, if any.")
        .def(
            "__len__",
            [](const container &c) {
                c.raise_open_fault();
                return c.archive().entries().size();
            },
            "The number of entries, the root left out. Raises the index's fault, if any: a count\n"
            "of the entries before it would be wrong.")
        .def("__contains__", &container::contains, py::arg("path"),
             "Whether an entry has this path (str, bytes or os.PathLike, '/'-separated).")
        .def(
            "__getitem__", [](const container &c, const path_arg &path) { return c.view(c.lookup(path)); },
            py::arg("path"),
            "The Entry at this path; the last of that path where the archive names one twice, as\n"
            "it stands on disk once extracted. A slash at its end names a directory only. KeyError\n"
            "when there is none.")
        .def(
            "_member_reader",
            [](const std::shared_ptr<container> &c, const path_arg &path) {
                return std::make_unique<member_reader>(c, c->lookup(path), path);
            },
            py::arg("path"))
        .def(
            "getinfo", [](const container &c, const path_arg &path) { return c.view(c.lookup(path)); },
            py::arg("path"), "c[path], as zipfile names it.")
        .def(
            "infolist",
            [](const container &c) {
                c.raise_open_fault();
                py::list out;
                for (const bundle::archive_entry &e : c.archive().entries())
                    out.append(c.view(e));
                return out;
            },
            "Every Entry in archive order, as a list; the index's fault, if any, raises.")
        .def(
            "namelist",
            [](const container &c) {
                c.raise_open_fault();
                py::list out;
                for (const bundle::archive_entry &e : c.archive().entries())
                    out.append(fsdecode(c.archive().path(e) + (e.is_dir ? "/" : "")));
                return out;
            },
            "Every entry's path in archive order, a directory's with a slash at its end, as\n"
            "zipfile lists them; the index's fault, if any, raises.")
        .def("__repr__",
             [](const container &c) {
                 const std::string name = c.name().is_none()
                                              ? std::string("in memory")
                                              : py::repr(fsdecode(fs_bytes(c.name()))).cast<std::string>();
                 const size_t n = c.archive().entries().size();
                 return "<bundle.Container " + name + " " + std::to_string(n) +
                        (n == 1 ? " entry" : " entries") +
                        (c.archive().open_fault() ? ", then a fault" : "") + (c.closed() ? ", closed>" : ">");
             })
        .def("read", &read_member, py::arg("path"),
             doc("The member's bytes, expanded and checked (IMD5 tag, length, MD5 digest, LZ77 stream).\n"
                 "KeyError when no entry has the path; IsADirectoryError for a directory; bundle.Error\n"
                 "for a member at fault; OSError when the container cannot be read.",
                 stopping))
        .def("check", &check_container, py::kw_only(), py::arg("progress") = py::none(),
             doc("Reads the whole container through, writing nothing. Returns None, or raises the first\n"
                 "fault unwrap-bundle would report: bundle.Error, OSError or MemoryError.",
                 progress))
        .def("replace", &container::replace, py::arg("path"), py::arg("data"),
             "Gives the file at path new bytes in what tobytes() and save() write. KeyError when\n"
             "there is no entry at path, ValueError for a directory.")
        .def("add_file", &container::add_file, py::arg("path"), py::arg("data"),
             "Adds a file, and its missing directories, after the existing entries of its\n"
             "directory. ValueError when the path is taken; bundle.Error for a name\n"
             "unwrap-bundle would refuse.")
        .def("add_dir", &container::add_dir, py::arg("path"),
             "Adds a directory, and its missing ones; one that is there already stays.")
        .def("remove", &container::remove, py::arg("path"),
             "Drops the entry at path, and everything below a directory. KeyError when there is\n"
             "none.")
        .def("tobytes", &container_bytes, py::kw_only(), py::arg("progress") = py::none(),
             doc("The container as edited, laid out like the original: unchanged, it is the\n"
                 "original's bytes; changed, only what the edits reach differs. Raises the fault\n"
                 "unwrap-bundle would meet in a container it could not extract.",
                 progress))
        .def("save", &save_container, py::arg("file"), py::kw_only(), py::arg("progress") = py::none(),
             doc("Writes tobytes() to file, through a new file renamed over it once complete.", progress))
        .def("extract", &extract_container, py::arg("outdir"), py::arg("members") = py::none(), py::kw_only(),
             py::arg("progress") = py::none(),
             doc("Writes the tree and header.imet into outdir (made if missing) as\n"
                 "'unwrap-bundle file outdir' does, with the same safety and the same messages: a member\n"
                 "is written to a new file that replaces its name only once it is complete and checked,\n"
                 "and a symbolic link where a file or a directory goes is refused (OSError, ELOOP).\n"
                 "Raises the first fault, as unwrap-bundle reports it; what was written before it\n"
                 "stays: a member's file is unnamed (or hidden, '.unwrap-bundle.*') until it is\n"
                 "complete, and dropped when the work stops.\n\n"
                 "members: paths (a directory's with everything below it) to write alone, in archive\n"
                 "order, each read by itself with the same safety, the directories on its way made:\n"
                 "no header.imet, and no other member is read. KeyError for a path not there.",
                 progress))
        .def(
            "extract_member",
            [](container &c, const path_arg &path, const path_arg &outdir, const progress_arg &told) {
                extract_container(c, outdir, members_arg{{py::make_tuple(path.obj)}}, told);
            },
            py::arg("path"), py::arg("outdir"), py::kw_only(), py::arg("progress") = py::none(),
            "extract(outdir, members=[path]): one member, or a directory and everything below it,\n"
            "under outdir at its path.");

    m.def("pack", &pack_directory, py::arg("directory"), py::arg("store") = false, py::kw_only(),
          py::arg("progress") = py::none(),
          doc("Packs a directory shaped as unwrap-bundle leaves it (header.imet at its top) into the\n"
              "canonical container and returns its bytes: the same bytes wrap-bundle writes for the\n"
              "same tree, with the same refusals and messages. store=True stores every member as it\n"
              "is, but a file that begins with the LZ77 tag, as --store does.\n\n"
              "bundle.Error for what the format cannot hold (an unsafe name, nesting too deep, a file\n"
              "too large, a header.imet that is not 1536 bytes); OSError for what the file system\n"
              "refuses or changes (a symbolic link, a FIFO, a file that changed while being packed).",
              progress));

    py::class_<builder>(m, "Builder",
                        "A container built in memory: a header block, then directories and files added in\n"
                        "any order. tobytes() gives the canonical container, the same bytes wrap-bundle\n"
                        "writes for the same tree, whatever the order the entries were added in.")
        .def(py::init<const buffer_arg &>(), py::arg("header"),
             "header: the 1536-byte header block (any bytes-like object); ValueError for any other\n"
             "length.")
        .def("add_dir", &builder::add_dir, py::arg("path"),
             "Adds a directory, '/'-separated from the top, and the directories on the way. Adding\n"
             "one again is no fault. bundle.Error for a name the format cannot hold; ValueError\n"
             "where a file has the path.")
        .def("add_file", &builder::add_file, py::arg("path"), py::arg("data"),
             "Adds a file of these bytes (copied), and the directories on the way. bundle.Error for\n"
             "a name the format cannot hold or a file too large; ValueError for a path already\n"
             "added.")
        .def("tobytes", &builder::tobytes, py::arg("store") = false, py::kw_only(),
             py::arg("progress") = py::none(),
             doc("The canonical container of the tree as it stands, as bytes; store=True stores every\n"
                 "member, but one that begins with the LZ77 tag. bundle.Error when the names do not\n"
                 "fit the string table.",
                 progress));

    m.def("open", &open_container, py::arg("source"),
          "Opens a container: a path (str, or an os.PathLike whose __fspath__ gives str or bytes),\n"
          "read with pread and never held in memory; or a bytes-like object (bytes, bytearray,\n"
          "memoryview) holding the container, whose buffer is kept while the Container lives. A\n"
          "plain bytes object is always the container's bytes, never a path.\n\n"
          "What has no size that says its bytes (a FIFO, a pipe, /dev/zero, a file of /proc), and\n"
          "any object with read(n) (an open binary file, io.BytesIO), is read through once by the\n"
          "streaming reader, as unwrap-bundle reads it, and then held in memory: a fault before\n"
          "anything can be listed is the one the program meets, where it meets it. A FIFO waits\n"
          "for its writer, as the program's open does; Ctrl-C stops the wait.\n\n"
          "Raises at once for a fault before anything can be listed (the header block, the archive\n"
          "header, its root or its tables): bundle.Error, or OSError when the file cannot be opened\n"
          "or read. A later fault of the index waits, as Container tells.");

    m.attr("__name__") = "bundle._bundle";
}
