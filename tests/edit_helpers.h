// Repacking like an original, in memory, and reading back what it wrote:
// for the tests of bundle::edit and of wrap-bundle --like, which must make
// the same containers.
#ifndef UNWRAP_BUNDLE_TESTS_EDIT_HELPERS_H
#define UNWRAP_BUNDLE_TESTS_EDIT_HELPERS_H

#include "odd_layout.h"
#include "sandbox.h"

#include <bundle/archive.h>
#include <bundle/edit.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using change_fn = std::function<void(bundle::edit &)>;

inline bytes repack(const bytes &original, const change_fn &change = {})
{
    memory_random_source src(original.data(), original.size());
    bundle::edit e;
    const error opened = e.open(src);
    EXPECT_FALSE(opened) << opened.message;
    if (change)
        change(e);
    bundle::memory_sink sink;
    const error written = e.write(sink);
    EXPECT_FALSE(written) << written.message;
    return sink.take();
}

inline void expect_ok(const error &err) { EXPECT_FALSE(err) << err.message; }

inline tree_map extract(const bytes &c)
{
    sandbox sb;
    sb.write("in.bin", c);
    const run_result r = sb.run({"in.bin", "out"});
    EXPECT_EQ(r.status, 0) << r.err;
    return snapshot(sb.work() / "out");
}

// The files of a tree, the header block left out.
inline std::vector<std::string> files_of(const tree_map &t)
{
    std::vector<std::string> out;
    for (const auto &[path, contents] : t)
        if (contents && path != "header.imet")
            out.push_back(path);
    return out;
}

// The first directory (dirs) or file of a tree in path order, the header
// block left out; empty when there is none.
inline std::string first_of(const tree_map &t, bool dirs)
{
    for (const auto &[path, contents] : t)
        if (path != "header.imet" && contents.has_value() != dirs)
            return path;
    return {};
}

#endif
