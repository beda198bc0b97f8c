// Writing a container's tree into a directory, for unwrap-bundle and the
// Python module alike: the header block to header.imet, every directory made
// and entered without following a link, every member written to a new file
// that takes its name only once the member is checked. Every fault comes back
// as an error with the line unwrap-bundle prints for it; nothing here prints,
// exits or keeps state outside its writer, so that two writers may run at
// once on two threads.
#ifndef UNWRAP_BUNDLE_EXTRACT_H
#define UNWRAP_BUNDLE_EXTRACT_H

#include "handoff.h"
#include "new_file.h"
#include "run.h"
#include <bundle/error.h>
#include <bundle/reader.h>

#include <csignal>
#include <cstddef>

namespace extract {

using bundle::error;
using bundle::member_info;
using bundle::u32;
using bundle::u64;
using bundle::u8;

// A background writer's thread blocks the stop signals, so that the thread
// that handles them takes them.
using run::stop_signals;

// Told of the names of the writer's incomplete files: see new_file.h.
using run::name_watch;

// Makes the output directory if missing and opens it, taken as it is even
// when it is a link, as the user named it. fd is set when there is no fault.
error open_output_dir(const char *path, int &fd);

// A member's or the header block's new file, and the first fault making or
// writing it, which waits until the member is checked: the container's own
// fault, if it has one, comes first.
struct out_file {
    run::new_file file;
    int err = 0;
    bool write_failed = false; // err is a write fault, not a create fault
};

// The reader's events become the tree: header.imet, every directory made and
// entered, every member written to a new file that takes its name once the
// member is checked. A subclass may add to any event (unwrap-bundle's
// listing), calling this class's first. The writer owns the output
// directory's descriptor and closes what it opened when it is destroyed.
class tree_writer : public bundle::reader_events, public bundle::member_sink {
  public:
    // background, if given, writes large stored members on its thread while
    // the reader hashes them; it must be idle and outlive the writer. watch,
    // if given, is told of every name to remove on a signal.
    tree_writer(int out_fd, handoff *background, name_watch *watch);
    ~tree_writer() override;
    tree_writer(const tree_writer &) = delete;
    tree_writer &operator=(const tree_writer &) = delete;
    tree_writer(tree_writer &&) = delete;
    tree_writer &operator=(tree_writer &&) = delete;

    error header(const u8 *block) override;
    error archive(u32 entries) override;
    error enter_dir(std::string_view name, std::string_view path, int depth) override;
    error leave_dir(int depth) override;
    bundle::member_sink *member(const member_info &m) override;
    void listed(const member_info &m) override;

    void begin(const member_info &m) override;
    void write(const u8 *p, size_t n) override;
    error commit(const member_info &m, u64 expanded) override;
    void abort() override;

    // Called by the background thread: a piece of the member's bytes.
    void write_piece(const u8 *p, size_t n);

  private:
    void wait_for_writer();
    void open_out(out_file &f, int dir, const char *name, bool checked_whole);
    static void write_out(out_file &f, const u8 *p, size_t size);
    error commit_out(out_file &f);
    error write_file(int at, const void *data, size_t size, const char *name);

    int dir_fd_[bundle::max_open_dirs + 1] = {};
    int depth_ = 0; // directories open below the output directory
    out_file file_;
    bool in_background_ = false;
    handoff *background_;
    run::file_maker maker_;
};

} // namespace extract

#endif
