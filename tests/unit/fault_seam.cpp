#include "fault_seam.h"

#include <cerrno>
#include <climits>
#include <string>
#include <cstdarg>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

seam open_seam, pread_seam, write_seam, fsync_seam, close_seam, rename_seam, unlink_seam, sysinfo_seam;

// The path that `name` in the directory `dir_fd` stands for, as the seams'
// paths name files: the test's directories have no links on their way.
namespace {
std::string path_at(int dir_fd, const char *name) {
    if (dir_fd == AT_FDCWD || name[0] == '/')
        return name;
    char link[PATH_MAX];
    std::string proc = "/proc/self/fd/" + std::to_string(dir_fd);
    ssize_t n = readlink(proc.c_str(), link, sizeof link);
    if (n < 0)
        return name;
    return std::string(link, static_cast<size_t>(n)) + "/" + name;
}
}  // namespace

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
ssize_t __real_pread64(int fd, void *buf, size_t count, off_t offset);
ssize_t __real_write(int fd, const void *buf, size_t count);
int __real_fsync(int fd);
gboolean __real_g_close(gint fd, GError **error);
int __real_close(int fd);
int __real_openat64(int dir_fd, const char *name, int flags, ...);
int __wrap_openat64(int dir_fd, const char *name, int flags, ...);
int __real_renameat(int from_dir, const char *from, int to_dir, const char *to);
int __real_unlinkat(int dir_fd, const char *name, int flags);

// A plain open is an open at the working directory, as the kernel has it.
int __wrap_open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = flags & (O_CREAT | O_TMPFILE) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return __wrap_openat64(AT_FDCWD, path, flags, mode);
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

// A failing close is played as the kernel plays one: the descriptor is gone
// all the same (closed here, once), and the record is the one GLib's own
// g_close builds from the errno. A descriptor that is not open when it comes
// here was closed before: a double close, which in the service could take
// away a descriptor that another thread was given the same number for.
namespace {
void expect_open(const char *call, int fd) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
        ADD_FAILURE() << call << "(" << fd << "): the descriptor is not open, so it was closed twice";
}
}  // namespace

gboolean __wrap_g_close(gint fd, GError **error) {
    expect_open("g_close", fd);
    step s = close_seam.next();
    if (!s.error)
        return __real_g_close(fd, error);
    (void) __real_close(fd);
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(s.error), g_strerror(s.error));
    errno = s.error;
    return FALSE;
}

// Every other close of the code under test (a handle's destructor) only
// checks for a double close.
int __wrap_close(int fd) {
    expect_open("close", fd);
    return __real_close(fd);
}

int __wrap_openat64(int dir_fd, const char *name, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = flags & (O_CREAT | O_TMPFILE) ? va_arg(args, mode_t) : 0;
    va_end(args);
    step s = open_seam.next(path_at(dir_fd, name).c_str());
    if (s.error) {
        errno = s.error;
        return -1;
    }
    return __real_openat64(dir_fd, name, flags, mode);
}

int __wrap_renameat(int from_dir, const char *from, int to_dir, const char *to) {
    step s = rename_seam.next();
    if (s.error) {
        errno = s.error;
        return -1;
    }
    return __real_renameat(from_dir, from, to_dir, to);
}

int __wrap_unlinkat(int dir_fd, const char *name, int flags) {
    step s = unlink_seam.next(path_at(dir_fd, name).c_str());
    if (s.error) {
        errno = s.error;
        return -1;
    }
    return __real_unlinkat(dir_fd, name, flags);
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
