#include "counter-store.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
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

// How long an update waits for the lock before it fails, and how often it
// tries meanwhile.
constexpr int LOCK_TIMEOUT_SECONDS = 5;
constexpr unsigned long LOCK_RETRY_USEC = 10000;

// Makes a directory of the store and its missing parents, mode 0755; one
// that is there counts as made. The one place where the store makes its
// directories: before the lock when there is none, and before every write,
// so that a directory removed meanwhile is made again. 0, or -1 with errno set.
int make_directory(const char *dir) {
    return g_mkdir_with_parents(dir, 0755);
}

// make_directory() before a write, which cannot go on without it: 0, or
// STORE_FAILED after one logged message.
int make_directory_for_write(const char *dir) {
    if (make_directory(dir) == 0)
        return 0;
    int saved_errno = errno;
    log_error("Failed to create directories for %s: %s", dir, g_strerror(saved_errno));
    return STORE_FAILED;
}

// What an update asks while it waits for the lock, if anything.
lock_wait_check wait_check = nullptr;

// Whether an update may go on without the store's lock, which could not be
// opened for `saved_errno`: only when the lock file cannot be made because its
// directory is missing, read-only or refuses this process new files. Then the
// update's writes, into that very directory, fail as well, each with its own
// message, so nothing is written unserialised. A lock file that exists and
// cannot be opened, an I/O error, or want of descriptors fails the update.
bool may_go_without_lock(const char *lock_path, int saved_errno) {
    switch (saved_errno) {
    case ENOENT:   // the directory could not be made, or is gone again
    case ENOTDIR:  // a file stands where a directory of the path should be
    case EROFS:
        return true;
    case EACCES: {
        // A process that may not make files in the directory (not root, or
        // root without capabilities and a directory that refuses): its writes
        // are refused too. One that may not open a lock file that is there
        // could still write beside it.
        struct stat st;
        return lstat(lock_path, &st) < 0;
    }
    default:
        return false;
    }
}

// Every update of the store holds an exclusive flock on the store's lock file,
// from its first read to its last write, so concurrent updates (a timer unit
// and the bus service, say) neither lose an increment nor replace one file
// at the same time (which _file_set_contents() leaves to its callers). The
// lock file sits in `dir`, beside the counters, owned by root with mode 0600:
// no other user can open it, so none can hold the lock (the directory, which
// any user may open, could be held by anyone). It must be a regular file: a
// directory, a link, a socket, a device or a FIFO at its path fails the
// update rather than let it run unserialised, and it is opened without
// blocking, so a FIFO cannot hold it up. Where the update may go without the
// lock (may_go_without_lock()), *ret_lock stays empty. A holder that does not
// let go (a stuck or stopped updater) makes the others fail after a while
// rather than wait forever.
// 0, or STORE_FAILED after a logged message.
int lock_store_in(const char *dir, unique_fd *ret_lock) {
    g_autofree char *lock_path = g_build_filename(dir, LOCK_FILE_NAME, nullptr);
    constexpr int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    unique_fd lock{open(lock_path, flags, 0600)};
    int saved_errno = errno;
    if (!lock && saved_errno == ENOENT) {
        if (make_directory(dir) < 0)
            // The write tries again, fails the same way, and says so.
            return 0;
        lock.reset(open(lock_path, flags, 0600));
        saved_errno = errno;
    }
    if (!lock) {
        if (may_go_without_lock(lock_path, saved_errno))
            return 0;
        log_error("Failed to lock %s: %s", lock_path, g_strerror(saved_errno));
        return STORE_FAILED;
    }
    struct stat st;
    if (fstat(lock.get(), &st) < 0) {
        saved_errno = errno;
        log_error("Failed to lock %s: %s", lock_path, g_strerror(saved_errno));
        return STORE_FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        log_error("Failed to lock %s: not a regular file", lock_path);
        return STORE_FAILED;
    }

    const gint64 deadline = g_get_monotonic_time() + LOCK_TIMEOUT_SECONDS * G_USEC_PER_SEC;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) < 0) {
        saved_errno = errno;
        if (saved_errno == EINTR)
            continue;
        if (saved_errno != EWOULDBLOCK) {
            log_error("Failed to lock %s: %s", lock_path, g_strerror(saved_errno));
            return STORE_FAILED;
        }
        const char *why = wait_check ? wait_check() : nullptr;
        if (why) {
            log_error("Failed to lock %s: %s", lock_path, why);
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

// Gives a regular file of our own that we may not open the mode that every
// file written here has (0644); false when it is not ours, not regular, or
// has another name (a hard link), whose file the chmod() would widen too.
// Files left by the earlier implementation of this interface have mode 0000
// (its creation mode 2 under the service manager's umask 022), and root
// without capabilities, as the units run the program, may not read them; as
// their owner it may still change their mode.
bool restore_file_mode(const char *path) {
    // lstat() first: chmod() would follow a link to some other file.
    struct stat st;
    if (lstat(path, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
        return false;
    return chmod(path, FILE_MODE) == 0;
}

// Sets *error (if given) for something at `path` that is no regular file.
void set_not_regular_error(GError **error, const char *path) {
    if (!error)
        return;
    g_autofree char *display_name = g_filename_display_name(path);
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "Failed to read file '%s': not a regular file",
                display_name);
}

// What read_counter_text() found at a counter's path.
enum class found {
    text,        // a regular file, whose start is in the buffer
    nothing,     // no file: no count was ever stored there
    unreadable,  // something that cannot be read, *error says why
};

// Reads the start of a regular file into `buf` as a NUL-terminated string. A
// counter's text is a dozen bytes, so a page holds all that the reading rules
// can use from any writer's file (a line end or blanks around the number,
// leading zeros); a page is one read and lives on the stack. What the file
// holds beyond it is never read, so a huge file, /dev/zero or a FIFO can
// neither exhaust memory nor block the reader.
//
// Every property read comes here, so it does nothing a counter file does not
// need: pread() rather than read() fails on a FIFO, a socket or a terminal
// (ESPIPE), so those are told apart without asking every file for its type;
// what else is no regular file (a device) reads as nothing or as a full
// page, and only then is the type asked for. A regular file reads short only
// at its end. A property read passes no error slot, so nothing is built for
// it, and the routine is inlined into both callers, so that it pays for no
// call of its own either.
[[gnu::always_inline]] inline found read_counter_text(const char *path, char (&buf)[COUNTER_READ_MAX + 1],
                                                    GError **error) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    unique_fd fd{open(path, flags)};
    if (!fd) {
        int saved_errno = errno;
        if (saved_errno == EACCES && restore_file_mode(path)) {
            fd.reset(open(path, flags));
            saved_errno = errno;
        }
        if (!fd) {
            // No file, or a file where a directory of the path should be:
            // either way no count can be stored there.
            if (saved_errno == ENOENT || saved_errno == ENOTDIR)
                return found::nothing;
            set_file_error(error, path, "Failed to open file '%s': %s", saved_errno);
            return found::unreadable;
        }
    }
    ssize_t n;
    do
        n = pread(fd.get(), buf, COUNTER_READ_MAX, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        int saved_errno = errno;
        if (saved_errno == ESPIPE)
            set_not_regular_error(error, path);
        else
            set_file_error(error, path, "Failed to read file '%s': %s", saved_errno);
        return found::unreadable;
    }
    if (n == 0 || static_cast<size_t>(n) == COUNTER_READ_MAX) {
        struct stat st;
        if (fstat(fd.get(), &st) < 0) {
            int saved_errno = errno;
            set_file_error(error, path, "Failed to get attributes of file '%s': fstat() failed: %s", saved_errno);
            return found::unreadable;
        }
        if (!S_ISREG(st.st_mode)) {
            set_not_regular_error(error, path);
            return found::unreadable;
        }
    }
    buf[n] = '\0';
    return found::text;
}

// read_stored_counter(), which on success also tells (*was_there, if given)
// whether there was a file or nothing at the path.
bool read_stored(const char *path, int32_t *value, bool *was_there, GError **error) {
    char text[COUNTER_READ_MAX + 1];
    switch (read_counter_text(path, text, error)) {
    case found::text:
        *value = parse_counter(text);
        if (was_there)
            *was_there = true;
        return true;
    case found::nothing:
        *value = 0;
        if (was_there)
            *was_there = false;
        return true;
    case found::unreadable:
        break;
    }
    return false;
}

// The stored count that an update goes on from (see read_stored_counter()),
// and whether there was a file (*was_there, if given). 0, or STORE_FAILED
// after a logged message.
int read_for_update(const char *path, int32_t *value, bool *was_there) {
    g_autoptr(GError) error = nullptr;
    if (!read_stored(path, value, was_there, &error)) {
        log_error("Could not read: %s", error->message);
        return STORE_FAILED;
    }
    return 0;
}

// Stores the `length` bytes of `text` in `path`, a file of `dir`, which is
// made first if need be. 0, or STORE_FAILED after one logged message; then
// *may_be_replaced (if given) tells whether the file may hold `text`
// already (see replace_file_contents()).
int write_text(const char *dir, const char *path, const char *text, gssize length, bool *may_be_replaced) {
    if (make_directory_for_write(dir) < 0) {
        if (may_be_replaced)
            *may_be_replaced = false;
        return STORE_FAILED;
    }

    g_autoptr(GError) error = nullptr;
    if (!replace_file_contents(path, text, length, may_be_replaced, &error)) {
        log_error("Could not write: %s", error->message);
        return STORE_FAILED;
    }
    return 0;
}

// Stores `value` as decimal text, as write_text() stores text.
int write_counter(const char *dir, const char *path, int32_t value, bool *may_be_replaced) {
    char text[sizeof "-2147483648"];
    int len = snprintf(text, sizeof text, "%" PRId32, value);
    return write_text(dir, path, text, len, may_be_replaced);
}

// Leaves *uptime as it was when the kernel cannot be asked.
void read_uptime(int32_t *uptime) {
    struct sysinfo info;
    if (sysinfo(&info) < 0) {
        int saved_errno = errno;
        log_error("Failed at sysinfo call: %s", g_strerror(saved_errno));
        return;
    }
    // Truncation to 32 bits is what the device's 32-bit long holds.
    *uptime = static_cast<int32_t>(info.uptime);
}

}  // namespace

void counter_store_set_lock_wait_check(lock_wait_check check) {
    wait_check = check;
}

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
    if (read_counter_text(path, text, nullptr) == found::text)
        *value = parse_counter(text);
}

bool read_stored_counter(const char *path, int32_t *value, GError **error) {
    return read_stored(path, value, nullptr, error);
}

int _write_counter_file(const char *path, int32_t value) {
    g_autofree char *dir = g_path_get_dirname(path);
    return write_counter(dir, path, value, nullptr);
}

int increment_counter_file(const char *path) {
    g_autofree char *dir = g_path_get_dirname(path);
    unique_fd lock;
    int r = lock_store_in(dir, &lock);
    if (r < 0)
        return r;

    int32_t value = 0;
    r = read_for_update(path, &value, nullptr);
    if (r < 0)
        return r;
    return write_counter(dir, path, wrapping_add(value, 1), nullptr);
}

namespace {

// Puts the snapshot back as the update found it: `snapshot`, or no file when
// there was none (`was_there`), so that the next update counts the interval
// that this one could not add to the total. 0 when the earlier snapshot is in
// place, or STORE_FAILED after a logged message.
int put_back_snapshot(const char *dir, const char *path, bool was_there, int32_t snapshot) {
    if (!was_there) {
        // Not synced: a power cut ends the boot, and the next one starts
        // without the snapshot's directory, whatever it held.
        if (unlink(path) < 0) {
            int saved_errno = errno;
            if (saved_errno != ENOENT) {
                log_error("Failed to remove %s: %s", path, g_strerror(saved_errno));
                return STORE_FAILED;
            }
        }
        return 0;
    }
    bool may_be_replaced = false;
    int r = write_counter(dir, path, snapshot, &may_be_replaced);
    // Once renamed into place, the earlier snapshot stands for the rest of
    // the boot, its directory synced or not, for the same reason.
    return may_be_replaced ? 0 : r;
}

int fold_in_usage_time(const char *total_path, const char *snapshot_path, int32_t *out_total) {
    // The lock is the total's neighbour; the snapshot lives elsewhere, in a
    // directory that every boot starts without.
    g_autofree char *total_dir = g_path_get_dirname(total_path);
    g_autofree char *snapshot_dir = g_path_get_dirname(snapshot_path);
    unique_fd lock;
    int r = lock_store_in(total_dir, &lock);
    if (r < 0)
        return r;

    // A total or a snapshot that is there but cannot be read stops the
    // update: a total taken as 0 would erase the device's record, a snapshot
    // taken as 0 would count the boot's whole uptime again.
    int32_t stored = 0;
    r = read_for_update(total_path, &stored, nullptr);
    if (r < 0)
        return r;
    int32_t snapshot = 0;
    bool snapshot_was_there = false;
    r = read_for_update(snapshot_path, &snapshot, &snapshot_was_there);
    if (r < 0)
        return r;

    // A failed reading must never move the total backwards: the snapshot
    // stands for it, and nothing is added.
    int32_t uptime = snapshot;
    read_uptime(&uptime);
    int32_t total = usage_total_after(stored, snapshot, uptime);

    // The snapshot goes first, and the total only once the snapshot is in
    // place: an update that is cut off in between may lose this interval, as
    // a power cut would, but never counts it a second time. The total is
    // computed from the very reading stored as the snapshot, so the next
    // interval starts where this one ends.
    r = write_counter(snapshot_dir, snapshot_path, uptime, nullptr);
    if (r < 0)
        return r;
    bool total_may_be_replaced = false;
    r = write_counter(total_dir, total_path, total, &total_may_be_replaced);
    if (r < 0) {
        // A total that certainly holds the old count (a full or read-only
        // partition, say) gets its snapshot back, and the next update counts
        // the interval. One that may hold the new count keeps the snapshot
        // moved on: the interval may be lost, but it is never counted twice.
        if (!total_may_be_replaced && put_back_snapshot(snapshot_dir, snapshot_path, snapshot_was_there, snapshot) < 0)
            log_error("Failed to put back the uptime snapshot: the interval since the last update is lost");
        return r;
    }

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

// ----- The unclean-shutdown count -----

namespace {

// Makes the flag that says this boot has been checked: an empty file in the
// run directory, which every boot starts without. Not synced: it must not
// outlive the boot, and a power cut ends it. 0, or STORE_FAILED after one
// logged message.
int make_checked_flag(const char *dir, const char *path) {
    if (make_directory_for_write(dir) < 0)
        return STORE_FAILED;
    // O_EXCL: a new regular file, never through a link.
    unique_fd fd{open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE)};
    if (!fd) {
        int saved_errno = errno;
        g_autoptr(GError) error = nullptr;
        set_file_error(&error, path, "Failed to create file '%s': %s", saved_errno);
        log_error("Could not write: %s", error->message);
        return STORE_FAILED;
    }
    return 0;
}

int count_unclean_shutdown(const char *count_path, const char *marker_path, const char *checked_path,
                           bool *counted) {
    g_autofree char *state_dir = g_path_get_dirname(count_path);
    g_autofree char *marker_dir = g_path_get_dirname(marker_path);
    g_autofree char *run_dir = g_path_get_dirname(checked_path);
    unique_fd lock;
    int r = lock_store_in(state_dir, &lock);
    if (r < 0)
        return r;

    // A marker that is there but cannot be read stops the step: taken for
    // none, it would lose the count of a boot that did not end in order and
    // have the running boot armed over it. Its contents do not matter.
    int32_t ignored = 0;
    bool armed = false;
    r = read_for_update(marker_path, &ignored, &armed);
    if (r < 0)
        return r;
    bool checked = false;
    r = read_for_update(checked_path, &ignored, &checked);
    if (r < 0)
        return r;

    bool counted_now = false;
    if (!checked) {
        int32_t count = 0;
        if (armed) {
            r = read_for_update(count_path, &count, nullptr);
            if (r < 0)
                return r;
        }
        // The flag first, and the count only once the flag is in place: a
        // step that is cut off in between may lose the count, as a power cut
        // would, but a step run again in the same boot (a restart of the
        // unit) never adds it a second time.
        r = make_checked_flag(run_dir, checked_path);
        if (r < 0)
            return r;
        if (armed) {
            bool may_be_replaced = false;
            r = write_counter(state_dir, count_path, wrapping_add(count, 1), &may_be_replaced);
            if (r < 0) {
                // A count that certainly holds the old number (a full or
                // read-only partition, say) takes the flag away, so that the
                // step can be run again once the partition mends. One that
                // may hold the new number keeps it: the count may be lost,
                // but it is never made twice.
                if (!may_be_replaced && unlink(checked_path) < 0) {
                    int saved_errno = errno;
                    log_error("Failed to remove %s: %s", checked_path, g_strerror(saved_errno));
                    log_error("Failed to take back the check of this boot: its unclean shutdown is not counted");
                }
                return r;
            }
            counted_now = true;
        }
    }

    // A marker that is still there stands for the running boot as well: so a
    // boot writes to the partition once, the count or the marker. Written
    // durably, or a power cut soon after the boot could go unseen.
    if (!armed) {
        r = write_text(marker_dir, marker_path, "", 0, nullptr);
        if (r < 0)
            return r;
    }
    if (counted)
        *counted = counted_now;
    return 0;
}

// Whether the running boot's step has looked at the marker, as the record
// at `record_path` says: 1, or 0 after a line that says why the marker
// stays. No record: the step never ran in this boot or failed before its
// first write. A record that cannot be read counts as checked: the marker
// would otherwise count an unclean end that may have been counted already.
int boot_was_checked(const char *record_path) {
    char text[COUNTER_READ_MAX + 1];
    g_autoptr(GError) error = nullptr;
    switch (read_counter_text(record_path, text, &error)) {
    case found::nothing:
        log_info("This boot was never checked for an unclean end: the mark of the boot before stays");
        return 0;
    case found::unreadable:
        log_error("Could not read: %s; taken for a checked boot", error->message);
        return 1;
    case found::text:
        break;
    }
    boot_record record;
    parse_boot_record(text, &record);
    if (record.phase == boot_phase::counting) {
        log_info("This boot's step stopped before it checked for an unclean end: the mark of the boot before "
                 "stays");
        return 0;
    }
    return 1;
}

int remove_marker(const char *marker_path, const char *record_path) {
    g_autofree char *dir = g_path_get_dirname(marker_path);
    unique_fd lock;
    int r = lock_store_in(dir, &lock);
    if (r < 0)
        return r;
    if (!boot_was_checked(record_path))
        return 0;

    if (unlink(marker_path) < 0) {
        int saved_errno = errno;
        // No marker: the boot was not armed, or its directory is gone with it.
        if (saved_errno != ENOENT && saved_errno != ENOTDIR) {
            log_error("Failed to remove %s: %s", marker_path, g_strerror(saved_errno));
            return STORE_FAILED;
        }
    }
    // The removal is durable only once the directory is synced; without it a
    // power cut soon after could bring the marker back, and the next boot
    // would count a shutdown that was orderly. Synced where nothing was
    // removed too: an earlier run may have removed it and failed here.
    g_autoptr(GError) error = nullptr;
    if (!sync_directory_of(marker_path, &error)) {
        if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT) ||
            g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOTDIR))
            return 0;
        log_error("Could not write: %s", error->message);
        return STORE_FAILED;
    }
    return 0;
}

// ----- The boot step -----

// The record of the running boot, in the run directory, replaced whole as
// every file of the store is (on its tmpfs the syncs cost next to nothing).
int write_record(const char *dir, const char *path, const boot_identity &identity, boot_phase phase) {
    g_autofree char *text = format_boot_record(identity, phase);
    return write_text(dir, path, text, static_cast<gssize>(strlen(text)), nullptr);
}

// Puts back the record as the step found it (`text`, or none), after a
// count that certainly was not made: a run again then makes it. Logs why
// the count is lost where it cannot.
void put_back_record(const char *dir, const char *path, const char *text, const char *what) {
    int r = 0;
    if (text) {
        r = write_text(dir, path, text, static_cast<gssize>(strlen(text)), nullptr);
    } else if (unlink(path) < 0 && errno != ENOENT) {
        int saved_errno = errno;
        log_error("Failed to remove %s: %s", path, g_strerror(saved_errno));
        r = STORE_FAILED;
    }
    if (r < 0)
        log_error("Failed to take back the record of this boot: %s is not counted", what);
}

// Adds one to the count at `path`, which held `value`. On a failure that
// certainly left the old number, the record goes back to `record_text`.
int add_one(const char *state_dir, const char *path, int32_t value, const char *run_dir, const char *record_path,
            const char *record_text, const char *what) {
    bool may_be_replaced = false;
    int r = write_counter(state_dir, path, wrapping_add(value, 1), &may_be_replaced);
    if (r < 0 && !may_be_replaced)
        put_back_record(run_dir, record_path, record_text, what);
    return r;
}

int run_boot_step(const boot_step_paths &paths, const boot_identity &now, boot_step_result *result) {
    g_autofree char *state_dir = g_path_get_dirname(paths.boot_count);
    g_autofree char *marker_dir = g_path_get_dirname(paths.marker);
    g_autofree char *run_dir = g_path_get_dirname(paths.record);
    unique_fd lock;
    int r = lock_store_in(state_dir, &lock);
    if (r < 0)
        return r;

    // Everything is read before anything is written: a marker, record or
    // count that is there but cannot be read stops the step (taken for
    // none, it would lose a count or make one again).
    int32_t ignored = 0;
    bool armed = false;
    r = read_for_update(paths.marker, &ignored, &armed);
    if (r < 0)
        return r;
    char record_text[COUNTER_READ_MAX + 1];
    boot_record found = {false, {{0}, {0}}, boot_phase::checked};
    {
        g_autoptr(GError) error = nullptr;
        switch (read_counter_text(paths.record, record_text, &error)) {
        case found::unreadable:
            log_error("Could not read: %s", error->message);
            return STORE_FAILED;
        case found::text:
            parse_boot_record(record_text, &found);
            break;
        case found::nothing:
            break;
        }
    }
    const char *found_text = found.present ? record_text : nullptr;
    boot_decision decision = decide_boot_step(found, now);
    bool count_unclean = decision.check_unclean && armed;

    const char *count_path = nullptr;
    const char *count_what = nullptr;
    if (decision.count == boot_kind::kernel_boot) {
        count_path = paths.boot_count;
        count_what = "the boot";
    } else if (decision.count == boot_kind::soft_reboot) {
        count_path = paths.soft_reboot_count;
        count_what = "the soft reboot";
    }
    int32_t count = 0;
    if (count_path) {
        r = read_for_update(count_path, &count, nullptr);
        if (r < 0)
            return r;
    }
    int32_t unclean = 0;
    if (count_unclean) {
        r = read_for_update(paths.unclean_count, &unclean, nullptr);
        if (r < 0)
            return r;
    }

    // Who is counted, and how far: the record names the identity it stands
    // for, that of this run where it counts, else that of the run it takes
    // up.
    const boot_identity &identity = count_path ? now : found.identity;
    if (count_path) {
        // Where no unclean end is to be counted, the record says "checked"
        // at once: one write less, and nothing is in flight but this count.
        r = write_record(run_dir, paths.record, identity, count_unclean ? boot_phase::counting : boot_phase::checked);
        if (r < 0)
            return r;
        r = add_one(state_dir, count_path, count, run_dir, paths.record, found_text, count_what);
        if (r < 0)
            return r;
    }
    if (decision.check_unclean && (count_unclean || !count_path)) {
        g_autofree char *before = format_boot_record(identity, boot_phase::counting);
        r = write_record(run_dir, paths.record, identity, boot_phase::checked);
        if (r < 0)
            return r;
        if (count_unclean) {
            r = add_one(state_dir, paths.unclean_count, unclean, run_dir, paths.record, before,
                        "the unclean end of the boot before");
            if (r < 0)
                return r;
        }
    }

    // A marker that is still there stands for the running boot as well.
    // Written durably, or a power cut soon after the boot could go unseen.
    if (!armed) {
        r = write_text(marker_dir, paths.marker, "", 0, nullptr);
        if (r < 0)
            return r;
    }
    if (result)
        *result = {decision.count, count_unclean};
    return 0;
}

}  // namespace

int check_unclean_shutdown_at(const char *count_path, const char *marker_path, const char *checked_path,
                              bool *counted) {
    int r = count_unclean_shutdown(count_path, marker_path, checked_path, counted);
    if (r < 0)
        // Deliberately logged a second time, as the usage step does.
        log_error("Failed to check for an unclean shutdown");
    return r;
}

int check_unclean_shutdown(bool *counted) {
    return check_unclean_shutdown_at(UNCLEAN_SHUTDOWN_COUNT_PATH, BOOT_MARKER_PATH, BOOT_CHECKED_PATH, counted);
}

int count_boot_at(const boot_step_paths &paths, const boot_identity &now, boot_step_result *result) {
    int r = run_boot_step(paths, now, result);
    if (r < 0)
        // Deliberately logged a second time, as the usage step does.
        log_error("Failed to count the boot");
    return r;
}

int count_boot(const boot_identity &now, boot_step_result *result) {
    const boot_step_paths paths = {BOOT_COUNT_PATH, SOFT_REBOOT_COUNT_PATH, UNCLEAN_SHUTDOWN_COUNT_PATH,
                                   BOOT_MARKER_PATH, BOOT_CHECKED_PATH};
    return count_boot_at(paths, now, result);
}

int record_orderly_shutdown_at(const char *marker_path, const char *record_path) {
    int r = remove_marker(marker_path, record_path);
    if (r < 0)
        log_error("Failed to record the orderly shutdown");
    return r;
}

int record_orderly_shutdown() {
    return record_orderly_shutdown_at(BOOT_MARKER_PATH, BOOT_CHECKED_PATH);
}

}  // namespace usage_statistics
