// What the tests of wrap-bundle share: the tree most cases start from, and
// the names and nodes they make and look at around it.
#ifndef UNWRAP_BUNDLE_TESTS_WRAP_HELPERS_H
#define UNWRAP_BUNDLE_TESTS_WRAP_HELPERS_H

#include "sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// header.imet and two members: what most cases start from.
inline void small_input(const sandbox &sb, const std::string &dir = "in")
{
    sb.write(dir + "/header.imet", container::default_header());
    sb.write(dir + "/a", to_bytes("a file\n"));
    sb.write(dir + "/d/b.txt", text_bytes(3000, 5));
}

// The names in dir, sorted, whatever they are.
inline std::vector<std::string> names_in(const fs::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A socket can be made wherever these tests run: one that cannot is a fault.
inline bool socket_at(const fs::path &p)
{
    const bool made = make_socket(p);
    EXPECT_TRUE(made) << p << ": " << std::strerror(errno);
    return made;
}

// count distinct names: 255 of 255 bytes and one of 253 put the next name at
// offset 65535, the last a 16-bit offset reaches; the one after lies beyond.
inline void many_names(const sandbox &sb, int count)
{
    for (int k = 0; k < count; k++) {
        char prefix[16]; // room for any int: the compiler no longer sees every caller
        std::snprintf(prefix, sizeof prefix, "%03d", k);
        std::string name = prefix;
        if (k < 256)
            name.resize(k < 255 ? 255 : 253, 'x');
        sb.write("in/" + name, {});
    }
}

#endif
