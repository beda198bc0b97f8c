#include <bundle/header_file.h>

namespace bundle {

error header_file_fault(const std::string &shown, bool regular_file, u64 size)
{
    // The line names the size in figures, as the programs' tables of
    // messages give it.
    static_assert(header_block_size == 1536);
    if (regular_file && size == header_block_size)
        return {};
    return fault(error_kind::format, "Header block %s is not a regular file of 1536 bytes", shown.c_str());
}

} // namespace bundle
