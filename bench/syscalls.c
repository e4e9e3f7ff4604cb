/* The system calls of one one-shot update, as `strace` shows them after
 * start-up (from the open of the store's lock to the exit), and nothing else.
 * Built three times: bench_syscalls_increment for `--mode
 * increment-boot-count`, bench_syscalls_update (BENCH_UPDATE) for `--mode
 * update-usage-time`, bench_syscalls_count_boot (BENCH_COUNT_BOOT) for
 * `--mode count-boot` at a kernel boot after an orderly end: before the
 * lock it reads the boot ID and asks for the service manager's socket (the
 * socket, its buffer sizes, the connect), then reads the marker, the record
 * and the boot count, and writes the record (in the run directory), the
 * count and the marker.
 *
 * The sequence is copied from strace of the program as it is now; bench.py
 * straces both again on every run and says so in the report when they no
 * longer match. The step opens the state directory first and closes it
 * last; the files are names in it or in the run directory, whose descriptor
 * is opened at the step's first look into it. Per counter file written
 * (copied from strace):
 *
 *   unlinkat(dir, .tmp) = ENOENT                      no stale temporary file
 *   openat(dir, .tmp, O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0644),
 *   fchmod, write, fsync, close                      the temporary file
 *   renameat(dir, .tmp, dir, counter)
 *   fsync(dir)                                       the directory, through its descriptor
 *
 * before them the directory and the lock: openat(dir, O_RDONLY|O_DIRECTORY|
 * O_CLOEXEC), openat(dir, .lock, O_RDONLY|O_CREAT|O_NOFOLLOW|O_NONBLOCK|
 * O_NOCTTY|O_CLOEXEC, 0600), fstat (a regular file?), flock; and per counter
 * read: openat(dir, O_RDONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC), pread of a page
 * at offset 0, close (an fstat only when the read gives nothing or a full
 * page). The update reads the total and the snapshot,
 * asks sysinfo once, and writes the snapshot first, then the total. At the
 * end the lock and the directories are closed.
 *
 * It takes the store's real lock (nothing else holds it while the benchmark
 * runs) but counts in files of its own beside the real counters. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "paths.h"
#include "yardstick.h"

#define STATE_DIR USAGE_STATISTICS_STATE_DIR
#define RUN_DIR USAGE_STATISTICS_RUN_DIR

static int write_counter(int dir, const char *name, const char *tmp, long value) {
    char text[24];
    int len = snprintf(text, sizeof text, "%ld", value);
    return replace_file_at(dir, name, tmp, text, (size_t) len);
}

/* The run directory as a step opens it: at its first look into it. */
static int open_dir(const char *path) {
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

#ifdef BENCH_COUNT_BOOT
/* The manager's socket as sd-bus opens it: its buffers made large, then
 * the connect (which finds no manager on the benchmark's tmpfs /run). */
static void ask_manager(void) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return;
    int size = 8 << 20, got;
    socklen_t len = sizeof got;
    (void) getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len);
    (void) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void) getsockopt(s, SOL_SOCKET, SO_RCVBUF, &got, &len);
    (void) setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    (void) getsockopt(s, SOL_SOCKET, SO_SNDBUF, &got, &len);
    (void) setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    (void) getsockopt(s, SOL_SOCKET, SO_SNDBUF, &got, &len);
    (void) setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    struct sockaddr_un addr = {.sun_family = AF_UNIX, .sun_path = "/run/systemd/private"};
    (void) connect(s, (struct sockaddr *) &addr, sizeof addr.sun_family + sizeof "/run/systemd/private" - 1);
    (void) close(s);
}
#endif

int main(void) {
    struct stat st;
#ifdef BENCH_COUNT_BOOT
    char boot_id[48];
    int id = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    ssize_t n = id < 0 ? -1 : read(id, boot_id, sizeof boot_id - 1);
    if (id < 0 || n <= 0 || close(id) < 0)
        return 1;
    boot_id[n - 1] = '\0';
    ask_manager();
#endif
    int state = open_dir(STATE_DIR);
    if (state < 0)
        return 1;
    int lock = openat(state, ".lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (lock < 0 || fstat(lock, &st) < 0 || !S_ISREG(st.st_mode) || flock(lock, LOCK_EX | LOCK_NB) < 0)
        return 1;
#ifdef BENCH_UPDATE
    long total = read_counter_at(state, "syscalls-uptime");
    int run = open_dir(RUN_DIR);
    long snapshot = run < 0 ? 0 : read_counter_at(run, "syscalls-snapshot");
    struct sysinfo info;
    long uptime = sysinfo(&info) == 0 ? (long) info.uptime : snapshot;
    if (run < 0) {
        if (mkdir(RUN_DIR, 0755) < 0)
            (void) stat(RUN_DIR, &st);
        run = open_dir(RUN_DIR);
    }
    if (write_counter(run, "syscalls-snapshot", "syscalls-snapshot.tmp", uptime) < 0 ||
        write_counter(state, "syscalls-uptime", "syscalls-uptime.tmp", total + (uptime - snapshot)) < 0)
        return 1;
#elif defined(BENCH_COUNT_BOOT)
    long armed = read_counter_at(state, "syscalls-marker");
    int run = open_dir(RUN_DIR);
    long recorded = run < 0 ? 0 : read_counter_at(run, "syscalls-boot-checked");
    long count = read_counter_at(state, "syscalls-boot-count");
    char record[128];
    int len = snprintf(record, sizeof record, "%s - checked\n", boot_id);
    (void) armed;
    (void) recorded;
    if (run < 0) {
        if (mkdir(RUN_DIR, 0755) < 0)
            (void) stat(RUN_DIR, &st);
        run = open_dir(RUN_DIR);
    }
    if (replace_file_at(run, "syscalls-boot-checked", "syscalls-boot-checked.tmp", record, (size_t) len) < 0 ||
        write_counter(state, "syscalls-boot-count", "syscalls-boot-count.tmp", count + 1) < 0 ||
        replace_file_at(state, "syscalls-marker", "syscalls-marker.tmp", "", 0) < 0)
        return 1;
#else
    long count = read_counter_at(state, "syscalls-count");
    if (write_counter(state, "syscalls-count", "syscalls-count.tmp", count + 1) < 0)
        return 1;
#endif
    if (close(lock) < 0)
        return 1;
#if defined(BENCH_UPDATE) || defined(BENCH_COUNT_BOOT)
    (void) close(run);
#endif
    return close(state) < 0;
}
