/*
 * Copies a file to standard output in small writes with optional pauses, giving whatever reads the
 * pipe slow, broken-up input.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <fcntl.h>
/* slowcat FILE CHUNK [USLEEP_EVERY_N_CHUNKS USLEEP]: writes FILE to stdout CHUNK bytes per write */
int main(int argc, char **argv) {
    int fd = open(argv[1], O_RDONLY);
    size_t chunk = atoi(argv[2]);
    long every = argc > 3 ? atol(argv[3]) : 0, us = argc > 4 ? atol(argv[4]) : 0;
    static char buf[1 << 20];
    long count = 0;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < n;) {
            size_t k = (size_t)(n - at) < chunk ? (size_t)(n - at) : chunk;
            ssize_t w = write(1, buf + at, k);
            if (w <= 0) return 1;
            /* A write may take fewer than k bytes, so only w are skipped. */
            at += w;
            /* A zero every short-circuits before the modulo. */
            if (every && ++count % every == 0) usleep(us);
        }
    }
    return 0;
}
