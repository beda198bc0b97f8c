// The layout wrap-bundle writes, against the tests' own builder, where the
// two agree.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(WrapLayout, StoredTopLevelTreeMatchesTheBuilder)
{
    // The builder neither aligns nor names a directory's parent; a tree with
    // one top-level directory, stored members and tables of 128 bytes (five
    // nodes, 36 bytes of names) needs only its gaps set to agree.
    const std::string first(20, 'a');
    container c;
    c.root.push_back(file(first + ".txt", text_bytes(100, 1)));
    c.root.push_back(dir("d", {file("b.bin", noise_bytes(100, 2)), file("c", bytes{})}));
    u32 offset = 128;
    for (entry *e : {c.root.data(), c.root[1].children.data(), &c.root[1].children[1]}) {
        e->gap = (32 - offset % 32) % 32;
        offset += e->gap + u32(wrap_member(*e).size());
    }
    sandbox sb;
    sb.write("in/header.imet", c.header);
    sb.write("in/" + first + ".txt", c.root[0].payload);
    sb.write("in/d/b.bin", c.root[1].children[0].payload);
    sb.write("in/d/c", {});
    const run_result r = sb.run_wrap({"--store", "in", "c.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes built = c.build();
    EXPECT_EQ(be32(built.data() + 1536 + 12), 128U) << "the tables are not the 128 bytes this case needs";
    EXPECT_EQ(sb.read("c.bin"), built);
}

} // namespace
