// libFuzzer target: the streaming reader over any bytes, their digests
// rewritten first (fix_digests.h) so that mutations reach the decoder and the
// sinks. Whatever the bytes, the reader ends with success or one fault of a
// known kind, every sink begun is committed or aborted exactly once, and a
// committed member's count of bytes is the count it was given.
#include "fix_digests.h"

#include <bundle/reader.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

using namespace bundle;

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct checking_events final : reader_events, member_sink {
    bool open = false;
    u64 given = 0;
    int depth = 0;

    error header(const u8 * /*block*/) override { return {}; }
    error archive(u32 /*entries*/) override { return {}; }
    error enter_dir(std::string_view name, std::string_view path, int d) override
    {
        check(plain_name(name) && d == depth + 1 && d <= max_open_dirs);
        check(path.size() >= name.size() && path.substr(path.size() - name.size()) == name);
        depth = d;
        return {};
    }
    error leave_dir(int d) override
    {
        check(d == depth);
        depth--;
        return {};
    }
    member_sink *member(const member_info &m) override
    {
        check(!open && plain_name(m.name) && m.depth == depth + 1);
        return this;
    }
    void listed(const member_info & /*m*/) override {}
    void begin(const member_info &m) override
    {
        check(!open && (m.read_whole == (m.size <= read_whole_most)));
        open = true;
        given = 0;
    }
    void write(const u8 *p, size_t n) override
    {
        check(open && (n == 0 || p != nullptr));
        given += n;
    }
    error commit(const member_info &m, u64 expanded) override
    {
        check(open && expanded == given);
        // A stored member's bytes are its payload, the wrapper left out.
        check(m.compressed || expanded == m.size - imd5_wrapper_size);
        open = false;
        return {};
    }
    void abort() override
    {
        check(open);
        open = false;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *input, size_t size)
{
    std::vector<u8> bytes(input, input + size);
    fix_digests(bytes.data(), bytes.size());
    memory_source src(bytes.data(), bytes.size());
    checking_events events;
    const error err = read_container(src, events);
    check(!events.open);
    // A tree that could not stand on disk is refused as the file system
    // would refuse it: a write fault with the system's number.
    const bool tree_fault = err.kind == error_kind::write && (err.code == EISDIR || err.code == ENOTDIR);
    check(!err || ((err.kind == error_kind::format || err.kind == error_kind::memory || tree_fault) &&
                   !err.message.empty()));
    return 0;
}
