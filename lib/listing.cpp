#include <bundle/listing.h>

#include <algorithm>

namespace bundle {

namespace {

// A depth's indentation: one space a level.
std::string indent(int levels) { return std::string(size_t(std::max(levels, 0)), ' '); }

} // namespace

std::string listing_count(u32 entries) { return "Number of files: " + std::to_string(entries) + "\n"; }

std::string listing_dir(std::string_view name, int depth)
{
    std::string line = indent(depth);
    line.append(name).append("/\n");
    return line;
}

std::string listing_size(u64 size) { return std::to_string(size) + " bytes"; }

std::string listing_expanded(bool compressed, u64 expanded)
{
    return compressed ? "uncompressed " + listing_size(expanded) : std::string();
}

std::string listing_member(std::string_view name, int depth, u32 size)
{
    std::string line = indent(depth);
    line.append(name).append(" (").append(listing_size(size));
    return line;
}

std::string listing_checked(bool compressed, u64 expanded)
{
    std::string end;
    if (const std::string expanded_words = listing_expanded(compressed, expanded); !expanded_words.empty())
        end.append(", ").append(expanded_words);
    end.append(", ").append(listing_verdict).append(")\n");
    return end;
}

} // namespace bundle
