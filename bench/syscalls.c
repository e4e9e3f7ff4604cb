/* The system calls of one `--mode increment-boot-count`, as strace shows them
 * after start-up, and nothing else: lock the directory, read the counter,
 * make sure of the directory, write and sync the temporary file, rename it,
 * sync the directory. It counts in a file of its own beside the real counter. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define DIR "/lib/persistent/var/lib/system/system-status"
#define COUNTER DIR "/syscalls-count"

int main(void) {
    struct stat st;
    char text[24] = "";

    int lock = open(DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0 || flock(lock, LOCK_EX) < 0)
        return 1;

    int fd = open(COUNTER, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void) read(fd, text, sizeof text - 1);
        (void) close(fd);
    }

    (void) mkdir(DIR, 0755);
    (void) stat(DIR, &st);
    fd = creat(COUNTER ".tmp", 0644);
    if (fd >= 0)
        (void) fchmod(fd, 0644);
    int len = snprintf(text, sizeof text, "%ld", strtol(text, NULL, 10) + 1);
    if (fd < 0 || write(fd, text, (size_t) len) != len || fsync(fd) < 0 || close(fd) < 0)
        return 1;
    if (rename(COUNTER ".tmp", COUNTER) < 0)
        return 1;
    int dir = open(DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) < 0 || close(dir) < 0)
        return 1;
    return close(lock) < 0;
}
