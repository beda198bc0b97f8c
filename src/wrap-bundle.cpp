// wrap-bundle: packs a directory tree, as unwrap-bundle leaves it, back into
// a container: header.imet as the 1536-byte header block, then a U8 archive
// of every directory and file beside it, each file an IMD5-wrapped member,
// LZ77-compressed when that is smaller.
//
// The layout is canonical, so the same tree always gives the same bytes:
// entries sorted by the bytes of their names, nodes in preorder, identical
// names sharing one string, member data at 32-byte boundaries. With --like
// ORIGINAL the layout is the original's instead, and only what differs from
// it changes (like_tree.h). Every fault is one line on standard error and
// exit status 1; the container is written to a new file beside <file> and
// renamed over it only once complete, so no partial container is ever left
// and an older one stays as it was.

#include "like_tree.h"
#include "run.h"
#include <bundle/error.h>
#include <bundle/format.h>
#include <bundle/pack.h>
#include <bundle/version.h>
#include <platform/platform.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

using bundle::error;

[[noreturn]] [[gnu::format(printf, 1, 2)]] static void fault(const char *fmt, ...) noexcept
{
    va_list ap;
    va_start(ap, fmt);
    run::vfault(fmt, ap);
}

[[noreturn]] static void fault(const error &err) { fault("%s\n", err.message.c_str()); }

// like: the container the tree was unpacked from, or nullptr.
static void pack(const char *dir_arg, const char *out_name, bool store, const char *like)
{
    platform::output_file out({.program = "wrap-bundle", .watched = true, .dash_is_stdout = true});
    if (error err = out.check(out_name))
        fault(err);
    // Read through before any work, so that a container unwrap-bundle could
    // not extract fails the run first.
    like_tree::original original;
    if (like != nullptr)
        if (error err = like_tree::open(like, original,
                                        {.threads = platform::tree_reader::original_threads(),
                                         .thread_start = platform::block_stop_signals_here}))
            fault(err);

    platform::tree_reader tree;
    if (error err = tree.open(dir_arg))
        fault(err);
    if (error err = out.open_dir())
        fault(err);
    if (error err = out.refuse_inside(tree))
        fault(err);
    // Made before the walk, so that every fault of <file> comes before the
    // work; any fault or stop signal from here on removes it.
    if (error err = out.create())
        fault(err);

    bundle::u8 header[bundle::header_block_size];
    if (error err = tree.read_header(header, &out))
        fault(err);
    bundle::pack_plan plan(tree.path());
    if (error err = tree.walk(plan, &out))
        fault(err);
    if (error err = plan.finish())
        fault(err);

    bundle::pack_options options;
    options.store = store;
    options.threads_ahead = platform::tree_reader::threads_ahead(plan.max_depth());
    options.encoder_threads = platform::tree_reader::encoder_threads();
    // Only the packer's own thread takes the stop signals.
    options.thread_start = platform::block_stop_signals_here;
    if (like != nullptr) {
        if (error err = like_tree::compare(original, plan, tree.input(), header))
            fault(err);
        original.edit.show_paths_under(tree.path());
        original.edit.encode_with({.threads = options.encoder_threads, .thread_start = options.thread_start});
        if (error err = original.edit.write(out))
            fault(err);
    } else if (error err = bundle::pack(plan, header, tree.input(), out, options)) {
        fault(err);
    }
    if (error err = out.finish())
        fault(err);
}

[[noreturn]] static void usage_fault()
{
    fault("Usage: wrap-bundle [--store | --like ORIGINAL] <dir> <file>\n");
}

// The help and the version are all a run prints: a script must not take
// them as given when they were not.
static int output_written()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        fault("Cannot write standard output: %s\n", std::strerror(errno));
    return 0;
}

int main(int argc, char **argv)
{
    run::take_command_line(argc, argv);
    bool store = false;
    const char *like = nullptr;
    bool options_done = false;
    std::vector<const char *> operands;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(argv[i]);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--store") {
            store = true;
        } else if (arg == "--like" && i + 1 < argc && like == nullptr) {
            like = argv[++i];
        } else if (arg == "--help") {
            std::printf("Usage: wrap-bundle [--store | --like ORIGINAL] <dir> <file>\n"
                        "Packs <dir>, a tree with header.imet at its top, into the container <file>\n"
                        "(- for standard output), which must lie outside <dir>.\n"
                        "  --store    store every member as it is, except a file that begins with\n"
                        "             the LZ77 tag, which is always compressed\n"
                        "  --like ORIGINAL\n"
                        "             repack like ORIGINAL, the container <dir> was unpacked from:\n"
                        "             its layout is kept and only what differs changes, so that an\n"
                        "             unchanged tree gives ORIGINAL back, byte for byte\n"
                        "  --help     print this help and exit\n"
                        "  --version  print the version and exit\n");
            return output_written();
        } else if (arg == "--version") {
            std::printf("wrap-bundle %s\n", bundle::version());
            return output_written();
        } else {
            usage_fault();
        }
    }
    if (operands.size() != 2 || (store && like != nullptr))
        usage_fault();
    const char *out_name = operands[1];

    platform::fit_threads_to_a_memory_limit();
    if (error err = platform::open_closed_standard_streams(std::string_view(out_name) == "-"))
        fault(err);
    platform::catch_stop_signals();

    try {
        pack(operands[0], out_name, store, like);
    } catch (const std::bad_alloc &) {
        fault("Out of memory\n");
    }
    return 0;
}
