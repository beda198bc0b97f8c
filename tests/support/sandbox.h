// Runs the built tool as a user does: in a fresh temporary directory, with its
// standard output, standard error and exit status captured.
#ifndef UNWRAP_BUNDLE_TESTS_SANDBOX_H
#define UNWRAP_BUNDLE_TESTS_SANDBOX_H

#include "container.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

struct run_result {
    int status = -1; // exit status, or -1 when a signal ended the tool
    int signal = 0;
    long max_rss_kib = 0;  // the child's peak resident memory
    long minor_faults = 0; // pages it was given: a measure of its mappings made and dropped
    std::string out, err;
};

struct run_options {
    enum class input { none, file, pipe } stdin_from = input::none;
    std::string stdin_path; // relative to the work directory, with input::file
    bytes stdin_bytes;      // written into a pipe, with input::pipe
    // Standard output: a file, a pipe read as the program writes it, or
    // closed when the program starts. run_result::out holds what arrived.
    enum class output { file, pipe, closed, path } stdout_to = output::file;
    // With output::path: the file, relative to the work directory, opened
    // for writing at its end (made if missing), or from its start without
    // cutting it; run_result::out is then empty.
    std::string stdout_path;
    bool stdout_appends = false;
    std::function<void()> in_child; // runs in the child before exec: limits, signals
};

class sandbox {
  public:
    sandbox();
    ~sandbox();
    sandbox(const sandbox &) = delete;
    sandbox &operator=(const sandbox &) = delete;

    // The directory the tool runs in; everything it must not touch lies beside it.
    const fs::path &work() const { return work_; }
    const fs::path &outside() const { return outside_; }

    void write(const fs::path &rel, const bytes &data) const;
    bytes read(const fs::path &rel) const;
    bool exists(const fs::path &rel) const;
    // Every path under the work directory, relative, sorted; directories end in '/'.
    std::vector<std::string> tree() const;

    run_result run(const std::vector<std::string> &args, const run_options &opts = {}) const;
    // The same for wrap-bundle.
    run_result run_wrap(const std::vector<std::string> &args, const run_options &opts = {}) const;
    // The same for any command, as given: for another program of the build,
    // tool_command() with its last word replaced keeps the emulator of a
    // cross build.
    run_result run_command(std::vector<std::string> command, const std::vector<std::string> &args,
                           const run_options &opts) const;

  private:
    fs::path root_, work_, outside_;
};

// The tool's path, and the emulator that starts it on a cross build (empty otherwise).
std::string tool_path();
std::vector<std::string> tool_command();

bytes read_file(const fs::path &p);
void write_file(const fs::path &p, const bytes &data);

// What is neither file nor directory, made at p; false when this host cannot
// (a device needs root).
bool make_fifo(const fs::path &p);
bool make_null_device(const fs::path &p);
bool make_socket(const fs::path &p);

// A symbolic link at `at` to `target`, as fs::create_symlink makes one;
// false where none can be made here, errno saying why. Under Wine, whose
// CreateSymbolicLinkW says it made one and makes nothing, the system's own
// ln makes it; and Wine shows a link to a file to a Windows program as the
// file it names, so is_symlink_at asks the system too.
bool make_symlink(const fs::path &target, const fs::path &at);
bool is_symlink_at(const fs::path &p);

// For run_options::in_child: where a file system has no unnamed files, the
// programs fall back on hidden names; a filter makes every openat with
// O_TMPFILE fail as such a file system would. False when the filter cannot
// be set, and then the child should end with no_filter_status.
bool refuse_unnamed_files();
constexpr int no_filter_status = 121;

// For run_options::in_child: standard output a device that is always full.
void stdout_to_full_device();

// wrap-bundle's path, and the command that starts it (through the emulator on a cross build).
std::string wrap_tool_path();
std::vector<std::string> wrap_tool_command();

// The tests are built with the tool's flags: when they are sanitized, so is
// the tool. Sanitized or emulated, the tool runs many times slower, and an
// emulated one's resident memory is the emulator's too.
#if defined(__SANITIZE_ADDRESS__)
#define TOOL_IS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOOL_IS_SANITIZED 1
#endif
#endif
#ifndef TOOL_IS_SANITIZED
#define TOOL_IS_SANITIZED 0
#endif
inline constexpr bool tool_is_sanitized = TOOL_IS_SANITIZED != 0;
// Under the thread sanitizer too, the address space is the tool's own.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TOOL_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TOOL_UNDER_TSAN 1
#endif
#ifndef TOOL_UNDER_TSAN
#define TOOL_UNDER_TSAN 0
#endif
inline bool tool_is_emulated() { return tool_command().size() > 1; }

// Whether run_result::max_rss_kib is the tool's own peak. A forked child's
// peak starts at the test process's resident size and is kept through exec:
// a few MiB natively, about 15 MiB under the sanitizers, which keep freed
// memory resident and would pass a bound of 16 MiB by the test's own weight.
// An emulated tool's peak is the emulator's too.
inline bool tool_peak_is_its_own() { return !tool_is_sanitized && !tool_is_emulated(); }

// The tool started in the background in a sandbox's work directory, its
// standard input a pipe that the test writes as it likes: so that a test can
// hold a run at a chosen byte of its input and signal it there, or feed it
// more than the test could hold at once.
class tool_process {
  public:
    tool_process(const sandbox &sb, const std::vector<std::string> &args);
    ~tool_process();
    tool_process(const tool_process &) = delete;
    tool_process &operator=(const tool_process &) = delete;

    // Writes all of it; false once the tool has stopped reading.
    bool feed(const u8 *p, size_t n);
    bool feed(const bytes &b) { return feed(b.data(), b.size()); }
    // Returns once the tool has taken every byte fed so far and waits for
    // more, or has ended.
    void wait_until_starved() const;
    void signal(int sig) const;
    // What the tool has printed on its standard output so far.
    std::string printed() const;
    // Ends the input, waits for the tool and collects what it printed.
    run_result finish();

  private:
    fs::path out_path_, err_path_;
    pid_t pid_ = -1;
    int input_ = -1;
};

// A test that needs what Windows lacks, or Wine under which its tests
// run, is skipped there, saying what (a macro, for GTEST_SKIP's return).
#ifdef _WIN32
#define SKIP_ON_WINDOWS(why) GTEST_SKIP() << (why)
#else
#define SKIP_ON_WINDOWS(why) static_cast<void>(0)
#endif

#endif
