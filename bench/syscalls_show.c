/* The system calls of `--mode show`, as `strace` shows them after start-up
 * (from the open of the first counter to the exit), and nothing else:
 * bench_syscalls_show writes to standard output, bench_syscalls_show PATH
 * replaces PATH atomically as `--output-file=PATH` does.
 *
 * The sequence is copied from strace of the program as it is now; bench.py
 * straces both again on every run and says so in the report when they no
 * longer match. Per counter (the four that the bus serves, in its order):
 *
 *   openat(O_RDONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC), pread of a page at
 *   offset 0, close                      (an fstat only when the read gives
 *                                         nothing or a full page)
 *
 * then one write to standard output, or for a file:
 *
 *   unlinkat(AT_FDCWD, .tmp) = ENOENT     no stale temporary file
 *   openat(.tmp, O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0644),
 *   fchmod, write, fsync, close           the temporary file
 *   renameat(AT_FDCWD, .tmp, AT_FDCWD, PATH)
 *   openat(dir, O_RDONLY|O_DIRECTORY|O_CLOEXEC), fsync, close
 *
 * It reads the real counters (it never writes them); the text it writes is
 * as long as the Prometheus format's, the longest. */
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "yardstick.h"

#define STATE_DIR USAGE_STATISTICS_STATE_DIR

static const char *const COUNTERS[] = {
    STATE_DIR "/boot-count",
    STATE_DIR "/reboot-count",
    STATE_DIR "/unclean-shutdown-count",
    STATE_DIR "/uptime",
};

static int write_file(const char *path, const char *text, size_t length) {
    char tmp[4096], dir[4096];
    if (snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int) sizeof tmp)
        return -1;
    snprintf(dir, sizeof dir, "%s", path);
    return replace_file(dirname(dir), path, tmp, text, length);
}

int main(int argc, char **argv) {
    char text[1024];
    size_t length = 0;
    for (size_t i = 0; i < sizeof COUNTERS / sizeof COUNTERS[0]; i++)
        length += (size_t) snprintf(text + length, sizeof text - length, "%ld\n", read_counter(COUNTERS[i]));
    /* Padded to the Prometheus text's length: HELP and TYPE lines included,
     * some 740 bytes. */
    memset(text + length, '#', 740 - length);
    length = 740;
    if (argc > 1)
        return write_file(argv[1], text, length) < 0;
    return write(STDOUT_FILENO, text, length) != (ssize_t) length;
}
