// unwrap-bundle: unpacks a container, a 1536-byte header block followed by a
// U8 archive whose file members are IMD5-wrapped and may be LZ77-compressed,
// into a directory tree, listing what it writes as it goes.
//
// Every fault is fatal: one line on standard error, exit status 1. The input
// is read once, front to back, so it may be a pipe.

#include "extract.h"
#include "handoff.h"
#include "run.h"
#include "tools.h"
#include <bundle/format.h>
#include <bundle/reader.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

static const char *outdir;

// A name of the run's own that a fault or a signal must remove: a new file
// made directly under a member's free name, or a hidden name, until it is put
// in place. An unnamed new file (O_TMPFILE) needs nothing: it goes with the
// process. Set while a signal waits (see making), together with the call that
// makes the file, so that the handler never misses a file just made; cleared
// by one store, which the handler sees whole. The writer removes its own
// file on a fault; these are for the handler alone.
static volatile int remove_dir = -1;
static const char *volatile remove_name = nullptr;

static void remove_own_file()
{
    if (remove_name != nullptr)
        unlinkat(remove_dir, remove_name, 0);
    remove_name = nullptr;
}

[[noreturn]] [[gnu::format(printf, 1, 2)]] static void fault(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    run::vfault(fmt, ap);
}

// While a file is being made and its name noted, a signal waits for the
// note: taken at once, it could not tell whether the name was yet the run's
// own. A flag, not a signal mask, so that making a file costs no more calls.
static volatile sig_atomic_t making = 0;
static volatile sig_atomic_t deferred_signal = 0;

// Takes the run's incomplete file away, then dies by the same signal, so the
// shell sees 128 + n. In the handler the signal stays blocked until it
// returns, and is delivered then with its default action.
static void die_by(int sig)
{
    remove_own_file();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

static void on_signal(int sig)
{
    if (making != 0)
        deferred_signal = sig;
    else
        die_by(sig);
}

// The writer's names, as the handler must see them.
class signal_watch final : public extract::name_watch {
  public:
    void begin_making() override
    {
        making = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }

    void end_making() override
    {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        making = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (deferred_signal != 0)
            die_by(deferred_signal);
    }

    void own(int dir, const char *name) override
    {
        remove_dir = dir;
        remove_name = name;
    }

    void disown() override { remove_name = nullptr; }
};

// A stored member read in pieces is written by a second thread while the
// reader hashes each piece and reads the next. MD5 alone is two thirds of the
// work on such members, and the copies out of and into the page cache most
// of the rest; in one thread they only add up, so the run could never be
// faster than hashing the input and copying it apart.
static handoff background;

// The tree as the shared writer makes it, and the listing beside it: each
// line, or its start, once the writer has done its part.
class listing_writer final : public extract::tree_writer {
  public:
    listing_writer(int out_fd, extract::name_watch &watch) : tree_writer(out_fd, &background, &watch) {}

    error archive(u32 entries) override
    {
        std::printf("Number of files: %u\n", entries);
        return {};
    }

    error enter_dir(std::string_view name, std::string_view path, int depth) override
    {
        if (error err = tree_writer::enter_dir(name, path, depth))
            return err;
        std::printf("%*s%s/\n", depth, "", name.data());
        std::fflush(stdout);
        return {};
    }

    void listed(const member_info &m) override
    {
        std::printf("%*s %s (%u bytes", m.depth - 1, "", m.name.data(), m.size);
    }

    error commit(const member_info &m, u64 expanded) override
    {
        if (error err = tree_writer::commit(m, expanded))
            return err;
        if (m.compressed)
            std::printf(", uncompressed %" PRIu64 " bytes, md5 ok)\n", expanded);
        else
            std::printf(", md5 ok)\n");
        // Once its line is out, the member is complete on disk, whatever comes next.
        std::fflush(stdout);
        return {};
    }
};

// The last component, so the default directory is made where the tool runs,
// never beside the input or at the root ("/" gives ".out").
static const char *last_component(const char *path, char (&scratch)[128])
{
    std::string_view p(path);
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    const size_t slash = p.rfind('/');
    if (slash != std::string_view::npos)
        p.remove_prefix(slash + 1);
    const size_t n = std::min(p.size(), sizeof scratch - 1);
    std::memcpy(scratch, p.data(), n);
    scratch[n] = '\0';
    return scratch;
}

int main(int argc, char **argv)
{
    // Static: outdir points into it for the whole run.
    static char outdir_name[128];
    if (argc == 3) {
        outdir = argv[2];
    } else if (argc == 2) {
        char base[128];
        // A long name is cut to 127 characters, the suffix first: that is the rule.
        const int wanted =
            std::snprintf(outdir_name, sizeof outdir_name, "%s.out", last_component(argv[1], base));
        if (wanted < 0)
            fault("Cannot build the output directory name\n");
        outdir_name[127] = '\0';
        outdir = outdir_name;
    } else {
        fault("Usage: unwrap-bundle <file> [<outdir>]\n");
    }
    std::printf("Extracting files to %s.\n", outdir);
    run::on_fault(remove_own_file);
    run::catch_stop_signals(on_signal);

    std::FILE *fp = std::fopen(argv[1], "rb");
    if (fp == nullptr)
        fault("Cannot open %s: %s\n", argv[1], std::strerror(errno));
    int out_fd = -1;
    if (const error err = extract::open_output_dir(outdir, out_fd))
        fault("%s\n", err.message.c_str());

    stdio_source in(fp, argv[1]);
    signal_watch watch;
    listing_writer tree(out_fd, watch);
    if (const error err = read_container(in, tree))
        fault("%s\n", err.message.c_str());
    // The writer, if started, waits for a piece that never comes: exit ends it.
    std::fclose(fp);
    // A listing that could not be written is no success either.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fault("Cannot write standard output: %s\n", std::strerror(errno));
    return 0;
}
