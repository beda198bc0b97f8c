/*
 * Turns the differences between a walked directory tree and an existing container into edits on
 * that container. open() stacks a stream, a random source over it and an edit over that source in
 * one original, and compare() works on that same edit, so open() has to succeed first. compare()
 * goes through the plan once, holding one file's bytes at a time, and notes each path it meets; a
 * second pass over the container's entries then removes what the plan did not have.
 */
#include "like_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

namespace like_tree {

original::~original()
{
    // src was built on fp, so it goes before the stream is closed.
    src.reset();
    if (fp != nullptr)
        std::fclose(fp);
}

bundle::error open(const char *path, original &o)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer, maybe for
    // ever; and what arrives in order only cannot be read at any offset.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int code = errno;
        return run::with_code(run::fault(error_kind::read, "Cannot open %s: %s", path, std::strerror(code)),
                              code);
    }
    struct stat st {};
    int code = fstat(fd, &st) != 0 ? errno : 0;
    if (code == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
        code = ESPIPE;
    // The flag was for the open alone; reads are to block as usual.
    if (code == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        code = errno;
    if (code == 0) {
        o.fp = fdopen(fd, "rb");
        code = o.fp == nullptr ? errno : 0;
    }
    // A code here means fdopen made no stream, so fd is still this function's to close. Past this
    // point fp owns it, and ~original closes it even when a later step faults.
    if (code != 0) {
        close(fd);
        return run::with_code(run::fault(error_kind::read, "Cannot read %s: %s", path, std::strerror(code)),
                              code);
    }
    o.src = std::make_unique<stdio_random_source>(o.fp, path);
    if (o.src->fault())
        return o.src->fault();
    error err = o.edit.open(*o.src);
    // Its read faults name it already.
    if (err && err.kind != error_kind::read)
        err.message = std::string(path) + ": " + err.message;
    return err;
}

bundle::error compare(original &o, const pack_plan &plan, int root_fd, const u8 (&header)[header_block_size])
{
    bundle::edit &e = o.edit;
    bundle::archive &a = e.original();
    if (!std::equal(a.header().begin(), a.header().end(), header))
        e.replace_header(header);

    const std::vector<pack_node> &nodes = plan.nodes();
    pack_tree::tree_input in(root_fd);
    std::vector<std::string> path_at(size_t(max_open_dirs) + 2);
    std::set<std::string, std::less<>> on_disk;
    std::vector<u8> bytes;
    std::vector<u8> was;
    bundle::plan_cursor cursor(plan, in);
    for (u32 i = 1; i < nodes.size(); i++) {
        const pack_node &node = nodes[i];
        std::string &path = path_at[size_t(node.depth)];
        // A child takes its parent's path from the slot one level up, so a directory must come
        // before its contents: with "a" in slot 1, "b" at depth 2 gives "a/b".
        path = node.depth == 1 ? node.name : path_at[size_t(node.depth) - 1] + "/" + node.name;
        on_disk.insert(path);
        const bundle::edit::kind there = e.at(path);
        if (node.is_dir) {
            // there keeps its old value after the removal, so a file that became a directory also
            // passes the next test and is added.
            if (there == bundle::edit::kind::file)
                if (error err = e.remove(path))
                    return err;
            if (there != bundle::edit::kind::dir)
                if (error err = e.add_dir(path))
                    return err;
            if (error err = cursor.arrive(i))
                return err;
        } else {
            bytes.resize(size_t(node.size));
            bool later = false;
            // With ahead false, load() never sets later, so it needs no check. A size other than
            // the plan's is a fault.
            if (error err = in.load(plan, i, bytes.data(), bytes.size(), false, later))
                return err;
            if (there == bundle::edit::kind::file) {
                // The original's member at the path: the one unwrap-bundle
                // wrote last there.
                const bundle::archive_entry *member = a.find(path);
                // A member that cannot be read counts as different and is replaced.
                if (member == nullptr || member->is_dir || a.read(*member, was) || was != bytes)
                    if (error err = e.replace(path, bytes))
                        return err;
            } else {
                if (there == bundle::edit::kind::dir)
                    if (error err = e.remove(path))
                        return err;
                if (error err = e.add_file(path, bytes))
                    return err;
            }
        }
        if (error err = cursor.pass(i))
            return err;
    }
    for (const bundle::archive_entry &entry : a.entries()) {
        const std::string path = a.path(entry);
        // Entries may share a path; once the first has removed it, the rest are skipped.
        if (!on_disk.contains(path) && e.at(path) != bundle::edit::kind::none)
            if (error err = e.remove(path))
                return err;
    }
    return {};
}

} // namespace like_tree
