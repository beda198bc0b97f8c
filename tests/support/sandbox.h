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
    long max_rss_kib = 0; // the child's peak resident memory
    std::string out, err;
};

struct run_options {
    enum class input { none, file, pipe } stdin_from = input::none;
    std::string stdin_path;         // relative to the work directory, with input::file
    bytes stdin_bytes;              // written into a pipe, with input::pipe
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

  private:
    fs::path root_, work_, outside_;
};

// The tool's path, and the emulator that starts it on a cross build (empty otherwise).
std::string tool_path();
std::vector<std::string> tool_command();

bytes read_file(const fs::path &p);
void write_file(const fs::path &p, const bytes &data);

#endif
