// What the boot's step counts: a kernel boot, a soft reboot (the service
// manager's userspace started again on the same kernel), or nothing (a
// restart of the boot unit, a second run). Decided from who runs now, the
// kernel's boot ID and the service manager's generation, against the record
// that the step left in the run directory, which outlives a soft reboot but
// not a kernel boot. Pure functions: nothing here reads a file.
#pragma once

#include <cstddef>

namespace usage_statistics {

// Room for either identity and its NUL; what is longer is none we know.
inline constexpr size_t BOOT_IDENTITY_MAX = 48;

// Who runs now. An empty string is a part that could not be read.
struct boot_identity {
    // The kernel's boot ID, as /proc/sys/kernel/random/boot_id gives it:
    // new at every kernel boot (a kexec included), kept by a soft reboot.
    char boot_id[BOOT_IDENTITY_MAX];
    // The service manager's generation: its soft-reboot count ("s" and the
    // number) or, where it keeps none, the time its userspace started ("u"
    // and microseconds). Kept by a restart of a unit, changed by a soft
    // reboot.
    char manager[BOOT_IDENTITY_MAX];
};

// How far the step went for the identity that its record names. Written
// before each stage, so that a run that is cut off is taken up after the
// stage it was in: a count in flight may be lost, but never made twice.
enum class boot_phase {
    // The boot's (or the soft reboot's) count is made, or was in flight;
    // the marker of the boot before has not been looked at.
    counting,
    // The marker has been looked at: its unclean end is counted, or was in
    // flight. An orderly end may disarm the boot from here on.
    checked,
};

struct boot_record {
    bool present;
    boot_identity identity;
    boot_phase phase;
};

enum class boot_kind {
    none,         // the same userspace as the record's: nothing to count
    kernel_boot,  // the boot count
    soft_reboot,  // the soft-reboot count
};

struct boot_decision {
    boot_kind count;
    // Whether the marker left by the boot before is to be looked at (and
    // counted as an unclean end if it is there).
    bool check_unclean;
};

// The step's decision from the record it found and who runs now.
boot_decision decide_boot_step(const boot_record &found, const boot_identity &now);

// The record's text: the boot ID, the manager's generation ("-" for a part
// not read) and the phase, one line. Empty text, the flag that earlier
// versions made, and any text that is not a record, stand for a record of
// unknown identity whose boot was checked: its boot was counted, and no
// count is made again in it.
void parse_boot_record(const char *text, boot_record *ret);
// A new string (g_free()).
char *format_boot_record(const boot_identity &identity, boot_phase phase);

}  // namespace usage_statistics
