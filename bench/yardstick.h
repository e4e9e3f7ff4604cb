/* What the yardsticks of the one-shot modes share: the store's own way of
 * reading a counter and of replacing a file, as strace shows the program
 * making them, each system call in the same order and with the same flags. */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/* The counter's value, or 0 when it cannot be read; text of a page at most. */
static inline long read_counter(const char *path) {
    char text[4097];
    struct stat st;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

/* `path` replaced with `length` bytes of `text` through its temporary file
 * `tmp`, then its directory `dir` synced. */
static inline int replace_file(const char *dir, const char *path, const char *tmp, const char *text, size_t length) {
    (void) unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    (void) fchmod(fd, 0644);
    if (write(fd, text, length) != (ssize_t) length || fsync(fd) < 0) {
        (void) close(fd);
        return -1;
    }
    if (close(fd) < 0 || rename(tmp, path) < 0)
        return -1;
    int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || fsync(d) < 0)
        return -1;
    return close(d);
}
