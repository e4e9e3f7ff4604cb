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

// The store of one step: its two directories, each opened once (where it is
// there, or once a write has made it).
struct store {
    dir_handle state;  // the counters, the marker, the lock
    dir_handle run;    // the snapshot, the boot's record
};

// Makes the directory `dir` of the store and its missing parents, mode 0755,
// and opens it, where it is not open yet; one that is there counts as made.
// The one place where the store makes its directories: before the lock when
// there is none, and before a write into one that was not there when the
// step began (the run directory at a boot's first update). Every step opens
// the directories anew, so one removed since the last step is made again.
// Logs nothing: 0, or -errno.
int make_directory(dir_handle *dir) {
    if (dir->fd)
        return 0;
    if (g_mkdir_with_parents(dir->path, 0755) < 0)
        return -errno;
    return dir_open(dir);
}

// make_directory() before a write, which cannot go on without it: 0, or
// -errno after one logged message.
int make_directory_for_write(dir_handle *dir) {
    int r = make_directory(dir);
    if (r < 0)
        log_error("Failed to create directories for %s: %s", dir->path, g_strerror(-r));
    return r;
}

// What an update asks while it waits for the lock, if anything.
lock_wait_check wait_check = nullptr;

// Whether an update may go on without the store's lock, which could not be
// opened for `saved_errno`: only when the lock file cannot be made because its
// directory is missing, read-only or refuses this process new files. Then the
// update's writes, into that very directory, fail as well, each with its own
// message, so nothing is written unserialised. A lock file that exists and
// cannot be opened, an I/O error, or want of descriptors fails the update.
bool may_go_without_lock(const dir_handle &dir, int saved_errno) {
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
        return !dir.fd || fstatat(dir.fd.get(), LOCK_FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) < 0;
    }
    default:
        return false;
    }
}

// Logs that the lock of `dir` could not be taken, for `why`.
void log_lock_failure(const dir_handle &dir, const char *why) {
    g_autofree char *lock_path = g_build_filename(dir.path, LOCK_FILE_NAME, nullptr);
    log_error("Failed to lock %s: %s", lock_path, why);
}

// Every update of the store holds an exclusive flock on the store's lock file,
// from its first read to its last write, so concurrent updates (a timer unit
// and the bus service, say) neither lose an increment nor replace one file
// at the same time (which _file_set_contents() leaves to its callers). The
// lock file sits in the state directory, beside the counters, owned by root
// with mode 0600: no other user can open it, so none can hold the lock (the
// directory, which any user may open, could be held by anyone). It must be
// a regular file: a directory, a link, a socket, a device or a FIFO at its
// path fails the update rather than let it run unserialised, and it is
// opened without blocking, so a FIFO cannot hold it up. Where the update may
// go without the lock (may_go_without_lock()), *ret_lock stays empty. A
// holder that does not let go (a stuck or stopped updater) makes the others
// fail after a while rather than wait forever.
// 0, or -errno after a logged message.
int lock_store(dir_handle *dir, unique_fd *ret_lock) {
    constexpr int flags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int r = dir_open(dir);
    if (r == -ENOENT) {
        r = make_directory(dir);
        if (r < 0)
            // The write tries again, fails the same way, and says so.
            return 0;
    }
    unique_fd lock;
    int saved_errno = -r;
    if (r == 0) {
        lock.reset(openat(dir->fd.get(), LOCK_FILE_NAME, flags, 0600));
        saved_errno = errno;
    }
    if (!lock) {
        if (may_go_without_lock(*dir, saved_errno))
            return 0;
        log_lock_failure(*dir, g_strerror(saved_errno));
        return -saved_errno;
    }
    struct stat st;
    if (fstat(lock.get(), &st) < 0) {
        saved_errno = errno;
        log_lock_failure(*dir, g_strerror(saved_errno));
        return -saved_errno;
    }
    if (!S_ISREG(st.st_mode)) {
        log_lock_failure(*dir, "not a regular file");
        return -NOT_REGULAR;
    }

    const gint64 deadline = g_get_monotonic_time() + LOCK_TIMEOUT_SECONDS * G_USEC_PER_SEC;
    while (flock(lock.get(), LOCK_EX | LOCK_NB) < 0) {
        saved_errno = errno;
        if (saved_errno == EINTR)
            continue;
        if (saved_errno != EWOULDBLOCK) {
            log_lock_failure(*dir, g_strerror(saved_errno));
            return -saved_errno;
        }
        const char *why = wait_check ? wait_check() : nullptr;
        if (why) {
            log_lock_failure(*dir, why);
            return -ECANCELED;
        }
        if (g_get_monotonic_time() >= deadline) {
            g_autofree char *held = g_strdup_printf("another update has held it for %d seconds", LOCK_TIMEOUT_SECONDS);
            log_lock_failure(*dir, held);
            return -ETIMEDOUT;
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
bool restore_file_mode(int dir_fd, const char *name) {
    // Not followed: chmod() would follow a link to some other file.
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        st.st_nlink != 1)
        return false;
    return fchmodat(dir_fd, name, FILE_MODE, 0) == 0;
}

// What read_counter_text() found at a counter's name.
enum class found {
    text,        // a regular file, whose start is in the buffer
    nothing,     // no file: no count was ever stored there
    unreadable,  // something that cannot be read, *error says why
};

// Reads the start of the regular file `name` of `dir_fd` into `buf` as a
// NUL-terminated string; on `found::unreadable`, *saved_errno says why. A
// counter's text is a dozen bytes, so a page holds all that the reading
// rules can use from any writer's file (a line end or blanks around the
// number, leading zeros); a page is one read and lives on the stack. What
// the file holds beyond it is never read, so a huge file, /dev/zero or a
// FIFO can neither exhaust memory nor block the reader.
//
// Every property read comes here, so it does nothing a counter file does not
// need: pread() rather than read() fails on a FIFO, a socket or a terminal
// (ESPIPE), so those are told apart without asking every file for its type;
// what else is no regular file (a device) reads as nothing or as a full
// page, and only then is the type asked for. A regular file reads short only
// at its end. A property read passes no error slot, so nothing is built for
// it, and the routine is inlined into each of its callers, so that it pays
// for no call of its own either.
[[gnu::always_inline]] inline found read_counter_text(int dir_fd, const char *dir, const char *name,
                                                    char (&buf)[COUNTER_READ_MAX + 1], int *saved_errno,
                                                    GError **error) {
    // O_NONBLOCK: opening a FIFO for reading would wait for a writer.
    constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    unique_fd fd{openat(dir_fd, name, flags)};
    if (!fd) {
        *saved_errno = errno;
        if (*saved_errno == EACCES && restore_file_mode(dir_fd, name)) {
            fd.reset(openat(dir_fd, name, flags));
            *saved_errno = errno;
        }
        if (!fd) {
            // No file, or a file where a directory of the path should be:
            // either way no count can be stored there.
            if (*saved_errno == ENOENT || *saved_errno == ENOTDIR)
                return found::nothing;
            set_file_error(error, dir, name, "Failed to open file '%s': %s", *saved_errno);
            return found::unreadable;
        }
    }
    ssize_t n;
    do
        n = pread(fd.get(), buf, COUNTER_READ_MAX, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        *saved_errno = errno == ESPIPE ? NOT_REGULAR : errno;
        set_file_error(error, dir, name, "Failed to read file '%s': %s", *saved_errno);
        return found::unreadable;
    }
    if (n == 0 || static_cast<size_t>(n) == COUNTER_READ_MAX) {
        struct stat st;
        if (fstat(fd.get(), &st) < 0) {
            *saved_errno = errno;
            set_file_error(error, dir, name, "Failed to get attributes of file '%s': fstat() failed: %s",
                           *saved_errno);
            return found::unreadable;
        }
        if (!S_ISREG(st.st_mode)) {
            *saved_errno = NOT_REGULAR;
            set_file_error(error, dir, name, "Failed to read file '%s': %s", NOT_REGULAR);
            return found::unreadable;
        }
    }
    buf[n] = '\0';
    return found::text;
}

// Opens `dir` for a read of `name` by an update: 1 when it is open, 0 when
// it is not there (nor is anything in it), or -errno after a logged message.
int open_for_read(dir_handle *dir, const char *name) {
    int r = dir_open(dir);
    if (r == -ENOENT || r == -ENOTDIR)
        return 0;
    if (r < 0) {
        g_autoptr(GError) error = nullptr;
        set_file_error(&error, dir->path, name, "Failed to open file '%s': %s", -r);
        log_error("Could not read: %s", error->message);
        return r;
    }
    return 1;
}

// The text of `name` in `dir` for an update (the boot's record): 1 with the
// text in `buf`, 0 for nothing there, or -errno after a logged message.
int read_text_for_update(dir_handle *dir, const char *name, char (&buf)[COUNTER_READ_MAX + 1]) {
    int r = open_for_read(dir, name);
    if (r <= 0)
        return r;
    g_autoptr(GError) error = nullptr;
    int saved_errno = 0;
    switch (read_counter_text(dir->fd.get(), dir->path, name, buf, &saved_errno, &error)) {
    case found::text:
        return 1;
    case found::nothing:
        return 0;
    case found::unreadable:
        break;
    }
    log_error("Could not read: %s", error->message);
    return -saved_errno;
}

// The stored count `name` of `dir` that an update goes on from (0 where
// there is none): 1 when there was a file, 0 when there was none, or -errno
// after a logged message.
int read_for_update(dir_handle *dir, const char *name, int32_t *value) {
    int r = open_for_read(dir, name);
    if (r == 0)
        *value = 0;
    if (r <= 0)
        return r;
    return read_counter_at(dir->fd.get(), dir->path, name, READ_MISSING_IS_ZERO, value, nullptr);
}

// Stores the `length` bytes of `text` as `name` in `dir`, which is made
// first if need be. 0, or -errno after one logged message; then
// *may_be_replaced (if given) tells whether the file may hold `text`
// already (see _file_set_contents()).
int write_text(dir_handle *dir, const char *name, const char *text, size_t length, bool *may_be_replaced) {
    int r = make_directory_for_write(dir);
    if (r < 0) {
        if (may_be_replaced)
            *may_be_replaced = false;
        return r;
    }

    g_autoptr(GError) error = nullptr;
    r = _file_set_contents(*dir, name, text, length, may_be_replaced, &error);
    if (r < 0)
        log_error("Could not write: %s", error->message);
    return r;
}

// Stores `value` as decimal text, as write_text() stores text.
int _write_counter_file(dir_handle *dir, const char *name, int32_t value, bool *may_be_replaced) {
    char text[sizeof "-2147483648"];
    int len = snprintf(text, sizeof text, "%" PRId32, value);
    return write_text(dir, name, text, static_cast<size_t>(len), may_be_replaced);
}

// Removes `name` from `dir`; one that is not there (nor its directory) is
// removed already. 0, or -errno after a logged message.
int remove_file(dir_handle *dir, const char *name) {
    int r = dir_open(dir);
    if (r == 0 && unlinkat(dir->fd.get(), name, 0) < 0)
        r = -errno;
    if (r < 0 && r != -ENOENT) {
        g_autofree char *path = g_build_filename(dir->path, name, nullptr);
        log_error("Failed to remove %s: %s", path, g_strerror(-r));
        return r;
    }
    return 0;
}

// The one way a step of the store runs: its directories at `where` opened
// (once, for the whole step), its lock taken, and `step` run on them. A
// failure, which the step has logged, is logged once more as `failed` and
// given as STORE_FAILED, the interface's one failure result.
template <typename Step>
int run_step(const store_location &where, const char *failed, Step step) {
    store s = {{where.state_dir, {}}, {where.run_dir, {}}};
    unique_fd lock;
    int r = lock_store(&s.state, &lock);
    if (r >= 0)
        r = step(&s);
    if (r < 0) {
        log_error("%s", failed);
        return STORE_FAILED;
    }
    return 0;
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

int read_counter_at(int dir_fd, const char *dir, const char *name, unsigned flags, int32_t *value, GError **error) {
    char text[COUNTER_READ_MAX + 1];
    int saved_errno = 0;
    g_autoptr(GError) own_error = nullptr;
    // A record is built only for a caller that wants one or for the log.
    GError **slot = error ? error : (flags & READ_QUIET) ? nullptr : &own_error;
    switch (read_counter_text(dir_fd, dir, name, text, &saved_errno, slot)) {
    case found::text:
        *value = parse_counter(text);
        return 1;
    case found::nothing:
        if (!(flags & READ_MISSING_IS_ZERO))
            return -ENOENT;
        *value = 0;
        return 0;
    case found::unreadable:
        break;
    }
    if (!(flags & READ_QUIET))
        log_error("Could not read: %s", (*slot)->message);
    return -saved_errno;
}

void _read_counter_file(const char *path, int32_t *value) {
    (void) read_counter_at(AT_FDCWD, nullptr, path, READ_QUIET, value, nullptr);
}

namespace {

int increment(store *s, const char *name) {
    int32_t value = 0;
    int r = read_for_update(&s->state, name, &value);
    if (r < 0)
        return r;
    return _write_counter_file(&s->state, name, wrapping_add(value, 1), nullptr);
}

// Puts the snapshot back as the update found it: `snapshot`, or no file when
// there was none (`was_there`), so that the next update counts the interval
// that this one could not add to the total. 0 when the earlier snapshot is in
// place, or -errno after a logged message.
int put_back_snapshot(dir_handle *dir, bool was_there, int32_t snapshot) {
    if (!was_there)
        // Not synced: a power cut ends the boot, and the next one starts
        // without the snapshot's directory, whatever it held.
        return remove_file(dir, SNAPSHOT_NAME);
    bool may_be_replaced = false;
    int r = _write_counter_file(dir, SNAPSHOT_NAME, snapshot, &may_be_replaced);
    // Once renamed into place, the earlier snapshot stands for the rest of
    // the boot, its directory synced or not, for the same reason.
    return may_be_replaced ? 0 : r;
}

// The lock is the total's neighbour; the snapshot lives elsewhere, in a
// directory that every boot starts without.
int fold_in_usage_time(store *s, int32_t *out_total) {
    // A total or a snapshot that is there but cannot be read stops the
    // update: a total taken as 0 would erase the device's record, a snapshot
    // taken as 0 would count the boot's whole uptime again.
    int32_t stored = 0;
    int r = read_for_update(&s->state, USAGE_TOTAL_NAME, &stored);
    if (r < 0)
        return r;
    int32_t snapshot = 0;
    r = read_for_update(&s->run, SNAPSHOT_NAME, &snapshot);
    if (r < 0)
        return r;
    bool snapshot_was_there = r > 0;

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
    r = _write_counter_file(&s->run, SNAPSHOT_NAME, uptime, nullptr);
    if (r < 0)
        return r;
    bool total_may_be_replaced = false;
    r = _write_counter_file(&s->state, USAGE_TOTAL_NAME, total, &total_may_be_replaced);
    if (r < 0) {
        // A total that certainly holds the old count (a full or read-only
        // partition, say) gets its snapshot back, and the next update counts
        // the interval. One that may hold the new count keeps the snapshot
        // moved on: the interval may be lost, but it is never counted twice.
        if (!total_may_be_replaced && put_back_snapshot(&s->run, snapshot_was_there, snapshot) < 0)
            log_error("Failed to put back the uptime snapshot: the interval since the last update is lost");
        return r;
    }

    if (out_total)
        *out_total = total;
    return 0;
}

// ----- The unclean-shutdown count -----

// Makes the flag that says this boot has been checked: an empty file in the
// run directory, which every boot starts without. Not synced: it must not
// outlive the boot, and a power cut ends it. 0, or -errno after one logged
// message.
int make_checked_flag(dir_handle *dir) {
    int r = make_directory_for_write(dir);
    if (r < 0)
        return r;
    // O_EXCL: a new regular file, never through a link.
    unique_fd fd{openat(dir->fd.get(), BOOT_CHECKED_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        FILE_MODE)};
    if (!fd) {
        int saved_errno = errno;
        g_autoptr(GError) error = nullptr;
        set_file_error(&error, dir->path, BOOT_CHECKED_NAME, "Failed to create file '%s': %s", saved_errno);
        log_error("Could not write: %s", error->message);
        return -saved_errno;
    }
    return 0;
}

int count_unclean_shutdown(store *s, bool *counted) {
    // A marker that is there but cannot be read stops the step: taken for
    // none, it would lose the count of a boot that did not end in order and
    // have the running boot armed over it. Its contents do not matter.
    int32_t ignored = 0;
    int r = read_for_update(&s->state, BOOT_MARKER_NAME, &ignored);
    if (r < 0)
        return r;
    bool armed = r > 0;
    r = read_for_update(&s->run, BOOT_CHECKED_NAME, &ignored);
    if (r < 0)
        return r;
    bool checked = r > 0;

    bool counted_now = false;
    if (!checked) {
        int32_t count = 0;
        if (armed) {
            r = read_for_update(&s->state, UNCLEAN_SHUTDOWN_COUNT_NAME, &count);
            if (r < 0)
                return r;
        }
        // The flag first, and the count only once the flag is in place: a
        // step that is cut off in between may lose the count, as a power cut
        // would, but a step run again in the same boot (a restart of the
        // unit) never adds it a second time.
        r = make_checked_flag(&s->run);
        if (r < 0)
            return r;
        if (armed) {
            bool may_be_replaced = false;
            r = _write_counter_file(&s->state, UNCLEAN_SHUTDOWN_COUNT_NAME, wrapping_add(count, 1), &may_be_replaced);
            if (r < 0) {
                // A count that certainly holds the old number (a full or
                // read-only partition, say) takes the flag away, so that the
                // step can be run again once the partition mends. One that
                // may hold the new number keeps it: the count may be lost,
                // but it is never made twice.
                if (!may_be_replaced && unlinkat(s->run.fd.get(), BOOT_CHECKED_NAME, 0) < 0) {
                    int saved_errno = errno;
                    g_autofree char *path = g_build_filename(s->run.path, BOOT_CHECKED_NAME, nullptr);
                    log_error("Failed to remove %s: %s", path, g_strerror(saved_errno));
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
        r = write_text(&s->state, BOOT_MARKER_NAME, "", 0, nullptr);
        if (r < 0)
            return r;
    }
    if (counted)
        *counted = counted_now;
    return 0;
}

// Whether the running boot's step has looked at the marker, as the record
// in the run directory says: 1, or 0 after a line that says why the marker
// stays. No record: the step never ran in this boot or failed before its
// first write. A record that cannot be read counts as checked: the marker
// would otherwise count an unclean end that may have been counted already.
int boot_was_checked(dir_handle *run) {
    char text[COUNTER_READ_MAX + 1];
    int r = dir_open(run);
    found what = found::nothing;
    g_autoptr(GError) error = nullptr;
    if (r == 0) {
        int saved_errno = 0;
        what = read_counter_text(run->fd.get(), run->path, BOOT_CHECKED_NAME, text, &saved_errno, &error);
    } else if (r != -ENOENT && r != -ENOTDIR) {
        set_file_error(&error, run->path, BOOT_CHECKED_NAME, "Failed to open file '%s': %s", -r);
        what = found::unreadable;
    }
    switch (what) {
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

int remove_marker(store *s) {
    if (!boot_was_checked(&s->run))
        return 0;

    int r = dir_open(&s->state);
    // No marker: the boot was not armed, or its directory is gone with it.
    if (r == -ENOENT || r == -ENOTDIR)
        return 0;
    if (r == 0 && unlinkat(s->state.fd.get(), BOOT_MARKER_NAME, 0) < 0 && errno != ENOENT && errno != ENOTDIR)
        r = -errno;
    if (r < 0) {
        g_autofree char *path = g_build_filename(s->state.path, BOOT_MARKER_NAME, nullptr);
        log_error("Failed to remove %s: %s", path, g_strerror(-r));
        return r;
    }
    // The removal is durable only once the directory is synced; without it a
    // power cut soon after could bring the marker back, and the next boot
    // would count a shutdown that was orderly. Synced where nothing was
    // removed too: an earlier run may have removed it and failed here.
    g_autoptr(GError) error = nullptr;
    r = sync_directory(s->state, &error);
    if (r < 0)
        log_error("Could not write: %s", error->message);
    return r;
}

// ----- The boot step -----

// The record of the running boot, in the run directory, replaced whole as
// every file of the store is (on its tmpfs the syncs cost next to nothing).
int write_record(dir_handle *run, const boot_identity &identity, boot_phase phase) {
    g_autofree char *text = format_boot_record(identity, phase);
    return write_text(run, BOOT_CHECKED_NAME, text, strlen(text), nullptr);
}

// Puts back the record as the step found it (`text`, or none), after a
// count that certainly was not made: a run again then makes it. Logs why
// the count is lost where it cannot.
void put_back_record(dir_handle *run, const char *text, const char *what) {
    int r = text ? write_text(run, BOOT_CHECKED_NAME, text, strlen(text), nullptr)
                 : remove_file(run, BOOT_CHECKED_NAME);
    if (r < 0)
        log_error("Failed to take back the record of this boot: %s is not counted", what);
}

// Adds one to the count `name`, which held `value`. On a failure that
// certainly left the old number, the record goes back to `record_text`.
int add_one(store *s, const char *name, int32_t value, const char *record_text, const char *what) {
    bool may_be_replaced = false;
    int r = _write_counter_file(&s->state, name, wrapping_add(value, 1), &may_be_replaced);
    if (r < 0 && !may_be_replaced)
        put_back_record(&s->run, record_text, what);
    return r;
}

int run_boot_step(store *s, const boot_identity &now, boot_step_result *result) {
    // Everything is read before anything is written: a marker, record or
    // count that is there but cannot be read stops the step (taken for
    // none, it would lose a count or make one again).
    int32_t ignored = 0;
    int r = read_for_update(&s->state, BOOT_MARKER_NAME, &ignored);
    if (r < 0)
        return r;
    bool armed = r > 0;
    char record_text[COUNTER_READ_MAX + 1];
    boot_record found = {false, {{0}, {0}}, boot_phase::checked};
    r = read_text_for_update(&s->run, BOOT_CHECKED_NAME, record_text);
    if (r < 0)
        return r;
    if (r > 0)
        parse_boot_record(record_text, &found);
    const char *found_text = found.present ? record_text : nullptr;
    boot_decision decision = decide_boot_step(found, now);
    bool count_unclean = decision.check_unclean && armed;

    const char *count_name = nullptr;
    const char *count_what = nullptr;
    if (decision.count == boot_kind::kernel_boot) {
        count_name = BOOT_COUNT_NAME;
        count_what = "the boot";
    } else if (decision.count == boot_kind::soft_reboot) {
        count_name = SOFT_REBOOT_COUNT_NAME;
        count_what = "the soft reboot";
    }
    int32_t count = 0;
    if (count_name) {
        r = read_for_update(&s->state, count_name, &count);
        if (r < 0)
            return r;
    }
    int32_t unclean = 0;
    if (count_unclean) {
        r = read_for_update(&s->state, UNCLEAN_SHUTDOWN_COUNT_NAME, &unclean);
        if (r < 0)
            return r;
    }

    // Who is counted, and how far: the record names the identity it stands
    // for, that of this run where it counts, else that of the run it takes
    // up.
    const boot_identity &identity = count_name ? now : found.identity;
    if (count_name) {
        // Where no unclean end is to be counted, the record says "checked"
        // at once: one write less, and nothing is in flight but this count.
        r = write_record(&s->run, identity, count_unclean ? boot_phase::counting : boot_phase::checked);
        if (r < 0)
            return r;
        r = add_one(s, count_name, count, found_text, count_what);
        if (r < 0)
            return r;
    }
    if (decision.check_unclean && (count_unclean || !count_name)) {
        g_autofree char *before = format_boot_record(identity, boot_phase::counting);
        r = write_record(&s->run, identity, boot_phase::checked);
        if (r < 0)
            return r;
        if (count_unclean) {
            r = add_one(s, UNCLEAN_SHUTDOWN_COUNT_NAME, unclean, before, "the unclean end of the boot before");
            if (r < 0)
                return r;
        }
    }

    // A marker that is still there stands for the running boot as well.
    // Written durably, or a power cut soon after the boot could go unseen.
    if (!armed) {
        r = write_text(&s->state, BOOT_MARKER_NAME, "", 0, nullptr);
        if (r < 0)
            return r;
    }
    if (result)
        *result = {decision.count, count_unclean};
    return 0;
}

}  // namespace

// Each step's second line, after the line of the step that failed, says
// what did not happen. Kept on purpose: two lines for one failure
// (src/QUIRKS.md).

int increment_counter_file(const store_location &where, const char *name, const char *what) {
    g_autofree char *failed = g_strdup_printf("Failed to update %s", what);
    return run_step(where, failed, [&](store *s) { return increment(s, name); });
}

int update_usage_time(const store_location &where, int32_t *out_total) {
    return run_step(where, "Failed to update the total usage time",
                    [&](store *s) { return fold_in_usage_time(s, out_total); });
}

int _update_usage_time(int32_t *out_total) {
    return update_usage_time(STORE_LOCATION, out_total);
}

int check_unclean_shutdown(const store_location &where, bool *counted) {
    return run_step(where, "Failed to check for an unclean shutdown",
                    [&](store *s) { return count_unclean_shutdown(s, counted); });
}

int count_boot(const store_location &where, const boot_identity &now, boot_step_result *result) {
    return run_step(where, "Failed to count the boot", [&](store *s) { return run_boot_step(s, now, result); });
}

int record_orderly_shutdown(const store_location &where) {
    return run_step(where, "Failed to record the orderly shutdown", [&](store *s) { return remove_marker(s); });
}

}  // namespace usage_statistics
