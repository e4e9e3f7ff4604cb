/* Loaded into a program with LD_PRELOAD: its wall clock (CLOCK_REALTIME) an
 * hour ahead of the kernel's. A deadline taken on it lies an hour later than
 * meant, as one does when the clock is set back an hour after it was read
 * (a clock step at boot). Every other clock is the kernel's own.
 *
 * The clock is asked of the kernel itself: looking the C library's function
 * up with dlsym() allocates, which under AddressSanitizer runs before its
 * allocator is ready. And the function is interposed under the name that
 * the program really calls: a 32-bit architecture with a 64-bit time_t
 * (Debian's armhf since 13) calls __clock_gettime64, with a timespec of its
 * own layout. <time.h> is not included, as it would rename clock_gettime to
 * that. */

#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { WALL_CLOCK = 0 /* CLOCK_REALTIME */, AHEAD = 3600 };

/* The C library's timespec where time_t is a long (64-bit architectures, and
 * 32-bit ones built with a 32-bit time_t). */
struct word_timespec {
    long tv_sec;
    long tv_nsec;
};

__attribute__((visibility("default"))) int clock_gettime(int clock, struct word_timespec *ts) {
    long r = syscall(SYS_clock_gettime, clock, ts);
    if (r == 0 && clock == WALL_CLOCK)
        ts->tv_sec += AHEAD;
    return (int) r;
}

#ifdef SYS_clock_gettime64
/* The C library's 64-bit timespec on a 32-bit architecture: a 64-bit tv_sec
 * and a 32-bit tv_nsec padded to 64 bits, as the kernel's own
 * __kernel_timespec (whose nanoseconds' upper half is 0) is laid out on a
 * little-endian machine. */
struct timespec64 {
    int64_t tv_sec;
    int64_t tv_nsec;
};

__attribute__((visibility("default"))) int __clock_gettime64(int clock, struct timespec64 *ts) {
    long r = syscall(SYS_clock_gettime64, clock, ts);
    if (r == 0 && clock == WALL_CLOCK)
        ts->tv_sec += AHEAD;
    return (int) r;
}
#endif
