// libFuzzer target: the random-access index over any bytes, their digests
// rewritten first (fix_digests.h) so that mutations reach the reads. Every
// entry found by open is found again by its path, a directory never reads
// as a member, an entry with its fields bent reads nothing outside the
// tables, and a container that check() passes reads every member cleanly.
#include "fix_digests.h"

#include <bundle/archive.h>

#include <cstdlib>
#include <vector>

using namespace bundle;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *input, size_t size)
{
    std::vector<u8> bytes(input, input + size);
    fix_digests(bytes.data(), bytes.size());
    memory_random_source src(bytes.data(), bytes.size());
    archive a;
    const error opened = a.open(src);
    const bool whole = !a.check();
    check(!whole || !opened);
    std::vector<u8> out;
    for (const archive_entry &e : a.entries()) {
        const std::string path = a.path(e);
        const archive_entry *found = a.find(path);
        check(found != nullptr && a.path(*found) == path);
        const error err = a.read(e, out);
        check(e.is_dir ? err.kind == error_kind::usage : (!whole || !err));
        check(!err || out.empty());
        archive_entry bent = e;
        bent.parent ^= 1;
        bent.name_offset += 7;
        bent.depth += 1;
        (void)a.read(bent, out);
        (void)a.path(bent);
    }
    return 0;
}
