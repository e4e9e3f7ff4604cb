// The statistics store: the counter files with their paths and format, the
// store's lock, the usage-time step, and the boot and shutdown steps of the
// unclean-shutdown count. Nothing here keeps state between calls; every file
// is replaced through atomic-file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <glib.h>

#include "boot-step.h"
#include "paths.h"

namespace usage_statistics {

// The store's files: each a name in one of its two directories, the state
// directory on the persistent partition or the run directory, which every
// kernel boot starts without. The paths of the counters in the fixed state
// directory are for those who read without the store's lock (properties,
// `--mode show`).
inline constexpr char BOOT_COUNT_NAME[] = "boot-count";
inline constexpr char REBOOT_COUNT_NAME[] = "reboot-count";
inline constexpr char USAGE_TOTAL_NAME[] = "uptime";
// Boots that followed a boot which did not end in order.
inline constexpr char UNCLEAN_SHUTDOWN_COUNT_NAME[] = "unclean-shutdown-count";
// Soft reboots: the service manager's userspace started again on the same
// kernel (no boot, no reboot).
inline constexpr char SOFT_REBOOT_COUNT_NAME[] = "soft-reboot-count";
// In the run directory.
inline constexpr char SNAPSHOT_NAME[] = "uptime-snapshot";
// There while a boot runs that the boot step armed; an orderly shutdown
// removes it. Found by the next boot, it says that this one did not end in
// order.
inline constexpr char BOOT_MARKER_NAME[] = "boot-in-progress";
// Made by the boot step in the run directory, which every kernel boot
// starts without (a soft reboot keeps it): the record of who was counted
// and how far the step went (boot-step.h). check-unclean-shutdown makes it
// empty: the running boot has been checked.
inline constexpr char BOOT_CHECKED_NAME[] = "boot-checked";

// A name of the fixed state directory as a path, built at compile time.
template <size_t N>
struct state_path {
    char text[sizeof USAGE_STATISTICS_STATE_DIR + N] = {};
    constexpr explicit state_path(const char (&name)[N]) {
        size_t i = 0;
        for (char c : USAGE_STATISTICS_STATE_DIR)
            if (c)
                text[i++] = c;
        text[i++] = '/';
        for (char c : name)
            text[i++] = c;
    }
};
inline constexpr state_path BOOT_COUNT_FILE{BOOT_COUNT_NAME};
inline constexpr state_path REBOOT_COUNT_FILE{REBOOT_COUNT_NAME};
inline constexpr state_path USAGE_TOTAL_FILE{USAGE_TOTAL_NAME};
inline constexpr state_path UNCLEAN_SHUTDOWN_COUNT_FILE{UNCLEAN_SHUTDOWN_COUNT_NAME};
inline constexpr state_path SOFT_REBOOT_COUNT_FILE{SOFT_REBOOT_COUNT_NAME};
inline constexpr const char *BOOT_COUNT_PATH = BOOT_COUNT_FILE.text;
inline constexpr const char *REBOOT_COUNT_PATH = REBOOT_COUNT_FILE.text;
inline constexpr const char *USAGE_TOTAL_PATH = USAGE_TOTAL_FILE.text;
inline constexpr const char *UNCLEAN_SHUTDOWN_COUNT_PATH = UNCLEAN_SHUTDOWN_COUNT_FILE.text;
inline constexpr const char *SOFT_REBOOT_COUNT_PATH = SOFT_REBOOT_COUNT_FILE.text;

// Where a store lives: its two directories, by path. The program's is
// STORE_LOCATION; a test's, directories of its own.
struct store_location {
    const char *state_dir;
    const char *run_dir;
};
inline constexpr store_location STORE_LOCATION = {USAGE_STATISTICS_STATE_DIR, USAGE_STATISTICS_RUN_DIR};

// The store's lock, beside the counters; see lock_store() for why.
inline constexpr char LOCK_FILE_NAME[] = ".lock";

// How much of a counter file is read; see read_counter_text() for why.
inline constexpr size_t COUNTER_READ_MAX = 4096;

// The public steps' one failure result, -5 (-EIO), whatever the cause. Kept
// on purpose (src/QUIRKS.md, store failure). Inside the store a failure is
// -errno; the public steps below give this instead.
inline constexpr int STORE_FAILED = -5;

// Two's-complement 32-bit arithmetic, as on the device, without signed overflow.
constexpr int32_t wrapping_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t wrapping_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// The usage total after an update that found `stored` and the snapshot
// `snapshot`, at the uptime `uptime`; wraps at 32 bits.
constexpr int32_t usage_total_after(int32_t stored, int32_t snapshot, int32_t uptime) {
    return wrapping_add(stored, wrapping_sub(uptime, snapshot));
}

// Asked now and then while an update waits for the store's lock (which
// another updater may hold for seconds): a reason to give the wait up at
// once, which the update's failure then names, or null to go on waiting.
using lock_wait_check = const char *(*)();
// Sets what updates ask while they wait, or with null nothing. The bus
// service gives a check of its own, so that a stop it is asked for is not
// held up by the wait.
void counter_store_set_lock_wait_check(lock_wait_check check);

// strtol(text, NULL, 10) in the C locale with a 32-bit long: leading blanks,
// an optional sign, the longest run of digits, clamped to the int32 range;
// no digits read as 0. `text` ends at its first NUL.
int32_t parse_counter(const char *text);

// How read_counter_at() reads.
enum read_flags : unsigned {
    // No file (or no directory) is a count of 0 (result 0), as an update
    // goes on from; without it, -ENOENT and *value untouched.
    READ_MISSING_IS_ZERO = 1u << 0,
    // Nothing logged; without it, a failure is logged as "Could not read:"
    // and the record's text.
    READ_QUIET = 1u << 1,
};

// The one reader of counter files: `name` in the directory `dir_fd`
// (AT_FDCWD: `name` is a path, `dir` null), named `dir`/`name` in messages.
// A regular file, of which the first COUNTER_READ_MAX bytes count: 1 with
// *value set. No file: see READ_MISSING_IS_ZERO. Something that is there but
// cannot be read (an I/O error, a file this process may not open, no
// regular file): -errno with *value untouched and *error (if given) set in
// GLib's file-error domain, for an update must not overwrite a count it
// cannot see.
int read_counter_at(int dir_fd, const char *dir, const char *name, unsigned flags, int32_t *value, GError **error);

// Kept on purpose: the interface's underscore names (_read_counter_file,
// _update_usage_time; src/QUIRKS.md).

// The property read: overwrites *value only when the file at `path` could
// be read, and logs nothing; for property reads, which report what cannot be
// read as 0.
void _read_counter_file(const char *path, int32_t *value);

// Every step below runs once on the store at `where`: its two directories
// opened once (the state directory made where it is not there), the store's
// lock taken (a bounded wait: a lock held too long is a failure), and the
// step run on names relative to the directories, each write making its
// directory where it is missing. 0, or STORE_FAILED after the step's logged
// message and a line that says what did not happen.

// One read-increment-write of the counter `name` of the state directory. A
// counter that cannot be read is left as it is. A failure ends with "Failed
// to update <what>".
int increment_counter_file(const store_location &where, const char *name, const char *what);

// Folds the uptime since the last snapshot into the usage total: the new
// snapshot first, then the total, so that no interval is ever counted twice.
// When the total cannot be written and certainly still holds the old count,
// the earlier snapshot is put back, so that the next update counts the
// interval. A total or snapshot that cannot be read fails the update before
// anything is written. On success *out_total (if given) receives the new
// total.
int update_usage_time(const store_location &where, int32_t *out_total);
// The same on the fixed store.
int _update_usage_time(int32_t *out_total);

// The boot step of the unclean-shutdown count: a boot that finds the marker
// still there (its previous boot was armed and did not end in order) adds
// one to the count, and then the running boot is armed, where the marker is
// not there already. Once a boot: the flag in the run directory says that
// the check was made, and a run that finds it counts nothing. A marker, flag
// or count that is there but cannot be read fails the step before anything
// is written. On success *counted (if given) tells whether this run added
// one.
int check_unclean_shutdown(const store_location &where, bool *counted);

// What a boot step did.
struct boot_step_result {
    boot_kind counted;     // the count it made, if any
    bool unclean_counted;  // whether it counted an unclean end
};

// The boot step, in one run: counts a kernel boot or a soft reboot once
// (decide_boot_step() on the record and `now`), counts the boot before as
// unclean where its marker is still there (once a boot: the marker is looked
// at only at a kernel boot or a soft reboot, and a soft reboot's orderly end
// has disarmed it), then arms the running boot. The record goes before each
// count, so that a step cut off anywhere loses at most the count in flight
// and never makes one twice; a count whose write certainly failed gets its
// record back, so that a run again once the partition mends makes it. A
// file that is there but cannot be read fails the step before anything is
// written. On success *result (if given) says what was counted.
int count_boot(const store_location &where, const boot_identity &now, boot_step_result *result);

// The shutdown step: disarms the running boot by removing the marker durably
// (none there is no failure), where the record says that the running boot
// was checked: a boot whose step never looked at the marker leaves it to the
// next boot, which counts the unclean end of the boot that made it.
int record_orderly_shutdown(const store_location &where);

}  // namespace usage_statistics
