/*
 * Builds the text of an extraction listing, plus the fault for a name too long to write. The
 * functions share no state and print nothing: each returns a string or an error for its caller to
 * use. A member's line comes in two halves, listing_member first and listing_checked after it, and
 * only the second closes the parenthesis and ends the line.
 */
#include <bundle/listing.h>

#include <algorithm>

namespace bundle {

namespace {

// A depth's indentation: one space a level.
std::string indent(int levels) { return std::string(size_t(std::max(levels, 0)), ' '); }

} // namespace

std::string listing_shown_name(std::string_view name)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(name.size());
    // Unsigned, so that a byte of 0x80 or more shifts down to an index from 0 to 15: 0xFF is shown
    // as \xff.
    const auto *p = reinterpret_cast<const unsigned char *>(name.data());
    for (size_t at = 0; at < name.size();) {
        if (const size_t n = utf8_sequence(name.substr(at)); n != 0) {
            shown.append(name.substr(at, n));
            at += n;
            continue;
        }
        shown.append("\\x").push_back(hex[p[at] >> 4]);
        shown.push_back(hex[p[at] & 0xF]);
        at++;
    }
    return shown;
}

error written_name_fault(std::string_view name, bool is_dir)
{
    // A name of exactly max_written_name bytes still passes.
    if (name.size() <= max_written_name)
        return {};
    // In the words of the C library the programs are built with on Linux,
    // whatever library the caller has.
    return fault(error_kind::write,
                 is_dir ? "Cannot create directory %s: File name too long"
                        : "Cannot create %s: File name too long",
                 std::string(name).c_str());
}

std::string listing_start(std::string_view outdir)
{
    std::string line = "Extracting files to ";
    line.append(outdir).append(".\n");
    return line;
}

// The limit covers the suffix too, so a long name loses part or all of it: one two bytes short of
// the limit ends in ".o".
std::string default_outdir(std::string_view last_component)
{
    std::string dir(last_component.substr(0, max_default_outdir));
    dir.append(".out");
    if (dir.size() > max_default_outdir)
        dir.resize(max_default_outdir);
    return dir;
}

std::string listing_count(u32 entries) { return "Number of files: " + std::to_string(entries) + "\n"; }

std::string listing_dir(std::string_view name, int depth)
{
    std::string line = indent(depth);
    line.append(name).append("/\n");
    return line;
}

std::string listing_size(u64 size) { return std::to_string(size) + " bytes"; }

// Empty for a member stored uncompressed, which listing_checked takes as the sign to leave out the
// comma as well.
std::string listing_expanded(bool compressed, u64 expanded)
{
    return compressed ? "uncompressed " + listing_size(expanded) : std::string();
}

// Depth 2, name "a" and size 5 give "  a (5 bytes", left open for listing_checked.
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
