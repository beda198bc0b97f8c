// wrap-bundle and unwrap-bundle as each other's inverse, over generated
// trees: the round trip gives the tree back, packing what was unpacked gives
// the same bytes, and the order in which a tree was made changes nothing.
#include "packed.h"
#include "param_names.h"
#include "sandbox.h"
#include "scratch.h"

#include <bundle/pack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// Contents that begin like a compressed member although they are plain data.
bytes tagged(const bytes &rest)
{
    bytes b = to_bytes("LZ77");
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// Every kind of name and contents the packer must carry unchanged, and from
// the seed a scattering of more files in more directories.
tree_map generated_tree(u32 seed)
{
    tree_map t;
    t["header.imet"] = noise_bytes(1536, seed);
    t["caf\xc3\xa9"] = std::nullopt;
    t["caf\xc3\xa9/na\xc3\xafve \xe2\x80\x94 \xc3\xbc.txt"] = text_bytes(3000, seed + 1);
    t["with space"] = std::nullopt;
    t["with space/a file.txt"] = to_bytes("spaces\n");
    t["-leading-dash"] = to_bytes("dash");
    t["--store"] = to_bytes("a name that looks like an option");
    // Windows holds no control character in a name, nor bytes that are not
    // UTF-8: a name of high bytes there is UTF-8's.
    if (!on_windows)
        t["line\nfeed"] = to_bytes("a line feed in the name");
    t[on_windows ? "\xc3\xbf high byte" : "\xff high byte"] = to_bytes("sorts after every ASCII name");
    const std::string long_dir(255, 'D');
    const std::string long_file = std::string(251, 'f') + ".txt";
    t[long_dir] = std::nullopt;
    t[long_dir + "/" + long_file] = word_text_bytes(2000, seed + 2);
    t["empty file"] = bytes{};
    t["void"] = std::nullopt;
    // Names that sort differently by bytes than by any locale, and one name shared by many nodes.
    for (const char *name : {"B", "a", "a b", "a.b", "a-b"}) {
        t[std::string("order/") + name] = to_bytes(name);
        t[std::string("order/") + name + "x"] = std::nullopt;
        t[std::string("order/") + name + "x/same"] = to_bytes("same name, other directory");
    }
    std::string deep = "l1";
    for (int level = 2; level <= 14; level++)
        deep += "/l" + std::to_string(level);
    t[deep + "/empty-at-15"] = std::nullopt;
    t[deep + "/l15/deep.txt"] = text_bytes(500, seed + 3);
    t["sub/header.imet"] = to_bytes("only the top-level header.imet is the header block");
    t["tag/alone"] = to_bytes("LZ77");
    t["tag/then-text"] = tagged(text_bytes(4000, seed + 4));
    t["tag/then-noise"] = tagged(noise_bytes(300, seed + 5));
    t["tag/three"] = to_bytes("LZ7");
    t["kinds/text.txt"] = word_text_bytes(20000, seed + 6);
    t["kinds/noise.bin"] = noise_bytes(5000, seed + 7);
    t["kinds/zeros.bin"] = bytes(10000, 0);
    for (size_t n = 1; n <= 9; n++)
        t["small/" + std::to_string(n)] = bytes(n, u8('a' + n));

    std::mt19937 rng(seed);
    const char *const dirs[] = {"r", "r/s", "r/s/t", "kinds", "order/ax"};
    for (int i = 0; i < 12; i++) {
        const std::string dir = dirs[rng() % std::size(dirs)];
        const size_t n = rng() % 6000;
        const u32 kind = rng() % 3;
        t[dir + "/gen-" + std::to_string(i)] = kind == 0   ? text_bytes(n, u32(rng()))
                                               : kind == 1 ? noise_bytes(n, u32(rng()))
                                                           : bytes(n, u8(rng()));
    }
    // Every directory on the way to a path is a node of its own.
    for (const std::string &path : paths_of(t))
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            t.emplace(path.substr(0, slash), std::nullopt);
    return t;
}

struct round_trip_case {
    const char *label;
    u32 seed;
};

// Found by GoogleTest through the argument's type; without it a case would be printed as its raw
// bytes, the pointer's value among them.
void PrintTo(const round_trip_case &c, std::ostream *os) { *os << c.label; }

class RoundTrip : public testing::TestWithParam<round_trip_case> {};

TEST_P(RoundTrip, GivesTheTreeBackAndTheSameBytesWhateverTheOrderOfMaking)
{
    const tree_map tree = generated_tree(GetParam().seed);
    std::vector<std::string> order = paths_of(tree);
    std::shuffle(order.begin(), order.end(), std::mt19937(GetParam().seed));
    sandbox sb;
    write_tree(sb.work() / "in", tree, order);
    std::reverse(order.begin(), order.end());
    write_tree(sb.work() / "again", tree, order);

    std::vector<std::string> expected_nodes;
    for (const auto &[path, contents] : tree)
        if (path != "header.imet")
            expected_nodes.push_back(contents ? path : path + "/");

    for (const bool store : {false, true}) {
        SCOPED_TRACE(store ? "--store" : "default");
        const std::vector<std::string> flags =
            store ? std::vector<std::string>{"--store"} : std::vector<std::string>{};
        auto wrap = [&](const std::string &dir, const std::string &file) {
            std::vector<std::string> args = flags;
            args.insert(args.end(), {dir, file});
            const run_result r = sb.run_wrap(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");
            return sb.read(file);
        };

        const bytes first = wrap("in", "first.bin");
        const packed_container p = read_packed(first);
        EXPECT_EQ(p.faults, std::vector<std::string>{});
        EXPECT_EQ(p.header, *tree.at("header.imet"));
        std::vector<std::string> nodes = p.paths;
        std::sort(nodes.begin(), nodes.end());
        EXPECT_EQ(nodes, expected_nodes);
        for (const packed_member &m : p.members) {
            SCOPED_TRACE(m.path);
            const bytes &contents = *tree.at(m.path);
            const bool begins_with_tag = contents.size() >= 4 && be32(contents.data()) == 0x4C5A3737;
            if (begins_with_tag) {
                EXPECT_TRUE(m.compressed);
            } else if (store || contents.size() < 4) {
                EXPECT_FALSE(m.compressed);
            }
            if (m.compressed) {
                EXPECT_EQ(m.expanded_word, contents.size());
                if (!begins_with_tag) {
                    EXPECT_LT(m.payload_size, contents.size());
                }
            }
        }

        // A directory for each pass: the C library of Windows cannot remove
        // a tree deeper than 260 characters.
        const std::string out = store ? "out-stored" : "out";
        const run_result un = sb.run({"first.bin", out});
        ASSERT_EQ(un.status, 0) << un.err;
        EXPECT_EQ(snapshot(sb.work() / out), tree);
        EXPECT_EQ(wrap(out, "second.bin"), first) << "packing what was unpacked";
        EXPECT_EQ(wrap("again", "third.bin"), first) << "the same tree made in another order";
    }
    // Nothing but the containers beside the trees: no new file left behind.
    for (const auto &e : fs::directory_iterator(sb.work()))
        EXPECT_NE(e.path().filename().string().substr(0, 1), ".") << e.path();
}

// The files' bytes from memory, and the container into memory: the library
// as a program packs with it, with no file system at all.
struct memory_input final : pack_input {
    const tree_map &tree;
    explicit memory_input(const tree_map &t) : tree(t) {}
    error load(const pack_plan &plan, u32 index, u8 *dst, size_t n, bool /*ahead*/, bool & /*later*/) override
    {
        const bytes &b = *tree.at(plan.display_path(index));
        if (b.size() != n)
            return {error_kind::format, "not the size the plan has"};
        std::copy(b.begin(), b.end(), dst);
        return {};
    }
};

struct memory_sink final : container_sink {
    bytes out;
    error write_at(u64 offset, const u8 *p, size_t n, bool /*lasting*/) override
    {
        if (offset > out.size())
            return {error_kind::write, "a write past the end"};
        if (out.size() < offset + n)
            out.resize(size_t(offset + n));
        std::copy_n(p, n, out.begin() + std::ptrdiff_t(offset));
        return {};
    }
    error truncate(u64 size) override
    {
        out.resize(size_t(size));
        return {};
    }
};

// Added in any order, by path, the plan gives wrap-bundle's bytes for the
// same tree, with threads ahead and without.
TEST_P(RoundTrip, TheLibraryPacksTheSameBytesFromMemoryInAnyOrder)
{
    const tree_map tree = generated_tree(GetParam().seed);
    sandbox sb;
    write_tree(sb.work() / "in", tree, paths_of(tree));
    std::vector<std::string> order = paths_of(tree);
    // Another seed than the tree's own, so the paths come in a different order from the one the
    // test above uses.
    std::shuffle(order.begin(), order.end(), std::mt19937(GetParam().seed + 100));
    for (const bool store : {false, true}) {
        std::vector<std::string> args = {"in", "wrapped.bin"};
        if (store)
            args.insert(args.begin(), "--store");
        const run_result r = sb.run_wrap(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes wrapped = sb.read("wrapped.bin");
        // The container wrap-bundle made is the measure for both, so threads ahead may change when
        // the work is done but not a byte of the result.
        for (const unsigned threads : {0U, 3U}) {
            SCOPED_TRACE(std::string(store ? "store, " : "") + std::to_string(threads) + " threads ahead");
            pack_plan plan;
            for (const std::string &path : order) {
                if (path == "header.imet")
                    continue;
                const std::optional<bytes> &contents = tree.at(path);
                // A directory may be added after files below it have already brought it into the
                // plan; a directory added twice is one node and no fault.
                const error err = contents ? plan.add_file(path, contents->size()) : plan.add_dir(path);
                ASSERT_FALSE(err) << err.message;
            }
            ASSERT_FALSE(plan.finish());
            memory_input in(tree);
            memory_sink sink;
            pack_options options;
            options.store = store;
            options.threads_ahead = threads;
            // The header goes in as a bare pointer without a length, so the tree's header.imet has
            // to be a full header block.
            const error err = pack(plan, tree.at("header.imet")->data(), in, sink, options);
            ASSERT_FALSE(err) << err.message;
            EXPECT_TRUE(sink.out == wrapped);
        }
    }
}

// Each seed stands for a whole tree and its orders of making, so a failure can be repeated by its
// label; a further seed needs only another row.
const round_trip_case round_trip_cases[] = {{"Seed1", 1}, {"Seed2", 2}, {"Seed3", 3}};
INSTANTIATE_TEST_SUITE_P(Trees, RoundTrip, testing::ValuesIn(round_trip_cases),
                         row_label<RoundTrip::ParamType>);

} // namespace
