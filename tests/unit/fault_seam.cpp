#include "fault_seam.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <glib.h>
#include <sys/types.h>
#include <unistd.h>

seam open_seam, pread_seam, write_seam, fsync_seam, close_seam, rename_seam, unlink_seam, sysinfo_seam;

step seam::next(const char *called_path) {
    if (!path.empty() && (!called_path || path != called_path))
        return PASS;
    calls++;
    if (script.empty())
        return PASS;
    step s = script.front();
    script.pop_front();
    return s;
}

void reset_seams() {
    for (seam *s : {&open_seam, &pread_seam, &write_seam, &fsync_seam, &close_seam, &rename_seam, &unlink_seam,
                     &sysinfo_seam})
        *s = seam{};
}

extern "C" {
int __real_open64(const char *path, int flags, ...);
ssize_t __real_pread64(int fd, void *buf, size_t count, off_t offset);
ssize_t __real_write(int fd, const void *buf, size_t count);
int __real_fsync(int fd);
gboolean __real_g_close(gint fd, GError **error);
int __real_rename(const char *from, const char *to);
int __real_unlink(const char *path);

int __wrap_open64(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    step s = open_seam.next(path);
    if (s.error) {
        errno = s.error;
        return -1;
    }
    return __real_open64(path, flags, mode);
}

ssize_t __wrap_pread64(int fd, void *buf, size_t count, off_t offset) {
    step s = pread_seam.next();
    if (s.error) {
        errno = s.error;
        return -1;
    }
    return __real_pread64(fd, buf, count, offset);
}

ssize_t __wrap_write(int fd, const void *buf, size_t count) {
    step s = write_seam.next();
    if (s.error) {
        errno = s.error;
        return -1;
    }
    if (s.value < 0)
        return __real_write(fd, buf, count);
    if (static_cast<size_t>(s.value) > count)
        return s.value;
    return __real_write(fd, buf, static_cast<size_t>(s.value));
}

int __wrap_fsync(int fd) {
    step s = fsync_seam.next();
    if (s.error) {
        errno = s.error;
        return -1;
    }
    return __real_fsync(fd);
}

// A failing close is made real by closing the descriptor first, so that the
// record is the one GLib's own g_close builds (EBADF).
gboolean __wrap_g_close(gint fd, GError **error) {
    if (close_seam.next().error)
        (void) __real_g_close(fd, nullptr);
    return __real_g_close(fd, error);
}

int __wrap_rename(const char *from, const char *to) {
    step s = rename_seam.next();
    if (s.error) {
        errno = s.error;
        return -1;
    }
    return __real_rename(from, to);
}

int __wrap_unlink(const char *path) {
    step s = unlink_seam.next(path);
    if (s.error) {
        errno = s.error;
        return -1;
    }
    return __real_unlink(path);
}

int __wrap_sysinfo(struct sysinfo *info) {
    step s = sysinfo_seam.next();
    if (s.error) {
        errno = s.error;
        return -1;
    }
    int r = __real_sysinfo(info);
    if (r == 0 && s.value >= 0)
        info->uptime = s.value;
    return r;
}
}  // extern "C"
