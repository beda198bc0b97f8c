// Writes the example container shipped with the sources.
#include "sandbox.h"

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-sample <path>\n");
        return 2;
    }
    try {
        // build() finishes before write_file opens the path, so a container that fails to build
        // leaves a file already there untouched.
        write_file(argv[1], container::sample().build());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make-sample: %s\n", e.what());
        return 1;
    }
    return 0;
}
