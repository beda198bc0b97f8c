// unwrap-bundle: unpacks a container, a 1536-byte header block followed by a
// U8 archive whose file members are IMD5-wrapped and may be LZ77-compressed,
// into a directory tree, listing what it writes as it goes.
//
// Every fault is fatal: one line on standard error, exit status 1. The input
// is read once, front to back, so it may be a pipe.

#include "run.h"
#include <bundle/error.h>
#include <bundle/format.h>
#include <bundle/listing.h>
#include <bundle/reader.h>
#include <bundle/version.h>
#include <platform/platform.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

static const char *outdir;

[[noreturn]] [[gnu::format(printf, 1, 2)]] static void fault(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    run::vfault(fmt, ap);
}

using bundle::error;
using bundle::member_info;
using bundle::u32;
using bundle::u64;

// The tree as the shared writer makes it, and the listing beside it: each
// line, or its start, once the writer has done its part. A stored member
// read in pieces is written by a second thread while the reader hashes each
// piece and reads the next. MD5 alone is two thirds of the work on such
// members, and the copies out of and into the page cache most of the rest;
// in one thread they only add up, so the run could never be faster than
// hashing the input and copying it apart. Members read whole are made,
// written and put in place side by side, and their lines come from the
// thread that puts them in place, in order.
class listing_writer final : public platform::tree_writer {
  public:
    listing_writer() : tree_writer({.background = true, .watched = true, .side_by_side = true}) {}

    error archive(u32 entries) override
    {
        show(bundle::listing_count(entries), false);
        return {};
    }

    error enter_dir(std::string_view name, std::string_view path, int depth) override
    {
        if (error err = tree_writer::enter_dir(name, path, depth))
            return err;
        show(bundle::listing_dir(name, depth), true);
        return {};
    }

    void listed(const member_info &m) override
    {
        show(bundle::listing_member(m.name, m.depth, m.size), false);
    }

    // Once its line is out, the member is complete on disk, whatever comes next.
    error commit(const member_info &m, u64 expanded) override
    {
        return commit_then_show(m, expanded, bundle::listing_checked(m.compressed, expanded));
    }

  private:
    // A part of the listing, as the library words it. A short write shows
    // at the end, where the stream's error is checked.
    void shown(std::string_view text, bool whole) override
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        if (whole)
            std::fflush(stdout);
    }
};

// The last component, so the default directory is made where the tool runs,
// never beside the input or at the root ("/" gives ".out").
// On Windows a backslash separates too, and a drive's prefix ("C:") ends
// where a directory would.
static const char *last_component(const char *path, char (&scratch)[128])
{
#ifdef _WIN32
    constexpr std::string_view separators = "/\\:";
#else
    constexpr std::string_view separators = "/";
#endif
    std::string_view p(path);
    while (!p.empty() && separators.find(p.back()) != std::string_view::npos)
        p.remove_suffix(1);
    const size_t slash = p.find_last_of(separators);
    if (slash != std::string_view::npos)
        p.remove_prefix(slash + 1);
    const size_t n = std::min(p.size(), sizeof scratch - 1);
    std::memcpy(scratch, p.data(), n);
    scratch[n] = '\0';
    return scratch;
}

// The help and the version are all a run prints: a script must not take
// them as given when they were not.
static int output_written()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        fault("Cannot write standard output: %s\n", std::strerror(errno));
    return 0;
}

// A container may be named --help as well as anything else, and is
// extracted wherever it exists: only where there is no such file is the
// name taken as a request for the help or the version. Opening it first is
// what tells; the input is then the file opened.
static std::FILE *help_or_version(const char *arg)
{
    const std::string_view a = arg;
    if (a != "--help" && a != "-h" && a != "--version")
        return nullptr;
    if (std::FILE *fp = run::open_for_reading(arg))
        return fp;
    if (errno != ENOENT)
        return nullptr;
    if (a == "--version") {
        std::printf("unwrap-bundle %s\n", bundle::version());
    } else {
        std::printf("Usage: unwrap-bundle <file> [<outdir>]\n"
                    "Unpacks the container <file> into <outdir>, by default the last component\n"
                    "of <file> with .out added, in the current directory, listing every\n"
                    "directory and member as it goes. <file> is read once, front to back, so\n"
                    "/dev/stdin and pipes work.\n"
                    "  --help, -h  print this help and exit, when no file of that name exists\n"
                    "  --version   print the version and exit, likewise\n");
    }
    std::exit(output_written());
}

int main(int argc, char **argv)
{
    run::take_command_line(argc, argv);
    // Static: outdir points into it for the whole run.
    static std::string outdir_name;
    std::FILE *fp = argc == 2 ? help_or_version(argv[1]) : nullptr;
    if (argc == 3) {
        outdir = argv[2];
    } else if (argc == 2) {
        char base[128];
        try {
            outdir_name = bundle::default_outdir(last_component(argv[1], base));
        } catch (const std::bad_alloc &) {
            fault("Cannot build the output directory name\n");
        }
        outdir = outdir_name.c_str();
    } else {
        fault("Usage: unwrap-bundle <file> [<outdir>]\n");
    }
    const std::string start = bundle::listing_start(outdir);
    std::fwrite(start.data(), 1, start.size(), stdout);
    // The reader's threads, under a limit on memory, leave it to buffers.
    platform::fit_threads_to_a_memory_limit();
    platform::catch_stop_signals();

    if (fp == nullptr)
        fp = run::open_for_reading(argv[1]);
    if (fp == nullptr)
        fault("Cannot open %s: %s\n", argv[1], std::strerror(errno));
    listing_writer tree;
    if (const error err = tree.open(outdir))
        fault("%s\n", err.message.c_str());

    bundle::stdio_source in(fp, argv[1]);
    // The reader's threads leave the stop signals to this one, which removes
    // the incomplete file.
    error err = bundle::read_container(in, tree, {.thread_start = platform::block_stop_signals_here});
    // A member put in place side by side may have met a fault before the
    // reader's, which then is the run's.
    if (error late = tree.finish())
        err = std::move(late);
    if (err)
        fault("%s\n", err.message.c_str());
    // The writer, if started, waits for a piece that never comes: exit ends it.
    std::fclose(fp);
    // A listing that could not be written is no success either.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fault("Cannot write standard output: %s\n", std::strerror(errno));
    return 0;
}
