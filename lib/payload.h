// What a file's payload is, decided by the one rule the packer keeps, for
// the other writers of members in the library.
#ifndef BUNDLE_LIB_PAYLOAD_H
#define BUNDLE_LIB_PAYLOAD_H

#include <bundle/format.h>

#include <vector>

namespace bundle::detail {

enum class payload_choice {
    store,    // stored, but a file that begins with the LZ77 tag
    smaller,  // compressed only when that is strictly shorter
    compress, // always compressed
};

// The payload of the file's n bytes into out: the stored bytes, or the tag,
// the expanded length and the stream. True when it is compressed.
bool member_payload(const u8 *data, size_t n, payload_choice choice, std::vector<u8> &out);

} // namespace bundle::detail

#endif
