// A new file beside a name, which takes the name only once it is complete:
// for unwrap-bundle's members and header block, wrap-bundle's container and
// the Python module's extraction alike. Until then whatever stands under the
// name is never opened and stays as it was, however the run ends.
//
// The new file has no name at all where the system can make one so
// (O_TMPFILE, linked in through /proc): nothing is left of it even after
// SIGKILL. Elsewhere it has a hidden name of the run's, ".<program>.<pid>.<n>"
// beside the name, renamed over it at the end. A file that may be made under
// its own name directly (the name was free) is removed again if the run ends
// before it is complete.
#ifndef BUNDLE_PLATFORM_NEW_FILE_H
#define BUNDLE_PLATFORM_NEW_FILE_H

#include <sys/types.h>

namespace platform::posix {

// Told of every name of a new file that is not yet complete, so that a
// signal handler can remove it: the programs' (see stop_watch in posix.h). An unnamed
// file has no name to tell of, as it goes with the process. Without a watch
// no file is made directly under its name, as nothing could remove it if the
// process were ended before it is complete: every file is unnamed or hidden
// until then.
struct name_watch {
    virtual ~name_watch() = default;
    name_watch() = default;
    name_watch(const name_watch &) = delete;
    name_watch &operator=(const name_watch &) = delete;
    name_watch(name_watch &&) = delete;
    name_watch &operator=(name_watch &&) = delete;
    // Around a call that may make a name and the own() that notes it: a
    // signal between the two could not tell whether the name is the run's.
    virtual void begin_making() = 0;
    virtual void end_making() = 0;
    // dir/name is now one of the run's incomplete files, which a signal must
    // remove; name stays as it is until disowned. Returns its slot, for
    // disown. Several threads may each hold names at once.
    virtual int own(int dir, const char *name) = 0;
    // The name is gone, or complete: a signal now removes nothing of it.
    virtual void disown(int slot) = 0;
};

// One new file. It stays where it was made while it lives: the watch may
// hold its hidden name.
struct new_file {
    new_file() = default;
    new_file(const new_file &) = delete;
    new_file &operator=(const new_file &) = delete;
    new_file(new_file &&) = delete;
    new_file &operator=(new_file &&) = delete;

    int dir = -1;
    const char *name = nullptr; // the name it takes in dir
    int fd = -1;                // open for writing; a nameless one for reading too
    bool unnamed = false;       // linked in under its name at the end
    bool direct = false;        // made under its own name, which was free
    bool owns_name = false;     // the name made (name or hidden) is the run's to remove
    int slot = -1;              // the watch's note of that name
    char hidden[48] = {};
};

// Why a file could not take its name, with the system's error number.
enum class place_fault {
    none,
    write,        // the last of its bytes could not be written (close)
    link,         // a symbolic link stands under the name, and is not to be replaced
    cannot_place, // the name could not be given
};

struct placed {
    place_fault fault = place_fault::none;
    int err = 0;
};

// Makes the new files of one writer, one at a time or several: the hidden
// names are the process's own, each tried once.
class file_maker {
  public:
    // program: the hidden names' prefix. watch, if given, is told of every
    // name that a signal must remove.
    file_maker(const char *program, name_watch *watch) noexcept;

    // f, to take the name dir/name. direct: it may be made under the name
    // itself when that is free (with a watch only). 0, or the error.
    int create(new_file &f, int dir, const char *name, bool direct, mode_t mode = 0666);
    // A scratch file in dir that never takes a name: unnamed, or hidden and
    // unlinked at once. 0, or the error.
    int create_nameless(new_file &f, int dir, mode_t mode);
    // f takes its name: linked in when the name is free, otherwise renamed
    // over what stands there. A directory there is refused, and a symbolic
    // link too unless replace_links. f is closed either way, and gone on a
    // fault.
    placed place(new_file &f, bool replace_links);
    // f goes, and its name if it has one.
    void discard(new_file &f);
    // Files made here may have no name until they take theirs: a stop then
    // leaves nothing of them, even SIGKILL.
    bool makes_unnamed() const { return try_unnamed_; }

  private:
    template <class Make> bool take_hidden_name(new_file &f, Make make);
    void own(new_file &f, const char *name);
    bool link_unnamed(const new_file &f, int dir, const char *name, const char *proc_path);
    void disown(new_file &f);

    const char *program_;
    name_watch *watch_;
    // Unnamed files are linked in through /proc; without either, hidden names.
    bool try_unnamed_;
    // Linked in by their descriptor, where the system allows it.
    bool try_by_descriptor_ = true;
};

} // namespace platform::posix

#endif
