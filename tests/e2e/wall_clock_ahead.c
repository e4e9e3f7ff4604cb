/* Loaded into a program with LD_PRELOAD: its wall clock (CLOCK_REALTIME) an
 * hour ahead of the kernel's. A deadline taken on it lies an hour later than
 * meant, as one does when the clock is set back an hour after it was read
 * (a clock step at boot). Every other clock is the kernel's own. */

#include <dlfcn.h>
#include <time.h>

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (!real)
        real = (int (*)(clockid_t, struct timespec *)) dlsym(RTLD_NEXT, "clock_gettime");
    int r = real(clock, ts);
    if (r == 0 && clock == CLOCK_REALTIME)
        ts->tv_sec += 3600;
    return r;
}
