/* What the yardsticks of the one-shot modes share: the store's own way of
 * reading a counter and of replacing a file, as strace shows the program
 * making them, each system call in the same order and with the same flags. */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/* The counter `name` of the directory `dir_fd` (AT_FDCWD: `name` is a path),
 * or 0 when it cannot be read; text of a page at most. */
static inline long read_counter_at(int dir_fd, const char *name) {
    char text[4097];
    struct stat st;
    int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if ((n == 0 || n == (ssize_t) sizeof text - 1) && (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)))
        n = -1;
    (void) close(fd);
    if (n < 0)
        return 0;
    text[n] = '\0';
    return strtol(text, NULL, 10);
}

static inline long read_counter(const char *path) {
    return read_counter_at(AT_FDCWD, path);
}

/* `name` of the directory `dir_fd` (AT_FDCWD: `name` is a path) replaced
 * with `length` bytes of `text` through its temporary file `tmp`, the
 * directory not yet synced. */
static inline int write_and_rename_at(int dir_fd, const char *name, const char *tmp, const char *text,
                                      size_t length) {
    (void) unlinkat(dir_fd, tmp, 0);
    int fd = openat(dir_fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    (void) fchmod(fd, 0644);
    if (write(fd, text, length) != (ssize_t) length || fsync(fd) < 0) {
        (void) close(fd);
        return -1;
    }
    if (close(fd) < 0)
        return -1;
    return renameat(dir_fd, tmp, dir_fd, name);
}

/* The same in the open directory `dir_fd`, then synced through its
 * descriptor, as the store's steps do. */
static inline int replace_file_at(int dir_fd, const char *name, const char *tmp, const char *text, size_t length) {
    if (write_and_rename_at(dir_fd, name, tmp, text, length) < 0)
        return -1;
    return fsync(dir_fd);
}

/* `path` replaced as write_and_rename_at() replaces it, then its directory
 * `dir` synced (the show's file). */
static inline int replace_file(const char *dir, const char *path, const char *tmp, const char *text, size_t length) {
    if (write_and_rename_at(AT_FDCWD, path, tmp, text, length) < 0)
        return -1;
    int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || fsync(d) < 0)
        return -1;
    return close(d);
}
