#include <bundle/pack.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace bundle {

error memory_sink::write_at(u64 offset, const u8 *p, size_t n, bool /*lasting*/)
{
    // Where size_t is 32 bits, a container past 4 GiB cannot be held.
    if (offset > std::numeric_limits<size_t>::max() - n)
        return {error_kind::memory, "Out of memory"};
    try {
        if (bytes_.size() < offset + n)
            bytes_.resize(size_t(offset + n));
    } catch (const std::bad_alloc &) {
        return {error_kind::memory, "Out of memory"};
    } catch (const std::length_error &) {
        return {error_kind::memory, "Out of memory"};
    }
    if (n > 0)
        std::memcpy(bytes_.data() + offset, p, n);
    return {};
}

// As a file's size is set: what lies beyond it goes, and what it grows by
// reads as zeros.
error memory_sink::truncate(u64 size)
{
    if (size > std::numeric_limits<size_t>::max())
        return {error_kind::memory, "Out of memory"};
    try {
        bytes_.resize(size_t(size));
    } catch (const std::bad_alloc &) {
        return {error_kind::memory, "Out of memory"};
    } catch (const std::length_error &) {
        return {error_kind::memory, "Out of memory"};
    }
    return {};
}

} // namespace bundle
