/* The one way into GLib's logging. Written in C because the error level, the
 * first user-defined GLib level, lies outside the range of the GLogLevelFlags
 * enumeration: C++ may not convert such a value to it, C may. */
#include <glib.h>

void usage_statistics_log(int level, const char *format, ...);
void usage_statistics_log_mute(int delta);

static _Thread_local int muted;

void usage_statistics_log_mute(int delta) {
    muted += delta;
}

void usage_statistics_log(int level, const char *format, ...) {
    if (muted)
        return;
    va_list args;
    va_start(args, format);
    g_logv(NULL, (GLogLevelFlags) level, format, args);
    va_end(args);
}
