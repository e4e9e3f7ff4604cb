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

inline constexpr char BOOT_COUNT_PATH[] = USAGE_STATISTICS_STATE_DIR "/boot-count";
inline constexpr char REBOOT_COUNT_PATH[] = USAGE_STATISTICS_STATE_DIR "/reboot-count";
inline constexpr char USAGE_TOTAL_PATH[] = USAGE_STATISTICS_STATE_DIR "/uptime";
// Boots that followed a boot which did not end in order.
inline constexpr char UNCLEAN_SHUTDOWN_COUNT_PATH[] = USAGE_STATISTICS_STATE_DIR "/unclean-shutdown-count";
// Soft reboots: the service manager's userspace started again on the same
// kernel (no boot, no reboot).
inline constexpr char SOFT_REBOOT_COUNT_PATH[] = USAGE_STATISTICS_STATE_DIR "/soft-reboot-count";
inline constexpr char SNAPSHOT_PATH[] = USAGE_STATISTICS_RUN_DIR "/uptime-snapshot";
// There while a boot runs that the boot step armed; an orderly shutdown
// removes it. Found by the next boot, it says that this one did not end in
// order.
inline constexpr char BOOT_MARKER_PATH[] = USAGE_STATISTICS_STATE_DIR "/boot-in-progress";
// Made by the boot step in the run directory, which every kernel boot
// starts without (a soft reboot keeps it): the record of who was counted
// and how far the step went (boot-step.h). check-unclean-shutdown makes it
// empty: the running boot has been checked.
inline constexpr char BOOT_CHECKED_PATH[] = USAGE_STATISTICS_RUN_DIR "/boot-checked";

// The store's lock, beside the counters; see lock_store_in() for why.
inline constexpr char LOCK_FILE_NAME[] = ".lock";

// How much of a counter file is read; see read_counter_text() for why.
inline constexpr size_t COUNTER_READ_MAX = 4096;

// Deliberately -5 (-EIO) for every failure, whatever its cause: the one
// failure result of the interface's store routines.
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

// Deliberately the interface's own underscore names (_read_counter_file,
// _write_counter_file, _update_usage_time): inside a namespace they are not
// reserved.

// Overwrites *value only when the file could be read: a regular file, of
// which the first COUNTER_READ_MAX bytes count. Logs nothing. For property
// reads, which report what cannot be read as 0.
void _read_counter_file(const char *path, int32_t *value);

// The count that an update of the file goes on from: the file's number, read
// as _read_counter_file() reads it, or 0 when there is no file. False, with
// *error set in GLib's file-error domain and *value untouched, when something
// is there that cannot be read (an I/O error, a file this process may not
// open, no regular file): an update must not overwrite a count it cannot see.
bool read_stored_counter(const char *path, int32_t *value, GError **error);

// Stores `value` as decimal text, making the directory and its missing
// parents (mode 0755) when they are not there, as every write of an update
// does; on its own it takes no lock. 0, or STORE_FAILED after one logged
// message.
int _write_counter_file(const char *path, int32_t value);

// One read-increment-write of a counter file, serialised against every other
// update of the store (a bounded wait: a lock held too long is a failure).
// A counter that cannot be read is left as it is. 0, or STORE_FAILED after a
// logged message.
int increment_counter_file(const char *path);

// Folds the uptime since the last snapshot into the usage total, under the
// store's lock: the new snapshot first, then the total, so that no interval
// is ever counted twice. When the total cannot be written and certainly still
// holds the old count, the earlier snapshot is put back, so that the next
// update counts the interval. A total or snapshot that cannot be read fails
// the update before anything is written. On success *out_total (if given)
// receives the new total; 0 or STORE_FAILED after a logged message.
int _update_usage_time(int32_t *out_total);
// The same on files of the caller's choosing, so that a test can reach the
// step without the fixed paths.
int update_usage_time_at(const char *total_path, const char *snapshot_path, int32_t *out_total);

// The boot step of the unclean-shutdown count, under the store's lock: a boot
// that finds the marker at `marker_path` still there (its previous boot was
// armed and did not end in order) adds one to the count at `count_path`, and
// then the running boot is armed, where the marker is not there already.
// Once a boot: the flag at `checked_path`, in a directory that every boot
// starts without, says that the check was made, and a run that finds it
// counts nothing. A marker, flag or count that is there but cannot be read
// fails the step before anything is written. On success *counted (if given)
// tells whether this run added one; 0, or STORE_FAILED after a logged
// message.
int check_unclean_shutdown_at(const char *count_path, const char *marker_path, const char *checked_path,
                              bool *counted);
// The same on the fixed paths.
int check_unclean_shutdown(bool *counted);

// The files of the boot step.
struct boot_step_paths {
    const char *boot_count;
    const char *soft_reboot_count;
    const char *unclean_count;
    const char *marker;
    const char *record;
};

// What a boot step did.
struct boot_step_result {
    boot_kind counted;     // the count it made, if any
    bool unclean_counted;  // whether it counted an unclean end
};

// The boot step, in one run under the store's lock: counts a kernel boot or
// a soft reboot once (decide_boot_step() on the record at paths.record and
// `now`), counts the boot before as unclean where its marker is still there
// (once a boot: the marker is looked at only at a kernel boot or a soft
// reboot, and a soft reboot's orderly end has disarmed it), then arms the
// running boot. The record goes before each count, so that a step cut off
// anywhere loses at most the count in flight and never makes one twice; a
// count whose write certainly failed gets its record back, so that a run
// again once the partition mends makes it. A file that is there but cannot
// be read fails the step before anything is written. On success *result
// (if given) says what was counted; 0, or STORE_FAILED after a logged
// message.
int count_boot_at(const boot_step_paths &paths, const boot_identity &now, boot_step_result *result);
// The same on the fixed paths.
int count_boot(const boot_identity &now, boot_step_result *result);

// The shutdown step: disarms the running boot, under the store's lock, by
// removing the marker at `marker_path` durably (none there is no failure),
// where the record at `record_path` says that the running boot was checked:
// a boot whose step never looked at the marker leaves it to the next boot,
// which counts the unclean end of the boot that made it. 0, or STORE_FAILED
// after a logged message.
int record_orderly_shutdown_at(const char *marker_path, const char *record_path);
// The same on the fixed path.
int record_orderly_shutdown();

}  // namespace usage_statistics
