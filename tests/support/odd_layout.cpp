/*
 * Builds a random container from a seed, together with the tree that extracting it gives. make_dir
 * first grows a flat list of nodes in depth-first order, each file with a wrapped member from
 * make_member. make_odd_layout then lays out the string table, the node records and the members,
 * and puts the header in front. All randomness comes from one rng passed by reference, so an
 * added, dropped or moved draw changes what a seed yields from there on.
 */
#include "odd_layout.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace {

struct rng {
    u64 s;
    u32 next()
    {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return u32(s >> 16);
    }
    // n must not be zero, as it is the divisor. The result runs from 0 to n - 1, so below(4) gives
    // 0 to 3.
    u32 below(u32 n) { return next() % n; }
    bool chance(u32 percent) { return below(100) < percent; }
    bytes some(size_t n)
    {
        bytes b(n);
        for (u8 &x : b)
            x = u8(next());
        return b;
    }
};

struct gen_node {
    std::string name;
    std::string path;
    bool is_dir = false;
    u32 parent = 0; // in the flat list
    // One past the last node of this one's subtree: a directory at index 2 holding two files at 3
    // and 4 has 5, a file at 3 has 4.
    u32 end = 0;
    bytes member;   // files: wrapper and payload
    bytes expanded; // files: what unwrap-bundle writes
};

// Names that repeat across directories; header.imet never at the top.
const char *const names[] = {"a", "b", "data", "img.tpl", "x", "sound.bns", "ZZ", "m"};

// Returns the wrapper followed by the payload, and sets expanded on both branches: the decoded
// stream for an LZ77 payload, the payload itself otherwise.
bytes make_member(rng &r, bytes &expanded)
{
    bytes payload;
    if (r.chance(50)) {
        // A stream of this file's own: literal runs and references that a
        // greedy encoder would choose otherwise, the word after the tag
        // anything, and sometimes zero bytes after the last token.
        const size_t n = r.below(400);
        bytes stream =
            r.chance(50) ? random_lz77_stream(n, r.next()) : lz77_stream(literals(n % 64, r.next()));
        if (r.chance(30))
            stream.insert(stream.end(), r.below(4), 0);
        payload.resize(lz77_payload_head);
        wbe32(payload.data(), lz77_tag);
        wbe32(payload.data() + lz77_tag_size, r.next());
        payload.insert(payload.end(), stream.begin(), stream.end());
        // Decodes only the stream, without the tag and the word in front of it. The stream has to
        // be decodable, since the result is dereferenced at once.
        expanded = *lz77_reference_decode(stream);
    } else {
        payload = r.some(r.below(300));
        if (!payload.empty() && payload[0] == 'L')
            payload[0] = 'l'; // never the tag
        expanded = payload;
    }
    bytes member(imd5_wrapper_size);
    wbe32(member.data() + offsetof(imd5_header_t, imd5_tag), imd5_tag);
    // The size and the digest cover the payload alone, tag included but not the wrapper, so both
    // are taken once the payload is complete.
    wbe32(member.data() + offsetof(imd5_header_t, size), u32(payload.size()));
    const bytes reserved = r.chance(50) ? r.some(8) : bytes(8, 0);
    std::copy(reserved.begin(), reserved.end(), member.begin() + offsetof(imd5_header_t, zeroes));
    const auto digest = md5_of(payload);
    std::copy(digest.begin(), digest.end(), member.begin() + offsetof(imd5_header_t, md5));
    member.insert(member.end(), payload.begin(), payload.end());
    return member;
}

// Appends the children of flat[self], each directory directly followed by its whole subtree, so
// that one end index can mark the subtree off. Directories arise only at depths 0 to 2, which
// stops the recursion at depth 3. The top holds 1 to 6 entries, a directory below it 0 to 3.
void make_dir(rng &r, std::vector<gen_node> &flat, std::map<std::string, bool> &kinds, u32 self, int depth)
{
    const u32 count = r.below(depth == 0 ? 6 : 4) + (depth == 0 ? 1 : 0);
    for (u32 k = 0; k < count; k++) {
        gen_node n;
        n.name = names[r.below(std::size(names))];
        n.path = flat[self].path.empty() ? n.name : flat[self].path + "/" + n.name;
        n.is_dir = depth < 3 && r.chance(35);
        // A name unwrap-bundle would refuse to make both ways is kept one kind.
        const auto there = kinds.find(n.path);
        if (there != kinds.end())
            n.is_dir = there->second;
        kinds[n.path] = n.is_dir;
        n.parent = self;
        // The node is reached by index once it is in the list, because push_back in the recursion
        // may move the elements and leave a reference dangling.
        const u32 index = u32(flat.size());
        if (!n.is_dir)
            n.member = make_member(r, n.expanded);
        flat.push_back(std::move(n));
        if (flat[index].is_dir)
            make_dir(r, flat, kinds, index, depth + 1);
        flat[index].end = u32(flat.size());
    }
}

} // namespace

odd_layout make_odd_layout(u32 seed)
{
    // The + 1 starts seed 0 from state 1, as an xorshift state of zero would stay zero for ever.
    rng r{seed * 0x9E3779B97F4A7C15ull + 1};
    std::vector<gen_node> flat(1);
    flat[0].is_dir = true;
    std::map<std::string, bool> kinds;
    make_dir(r, flat, kinds, 0, 0);
    const u32 num_nodes = u32(flat.size());

    // The string table: junk first, the names in a shuffled order, shared or
    // each node its own copy, then bytes that are no name.
    const bool share = r.chance(50);
    std::vector<u32> order(num_nodes - 1);
    for (u32 i = 0; i < order.size(); i++)
        order[i] = i + 1;
    for (size_t i = order.size(); i > 1; i--)
        std::swap(order[i - 1], order[r.below(u32(i))]);
    bytes strings = r.some(r.below(3));
    std::map<std::string, u16> placed;
    std::vector<u16> name_offset(num_nodes, 0);
    for (const u32 i : order) {
        if (share && placed.contains(flat[i].name)) {
            name_offset[i] = placed[flat[i].name];
            continue;
        }
        // The cast loses nothing: at most 6 + 18 + 54 + 162 = 240 names of up to 10 bytes with
        // their NUL, after 2 bytes of junk, make 2402 bytes.
        name_offset[i] = u16(strings.size());
        placed[flat[i].name] = name_offset[i];
        strings.insert(strings.end(), flat[i].name.begin(), flat[i].name.end());
        strings.push_back(0);
    }
    const bytes tail = r.some(r.below(9));
    strings.insert(strings.end(), tail.begin(), tail.end());

    const u32 data_offset = u32(rootnode_offset + sizeof(U8_node) * num_nodes + strings.size());
    // Zero-filled, which also gives the file nodes their type: the loop below writes a type for
    // directories alone.
    bytes archive(data_offset, 0);
    wbe32(archive.data() + offsetof(U8_archive_header, tag), u8_tag);
    wbe32(archive.data() + offsetof(U8_archive_header, rootnode_offset), rootnode_offset);
    wbe32(archive.data() + offsetof(U8_archive_header, header_size), r.next());
    wbe32(archive.data() + offsetof(U8_archive_header, data_offset), data_offset);
    const bytes reserved = r.some(16);
    std::copy(reserved.begin(), reserved.end(), archive.begin() + offsetof(U8_archive_header, zeroes));
    std::copy(strings.begin(), strings.end(),
              archive.begin() + std::ptrdiff_t(rootnode_offset + sizeof(U8_node) * num_nodes));
    // Works out the address afresh at each call, since the inserts in the loop below can
    // reallocate archive. A kept pointer would dangle.
    auto node_at = [&](u32 i) { return archive.data() + rootnode_offset + sizeof(U8_node) * i; };
    wbe16(node_at(0) + offsetof(U8_node, type), type_directory);
    wbe16(node_at(0) + offsetof(U8_node, name_offset), u16(r.below(u32(strings.size()) + 1)));
    wbe32(node_at(0) + offsetof(U8_node, data_offset), r.next());
    wbe32(node_at(0) + offsetof(U8_node, size), num_nodes);

    odd_layout out;
    for (u32 i = 1; i < num_nodes; i++) {
        gen_node &n = flat[i];
        wbe16(node_at(i) + offsetof(U8_node, name_offset), name_offset[i]);
        if (n.is_dir) {
            wbe16(node_at(i) + offsetof(U8_node, type), type_directory);
            wbe32(node_at(i) + offsetof(U8_node, data_offset), r.next());
            // One that holds every node after it may say so by an end index
            // out of reach.
            u32 end = n.end;
            if (end == num_nodes && r.chance(40))
                end = r.chance(50) ? 0 : 0xFFFF0000;
            wbe32(node_at(i) + offsetof(U8_node, size), end);
            out.tree[n.path] = std::nullopt;
            continue;
        }
        const u32 gap = r.chance(30) ? 0 : r.below(max_gap + 1);
        const bytes gap_bytes = r.some(gap);
        archive.insert(archive.end(), gap_bytes.begin(), gap_bytes.end());
        // With no gap, the offset may lie anywhere below: the reader takes
        // the member where the stream stands.
        const u32 at = u32(archive.size());
        // Counted from the start of the archive, not of the container: the header block goes in
        // front only at the end.
        wbe32(node_at(i) + offsetof(U8_node, data_offset), gap == 0 && r.chance(20) ? 0 : at);
        wbe32(node_at(i) + offsetof(U8_node, size), u32(n.member.size()));
        archive.insert(archive.end(), n.member.begin(), n.member.end());
        out.tree[n.path] = n.expanded;
    }
    const bytes trailer = r.some(r.below(40));
    archive.insert(archive.end(), trailer.begin(), trailer.end());
    const bytes header = r.some(header_block_size);
    out.tree["header.imet"] = header;
    out.container = header;
    out.container.insert(out.container.end(), archive.begin(), archive.end());
    return out;
}
