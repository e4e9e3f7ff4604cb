#include "counter-store.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <utility>

#include "atomic-file.h"
#include "handles.h"
#include "log.h"

namespace usage_statistics {

namespace {

// True when the process is asked to stop. The bus service blocks SIGTERM and
// SIGINT and takes them from its event loop, so while it waits for the lock
// they stay pending; it must not keep the service manager waiting for
// seconds. Where they are not blocked they end the process at once.
bool stop_requested() {
    sigset_t pending;
    return sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1);
}

// Every update of the store holds an exclusive flock on the store's lock file,
// from its first read to its last write, so concurrent updates (a timer unit
// and the bus service, say) neither lose an increment nor share a temporary
// file. The lock file sits beside the counters, owned by root with mode 0600:
// no other user can open it, so none can hold the lock (the directory, which
// any user may open, could be held by anyone). Its directory is the one whose
// writes make an update durable, so whatever keeps the lock file from being
// made (a missing or read-only directory) fails those writes too, with their
// own message: the update then goes ahead without the lock, and *ret_lock
// stays empty. A holder that does not let go (a stuck or stopped updater)
// makes the others fail after a while rather than wait forever.
// 0, or STORE_FAILED after a logged message.
int lock_store_for(const char *path, unique_fd *ret_lock) {
    g_autofree char *dir = g_path_get_dirname(path);
    g_autofree char *lock_path = g_build_filename(dir, LOCK_FILE_NAME, nullptr);
    constexpr int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    unique_fd lock{open(lock_path, flags, 0600)};
    if (!lock && errno == ENOENT && g_mkdir_with_parents(dir, 0755) == 0)
        lock.reset(open(lock_path, flags, 0600));
    if (!lock)
        return 0;

    const gint64 deadline = g_get_monotonic_time() + LOCK_TIMEOUT_SECONDS * G_USEC_PER_SEC;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) < 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK) {
            log_error("Failed to lock %s: %m", lock_path);
            return STORE_FAILED;
        }
        if (stop_requested()) {
            log_error("Failed to lock %s: the service is asked to stop", lock_path);
            return STORE_FAILED;
        }
        if (g_get_monotonic_time() >= deadline) {
            log_error("Failed to lock %s: another update has held it for %d seconds", lock_path,
                      LOCK_TIMEOUT_SECONDS);
            return STORE_FAILED;
        }
        g_usleep(LOCK_RETRY_USEC);
    }
    *ret_lock = std::move(lock);
    return 0;
}

// Reads the start of a regular file into `buf` as a NUL-terminated string;
// false when it cannot be opened or read, or is no regular file. A counter's
// text is a dozen bytes, so a page holds all that the reading rules can use
// from any writer's file (a line end or blanks around the number, leading
// zeros); a page is one read and lives on the stack. What the file holds
// beyond it is never read, so a huge file, /dev/zero or a FIFO can neither
// exhaust memory nor block the reader.
//
// Every property read comes here, so it does nothing a counter file does not
// need: pread() rather than read() fails on a FIFO, a socket or a terminal
// (ESPIPE), so those count as unreadable without asking every file for its
// type; what else is no regular file (a device) reads as nothing or as a full
// page, and only then is the type asked for. A regular file reads short only
// at its end.
bool read_counter_text(const char *path, char (&buf)[COUNTER_READ_MAX + 1]) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    unique_fd fd{open(path, flags)};
    if (!fd && errno == EACCES && restore_file_mode(path))
        fd.reset(open(path, flags));
    if (!fd)
        return false;
    ssize_t n;
    do
        n = pread(fd.get(), buf, COUNTER_READ_MAX, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    if (n == 0 || static_cast<size_t>(n) == COUNTER_READ_MAX) {
        struct stat st;
        if (fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode))
            return false;
    }
    buf[n] = '\0';
    return true;
}

// Leaves *uptime as it was when the kernel cannot be asked.
void read_uptime(int32_t *uptime) {
    struct sysinfo info;
    if (sysinfo(&info) < 0) {
        log_error("Failed at sysinfo call: %m");
        return;
    }
    // Truncation to 32 bits is what the device's 32-bit long holds.
    *uptime = static_cast<int32_t>(info.uptime);
}

}  // namespace

int32_t parse_counter(const char *text) {
    // strtoll is 64-bit on every target, so clamping it gives the device's
    // 32-bit strtol result here as well.
    long long v = strtoll(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

void _read_counter_file(const char *path, int32_t *value) {
    char text[COUNTER_READ_MAX + 1];
    if (read_counter_text(path, text))
        *value = parse_counter(text);
}

int _write_counter_file(const char *path, int32_t value) {
    g_autofree char *dir = g_path_get_dirname(path);
    char text[sizeof "-2147483648"];
    int len = snprintf(text, sizeof text, "%" PRId32, value);

    if (g_mkdir_with_parents(dir, 0755) < 0) {
        log_error("Failed to create directories for %s: %m", dir);
        return STORE_FAILED;
    }

    g_autoptr(GError) error = nullptr;
    if (!_file_set_contents(path, text, len, &error)) {
        log_error("Could not write: %s", error->message);
        return STORE_FAILED;
    }
    return 0;
}

int increment_counter_file(const char *path) {
    unique_fd lock;
    int r = lock_store_for(path, &lock);
    if (r < 0)
        return r;

    int32_t value = 0;
    _read_counter_file(path, &value);
    return _write_counter_file(path, wrapping_add(value, 1));
}

namespace {

int fold_in_usage_time(const char *total_path, const char *snapshot_path, int32_t *out_total) {
    unique_fd lock;
    int r = lock_store_for(total_path, &lock);
    if (r < 0)
        return r;

    int32_t stored = 0;
    _read_counter_file(total_path, &stored);
    int32_t snapshot = 0;
    _read_counter_file(snapshot_path, &snapshot);

    // A failed reading must never move the total backwards: the snapshot
    // stands for it, and nothing is added.
    int32_t uptime = snapshot;
    read_uptime(&uptime);
    int32_t total = usage_total_after(stored, snapshot, uptime);

    // The snapshot goes first, and the total only once the snapshot is in
    // place: an update that fails or is cut off in between may lose this
    // interval, as a power cut would, but never counts it a second time. The
    // total is computed from the very reading stored as the snapshot, so the
    // next interval starts where this one ends.
    r = _write_counter_file(snapshot_path, uptime);
    if (r < 0)
        return r;
    r = _write_counter_file(total_path, total);
    if (r < 0)
        return r;

    if (out_total)
        *out_total = total;
    return 0;
}

}  // namespace

int update_usage_time_at(const char *total_path, const char *snapshot_path, int32_t *out_total) {
    int r = fold_in_usage_time(total_path, snapshot_path, out_total);
    if (r < 0)
        // Deliberately logged a second time: the step that failed has said
        // why, this line says what did not happen.
        log_error("Failed to update the total usage time");
    return r;
}

int _update_usage_time(int32_t *out_total) {
    return update_usage_time_at(USAGE_TOTAL_PATH, SNAPSHOT_PATH, out_total);
}

}  // namespace usage_statistics
