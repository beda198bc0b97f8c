// unwrap-bundle: unpacks a container, a 1536-byte header block followed by a
// U8 archive whose file members are IMD5-wrapped and may be LZ77-compressed,
// into a directory tree, listing what it writes as it goes.
//
// Every fault is fatal: one line on standard error, exit status 1. The input
// is read once, front to back, so it may be a pipe.

#include "extract.h"
#include "handoff.h"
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

// Standard output first, so a half-written listing line shows above the fault.
// A name from the archive may hold a line feed or a terminal control: such
// bytes are shown as '?', so that a fault is always one line.
[[noreturn]] [[gnu::format(printf, 1, 2)]] static void fault(const char *fmt, ...)
{
    remove_own_file();
    std::fflush(stdout);
    va_list ap;
    va_list again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    char *msg = n > 0 ? static_cast<char *>(std::malloc(size_t(n) + 1)) : nullptr;
    if (msg == nullptr) {
        std::vfprintf(stderr, fmt, again);
    } else {
        std::vsnprintf(msg, size_t(n) + 1, fmt, again);
        for (int k = 0; k + 1 < n; k++)
            if (static_cast<unsigned char>(msg[k]) < 0x20 || msg[k] == 0x7F)
                msg[k] = '?';
        std::fwrite(msg, 1, size_t(n), stderr);
        std::free(msg);
    }
    va_end(again);
    std::exit(1);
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

static void catch_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    // A deferred signal returns from the handler: the call it came in goes on.
    sa.sa_flags = SA_RESTART;
    sa.sa_mask = signal_set(extract::cleanup_signals);
    for (const int sig : extract::cleanup_signals) {
        struct sigaction old {};
        // A signal ignored by whoever started the run (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
    // A file size limit is then a write fault like any other, with its
    // message and nothing partial left, instead of a silent death.
    std::signal(SIGXFSZ, SIG_IGN);
}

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
    catch_signals();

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
