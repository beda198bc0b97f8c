// An AFL++ post-processor: before each run it rewrites the IMD5 digest of
// every member the tool will read (see fix_digests.h).
//
// Built as a shared library for AFL_CUSTOM_MUTATOR_LIBRARY, and with
// FIX_DIGESTS_MAIN as a command (fix-digests <in> <out>) that turns a saved
// finding into the bytes the tool was actually given.
#include "fix_digests.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace bundle;

// afl-fuzz hands in buffers it may not write (a read-only mapping of another
// instance's finding when it syncs), and takes the buffer returned for its
// own: it may unmap it afterwards. So the fixed bytes go to one static buffer
// that is never moved or freed, at an odd address that no munmap accepts.
// Inputs are at most 1 MiB, afl-fuzz's own limit.
namespace {
u8 storage[(size_t{1} << 20) + 2];
}

extern "C" {

void *afl_custom_init(void * /*afl*/, unsigned int /*seed*/) { return storage; }

size_t afl_custom_post_process(void * /*data*/, unsigned char *buf, size_t buf_size, unsigned char **out_buf)
{
    u8 *const out = storage + 1;
    if (buf_size > sizeof storage - 1) {
        *out_buf = buf; // left as it is
        return buf_size;
    }
    if (buf != out)
        std::memmove(out, buf, buf_size);
    fix_digests(out, buf_size);
    *out_buf = out;
    return buf_size;
}

void afl_custom_deinit(void * /*data*/) {}
}

#ifdef FIX_DIGESTS_MAIN
int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fix-digests <in> <out>\n");
        return 2;
    }
    std::FILE *in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<u8> buf;
    for (int c = std::getc(in); c != EOF; c = std::getc(in))
        buf.push_back(u8(c));
    std::fclose(in);
    fix_digests(buf.data(), buf.size());
    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr || std::fwrite(buf.data(), 1, buf.size(), out) != buf.size() ||
        std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
#endif
