#include "store.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "log.h"

namespace usage_statistics {

namespace {

// Closes a descriptor when it goes out of scope; -1 holds nothing.
struct scoped_fd {
    int fd = -1;
    scoped_fd() = default;
    explicit scoped_fd(int f) : fd(f) {}
    scoped_fd(const scoped_fd &) = delete;
    scoped_fd &operator=(const scoped_fd &) = delete;
    ~scoped_fd() {
        if (fd >= 0)
            (void) close(fd);
    }
};

// Counter files written by the earlier implementation of this interface have
// mode 0000 (its creation mode 2 under the service manager's umask 022), and
// root without capabilities, as the units run the program, may neither read
// nor rewrite them. As their owner it may still give them the mode every
// counter file has. lstat() first: chmod() would follow a link elsewhere.
bool restore_counter_mode(const char *path) {
    struct stat st;
    if (lstat(path, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return false;
    return chmod(path, 0644) == 0;
}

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
// own message: the update then goes ahead without the lock. A holder that does
// not let go (a stuck or stopped updater) makes the others fail after a while
// rather than wait forever. 0, or STORE_FAILED after a logged message.
int lock_store_for(const char *path, scoped_fd &lock) {
    g_autofree char *dir = g_path_get_dirname(path);
    g_autofree char *lock_path = g_build_filename(dir, LOCK_FILE_NAME, nullptr);
    constexpr int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    lock.fd = open(lock_path, flags, 0600);
    if (lock.fd < 0 && errno == ENOENT && g_mkdir_with_parents(dir, 0755) == 0)
        lock.fd = open(lock_path, flags, 0600);
    if (lock.fd < 0)
        return 0;

    const gint64 deadline = g_get_monotonic_time() + LOCK_TIMEOUT_SECONDS * G_USEC_PER_SEC;
    for (;;) {
        if (flock(lock.fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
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
}

// The directory entry made by rename() is only durable once the directory
// itself is synced; without this a power cut can bring back the old count.
gboolean sync_directory_of(const char *filename, GError **error) {
    g_autofree char *dir = g_path_get_dirname(filename);
    scoped_fd fd{open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd.fd < 0 || fsync(fd.fd) < 0) {
        set_file_error(error, dir, "Failed to sync directory '%s': %s", errno);
        return FALSE;
    }
    return TRUE;
}

// Writes the contents to "<dest_file>.tmp" and syncs it. Returns the temporary
// path, or null with the error set and no temporary file left behind.
char *write_to_temp_file(const char *contents, gssize length, const char *dest_file, GError **err) {
    g_autofree char *tmp_name = g_strdup_printf("%s.tmp", dest_file);

    errno = 0;
    // 0644: a counter is the device's record, readable by all, writable by root.
    int fd = creat(tmp_name, 0644);
    // A stale temporary file of mode 0000, left by the earlier implementation,
    // cannot be reused without capabilities; as its owner we may give it back
    // its mode (and it is nobody else's: writers take the store's lock).
    if (fd < 0 && errno == EACCES && restore_counter_mode(tmp_name))
        fd = creat(tmp_name, 0644);
    if (fd < 0) {
        // The creation's own error is the one that explains the failure; a
        // later access() test would say "No such file or directory" for a
        // read-only file system and nothing at all for a directory.
        set_file_error(err, tmp_name, "Failed to create file '%s': %s", errno);
        return nullptr;
    }
    // A stale temporary file keeps its old mode when creat() reuses it, and
    // the rename would hand that mode to the counter; one left behind by an
    // older version may well be writable by any user.
    (void) fchmod(fd, 0644);

    while (length > 0) {
        errno = 0;
        gssize s = write(fd, contents, static_cast<size_t>(length));
        if (s < 0) {
            int saved_errno = errno;
            if (saved_errno == EINTR)
                continue;
            set_file_error(err, tmp_name, "Failed to write file '%s': write() failed: %s", saved_errno);
            (void) close(fd);
            (void) g_unlink(tmp_name);
            return nullptr;
        }
        us_assert(s <= length);
        contents += s;
        length -= s;
    }

    // The data must be on the medium before the rename makes it the counter,
    // or a power cut could leave an empty file under the counter's name.
    errno = 0;
    if (fsync(fd) != 0) {
        int saved_errno = errno;
        set_file_error(err, tmp_name, "Failed to sync file '%s': %s", saved_errno);
        (void) close(fd);
        (void) g_unlink(tmp_name);
        return nullptr;
    }

    errno = 0;
    if (!g_close(fd, err)) {
        (void) g_unlink(tmp_name);
        return nullptr;
    }
    return static_cast<char *>(g_steal_pointer(&tmp_name));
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

namespace {

// Reads the start of a regular file into `buf` as a NUL-terminated string;
// false when it cannot be opened or read, or is no regular file. A counter's
// text is a dozen bytes, so a page holds all that the reading rules can use
// from any writer's file (a line end or blanks around the number, leading
// zeros); a page is one read() and lives on the stack. What the file holds
// beyond it is never read, so a huge file, /dev/zero or a FIFO can neither
// exhaust memory nor block the reader. Every property read comes here, so
// it does nothing a counter file does not need.
bool read_counter_text(const char *path, char (&buf)[COUNTER_READ_MAX + 1]) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    scoped_fd fd{open(path, flags)};
    if (fd.fd < 0 && errno == EACCES && restore_counter_mode(path))
        fd.fd = open(path, flags);
    if (fd.fd < 0)
        return false;
    struct stat st;
    if (fstat(fd.fd, &st) < 0 || !S_ISREG(st.st_mode))
        return false;
    size_t len = 0;
    while (len < COUNTER_READ_MAX) {
        ssize_t n = read(fd.fd, buf + len, COUNTER_READ_MAX - len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        len += static_cast<size_t>(n);
        // A regular file reads short only at its end.
        if (n == 0 || len < COUNTER_READ_MAX)
            break;
    }
    buf[len] = '\0';
    return true;
}

}  // namespace

void _read_counter_file(const char *path, int32_t *value) {
    char text[COUNTER_READ_MAX + 1];
    if (read_counter_text(path, text))
        *value = parse_counter(text);
}

void set_file_error(GError **error, const char *filename, const char *format, int saved_errno) {
    g_autofree char *display_name = g_filename_display_name(filename);
    g_autofree char *msg = g_strdup_printf(format, display_name, g_strerror(saved_errno));
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), msg);
}

gboolean _file_set_contents(const char *filename, const char *contents, gssize length, GError **error) {
    us_return_val_if_fail(filename != NULL, FALSE);
    us_return_val_if_fail(error == NULL || *error == NULL, FALSE);
    us_return_val_if_fail(contents != NULL || length == 0, FALSE);
    us_return_val_if_fail(length >= -1, FALSE);

    if (length == -1)
        length = static_cast<gssize>(strlen(contents));

    g_autofree char *tmp_filename = write_to_temp_file(contents, length, filename, error);
    if (!tmp_filename)
        return FALSE;

    errno = 0;
    if (rename(tmp_filename, filename) != 0) {
        int saved_errno = errno;
        g_autofree char *display_tmp = g_filename_display_name(tmp_filename);
        g_autofree char *display_target = g_filename_display_name(filename);
        GError *rename_error =
            g_error_new(G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                        "Failed to rename file '%s' to '%s': g_rename() failed: %s", display_tmp,
                        display_target, g_strerror(saved_errno));
        (void) g_unlink(tmp_filename);
        g_propagate_error(error, rename_error);
        return FALSE;
    }

    return sync_directory_of(filename, error);
}

int _write_counter_file(const char *path, int32_t value) {
    g_autofree char *dir = g_path_get_dirname(path);
    char text[sizeof "-2147483648"];
    int len = snprintf(text, sizeof text, "%" PRId32, value);

    if (g_mkdir_with_parents(dir, 0755) != 0) {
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
    scoped_fd lock;
    if (lock_store_for(path, lock) < 0)
        return STORE_FAILED;
    int32_t value = 0;
    _read_counter_file(path, &value);
    return _write_counter_file(path, wrapping_add(value, 1));
}

namespace {

// Leaves *uptime as it was when the kernel cannot be asked.
void read_uptime(int32_t *uptime) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) {
        log_error("Failed at sysinfo call: %m");
        return;
    }
    // Truncation to 32 bits is what the device's 32-bit long holds.
    *uptime = static_cast<int32_t>(info.uptime);
}

}  // namespace

int update_usage_time_at(const char *total_path, const char *snapshot_path, int32_t *out_total) {
    scoped_fd lock;
    if (lock_store_for(total_path, lock) < 0) {
        log_error("Failed to update the total usage time");
        return STORE_FAILED;
    }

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
    if (_write_counter_file(snapshot_path, uptime) < 0 || _write_counter_file(total_path, total) < 0) {
        log_error("Failed to update the total usage time");
        return STORE_FAILED;
    }
    if (out_total)
        *out_total = total;
    return 0;
}

int _update_usage_time(int32_t *out_total) {
    return update_usage_time_at(USAGE_TOTAL_PATH, SNAPSHOT_PATH, out_total);
}

}  // namespace usage_statistics
