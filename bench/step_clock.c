/* Preloaded into a one-shot update, the program or its system-call yardstick
 * alike: times the update's own step, from the open of the state directory
 * (which the step opens first, before its lock) to its close (the step's
 * last call), without the process's start-up and exit, and writes the
 * nanoseconds as one line to the descriptor that BENCH_STEP_FD names.
 *
 * Both open the directory with open64() and close it with close() through their
 * PLT, so both pass through here the same way; the real functions are looked
 * up before main, so that the lookup is not part of the step. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "paths.h"

#define STATE_DIR USAGE_STATISTICS_STATE_DIR

static int (*real_open64)(const char *, int, ...);
static int (*real_close)(int);
static int step_fd = -1, report_fd = -1;
static uint64_t started;

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t) ts.tv_sec * 1000000000ULL + (uint64_t) ts.tv_nsec;
}

__attribute__((constructor)) static void look_up(void) {
    const char *fd = getenv("BENCH_STEP_FD");
    real_open64 = (int (*)(const char *, int, ...)) dlsym(RTLD_NEXT, "open64");
    real_close = (int (*)(int)) dlsym(RTLD_NEXT, "close");
    report_fd = fd ? atoi(fd) : -1;
}

/* Exported whatever the build's default visibility: these are what the
 * loader must bind the program's calls to. */
__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    int is_step = step_fd < 0 && strcmp(path, STATE_DIR) == 0;
    if (is_step)
        started = now_ns();
    int fd = real_open64(path, flags, mode);
    if (is_step)
        step_fd = fd;
    return fd;
}

__attribute__((visibility("default"))) int close(int fd) {
    int r = real_close(fd);
    if (fd >= 0 && fd == step_fd) {
        uint64_t spent = now_ns() - started;
        step_fd = -1;
        if (report_fd >= 0)
            (void) dprintf(report_fd, "%llu\n", (unsigned long long) spent);
    }
    return r;
}
