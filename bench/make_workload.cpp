// Writes one benchmark workload: the container and, beside it, the tree that
// extracting it must give (header.imet included), from which bench/run makes
// the reference archives. Everything comes from the test-support builder.
#include "sandbox.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

struct workload {
    container c;
    std::string note;
};

u64 mix(u64 x)
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return x;
}

// W1: a small container of the usual kind: 30 members of 4 to 35 KB in 3
// directories, every other one compressed.
workload w1()
{
    workload w;
    const char *const dirs[] = {"docs", "data", "logs"};
    u32 seed = 100;
    for (const char *d : dirs) {
        entry e = dir(d);
        for (int i = 0; i < 10; i++, seed++) {
            const size_t n = 4000 + mix(seed) % 31000;
            const bool compress = i % 2 == 1;
            const std::string name = std::string(d) + "-" + std::to_string(i) + (compress ? ".txt" : ".bin");
            e.children.push_back(compress ? file(name, word_text_bytes(n, seed), true)
                                          : file(name, noise_bytes(n, seed)));
        }
        w.c.root.push_back(std::move(e));
    }
    return w;
}

// W2: 1 GiB of stored 4 MiB members, so hashing and writing dominate.
workload w2(bool small)
{
    workload w;
    const size_t count = small ? 8 : 256;
    const size_t size = small ? size_t{64} << 10 : size_t{4} << 20;
    for (size_t d = 0; d < 4; d++) {
        entry e = dir("part" + std::to_string(d));
        for (size_t i = 0; i < count / 4; i++)
            e.children.push_back(
                file("blob" + std::to_string(i) + ".bin", noise_bytes(size, u32(d * 1000 + i))));
        w.c.root.push_back(std::move(e));
    }
    return w;
}

// W3: one member of prose that expands to 256 MiB.
workload w3(bool small)
{
    workload w;
    w.c.root.push_back(
        file("text.txt", word_text_bytes(small ? size_t{1} << 20 : size_t{256} << 20, 42), true));
    return w;
}

// W4: 20,000 small stored members in 100 directories; the names repeat from
// one directory to the next, as 16-bit name offsets require.
workload w4(bool small)
{
    workload w;
    const int dirs = small ? 4 : 100;
    const int per_dir = 200;
    for (int d = 0; d < dirs; d++) {
        entry e = dir("dir" + std::to_string(d));
        for (int i = 0; i < per_dir; i++) {
            const u64 r = mix(u64(d) * per_dir + u64(i) + 1);
            e.children.push_back(
                file("file" + std::to_string(i) + ".dat", noise_bytes(512 + r % 1025, u32(r))));
        }
        w.c.root.push_back(std::move(e));
    }
    return w;
}

// W5: one binary asset that expands to 64 MiB: runs of bytes that hardly
// compress, with chunks of 20 to 80 bytes from up to 4000 bytes back between
// them, as in images and meshes packed with their repeated headers and tiles.
workload w5(bool small)
{
    const size_t n = small ? size_t{1} << 20 : size_t{64} << 20;
    bytes data;
    data.reserve(n + 256);
    const bytes noise = noise_bytes(n, 55);
    u64 r = 12345;
    while (data.size() < n) {
        r = mix(r + 1);
        const size_t run = 8 + r % 192;
        data.insert(data.end(), noise.begin() + std::ptrdiff_t(data.size()),
                    noise.begin() + std::ptrdiff_t(std::min(n, data.size() + run)));
        const size_t back = 100 + (r >> 16) % 3900;
        if (data.size() > back) {
            const size_t len = 20 + (r >> 32) % 61;
            for (size_t k = 0; k < len; k++)
                data.push_back(data[data.size() - back]);
        }
    }
    data.resize(n);
    workload w;
    w.c.root.push_back(file("assets.bin", std::move(data), true));
    return w;
}

// The trees of the one-core packing rows: 16 MiB of lines of 16 zero-padded
// decimal digits counting up (printf '%016d\n'), of records of a fixed
// 17-byte prefix and a counting byte, and of word text to time them against.
// The first two once made the encoder's match finder walk its trees deep.
size_t one_core_size(bool small) { return small ? size_t{1} << 20 : size_t{16} << 20; }

workload lines(bool small)
{
    workload w;
    w.c.root.push_back(file("lines.txt", numbered_lines(one_core_size(small)), true));
    return w;
}

workload records(bool small)
{
    workload w;
    w.c.root.push_back(file("records.bin", prefixed_records(one_core_size(small)), true));
    return w;
}

workload words(bool small)
{
    workload w;
    w.c.root.push_back(file("words.txt", word_text_bytes(one_core_size(small), 42), true));
    return w;
}

void write_tree(const fs::path &at, const std::vector<entry> &list)
{
    for (const auto &e : list) {
        if (e.is_dir) {
            fs::create_directory(at / e.name);
            write_tree(at / e.name, e.children);
        } else {
            write_file(at / e.name, e.payload);
        }
    }
}

// Token counts of a stream, to show what kind of input the decoder meets.
std::string lz77_profile(const bytes &stream)
{
    lz77_token_counts n;
    if (!lz77_reference_decode(stream, &n))
        throw std::runtime_error("the workload's stream reaches before its start");
    char text[160];
    std::snprintf(text, sizeof text,
                  "%zu bytes of stream, %.1f %% literals, references of %.2f bytes on average", stream.size(),
                  100.0 * double(n.literals) / double(n.literals + n.references),
                  double(n.reference_bytes) / double(n.references ? n.references : 1));
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    const bool small = argc == 4 && std::strcmp(argv[3], "--small") == 0;
    if (argc != 3 && !small) {
        std::fprintf(stderr, "usage: make-workload w1|w2|w3|w4|w5|lines|records|words <dir> [--small]\n");
        return 2;
    }
    try {
        const std::string name = argv[1];
        workload w;
        if (name == "w1")
            w = w1();
        else if (name == "w2")
            w = w2(small);
        else if (name == "w3")
            w = w3(small);
        else if (name == "w4")
            w = w4(small);
        else if (name == "w5")
            w = w5(small);
        else if (name == "lines")
            w = lines(small);
        else if (name == "records")
            w = records(small);
        else if (name == "words")
            w = words(small);
        else
            throw std::invalid_argument("no workload " + name);

        // The compressed members are encoded once and kept as raw streams, so
        // building the container does not encode them again.
        std::string profile;
        std::function<void(std::vector<entry> &)> encode = [&](std::vector<entry> &list) {
            for (auto &e : list) {
                if (e.is_dir) {
                    encode(e.children);
                } else if (e.compress) {
                    e.lz77_raw = lz77_encode(e.payload);
                    if (name == "w3" || name == "w5")
                        profile = lz77_profile(*e.lz77_raw);
                }
            }
        };
        encode(w.c.root);

        const fs::path out(argv[2]);
        fs::create_directories(out);
        const fs::path tree = out / (name + ".tree");
        fs::remove_all(tree);
        fs::create_directory(tree);
        write_file(tree / "header.imet", w.c.header);
        write_tree(tree, w.c.root);
        const bytes b = w.c.build();
        write_file(out / (name + ".bin"), b);
        std::printf("%s: container of %zu bytes%s%s\n", name.c_str(), b.size(), profile.empty() ? "" : "; ",
                    profile.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make-workload: %s\n", e.what());
        return 1;
    }
    return 0;
}
