/* Written in C: GLib hands user-defined levels such as 256 to the handler as
 * a GLogLevelFlags, a value outside the enumeration's range that C, unlike
 * C++, may hold. */
#include "nrvlog.h"

#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

static bool to_journal = false;

/* The journal reads "<N>" at the start of a line as the syslog priority. */
static char priority_of(GLogLevelFlags level) {
    if (level & (G_LOG_LEVEL_ERROR | (1 << G_LOG_LEVEL_USER_SHIFT)))
        return '3';
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
        return '4';
    if (level & G_LOG_LEVEL_MESSAGE)
        return '5';
    if (level & G_LOG_LEVEL_INFO)
        return '6';
    return '7';
}

/* systemd sets JOURNAL_STREAM to "device:inode" of the stream it connects;
 * it is ours only if standard output is still that very stream. */
static bool stdout_is_journal(void) {
    const char *e = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    if (!e || sscanf(e, "%llu:%llu", &dev, &ino) != 2 || fstat(STDOUT_FILENO, &st) < 0)
        return false;
    return st.st_dev == dev && st.st_ino == ino;
}

static void write_all(const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        buf += n;
        len -= (size_t) n;
    }
}

/* One write per message: nothing waits in a stdio buffer when the process
 * ends or is killed, and lines of concurrent processes never interleave. */
static void log_to_stdout(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data) {
    (void) domain;
    (void) data;
    int saved_errno = errno;
    g_autofree char *line = to_journal ? g_strdup_printf("<%c>%s\n", priority_of(level), message)
                                       : g_strdup_printf("%s\n", message);
    write_all(line, strlen(line));
    errno = saved_errno;
}

void nrv_log_stdout(void) {
    to_journal = stdout_is_journal();
    g_log_set_default_handler(log_to_stdout, NULL);
}
