#include "boot-step.h"

#include <cstring>
#include <glib.h>

namespace usage_statistics {

namespace {

constexpr char UNKNOWN[] = "-";
constexpr char PHASE_COUNTING[] = "counting";
constexpr char PHASE_CHECKED[] = "checked";

// Whether two parts are both known and differ. A part not read (either
// side) cannot tell two runs apart, and is taken for the same: a count
// missed is the lesser fault, a count made twice the greater. So are two
// generations of different kinds (the manager gained its soft-reboot count
// by an upgrade, and a re-execution is no soft reboot).
bool known_and_different(const char *a, const char *b, bool same_kind_only) {
    if (!*a || !*b)
        return false;
    if (same_kind_only && a[0] != b[0])
        return false;
    return strcmp(a, b) != 0;
}

bool copy_part(char (&dst)[BOOT_IDENTITY_MAX], const char *src) {
    if (strcmp(src, UNKNOWN) == 0) {
        dst[0] = '\0';
        return true;
    }
    size_t n = strlen(src);
    if (n == 0 || n >= BOOT_IDENTITY_MAX)
        return false;
    memcpy(dst, src, n + 1);
    return true;
}

}  // namespace

boot_decision decide_boot_step(const boot_record &found, const boot_identity &now) {
    // The run directory is new at every kernel boot: nothing has counted
    // in this one.
    if (!found.present)
        return {boot_kind::kernel_boot, true};
    // A run directory that outlived its kernel (a device whose /run is no
    // tmpfs, say): the boot ID still tells.
    if (known_and_different(found.identity.boot_id, now.boot_id, false))
        return {boot_kind::kernel_boot, true};
    if (known_and_different(found.identity.manager, now.manager, true))
        return {boot_kind::soft_reboot, true};
    // The same userspace (a restart of the unit, a second run): only what
    // the record's run left undone.
    return {boot_kind::none, found.phase == boot_phase::counting};
}

void parse_boot_record(const char *text, boot_record *ret) {
    boot_record r = {true, {{0}, {0}}, boot_phase::checked};
    g_auto(GStrv) parts = g_strsplit_set(text, " \n", -1);
    // "ID MANAGER PHASE" and the line's end.
    if (g_strv_length(parts) == 4 && !*parts[3] && copy_part(r.identity.boot_id, parts[0]) &&
        copy_part(r.identity.manager, parts[1])) {
        if (strcmp(parts[2], PHASE_COUNTING) == 0) {
            r.phase = boot_phase::counting;
            *ret = r;
            return;
        }
        if (strcmp(parts[2], PHASE_CHECKED) == 0) {
            *ret = r;
            return;
        }
    }
    *ret = {true, {{0}, {0}}, boot_phase::checked};
}

char *format_boot_record(const boot_identity &identity, boot_phase phase) {
    return g_strdup_printf("%s %s %s\n", *identity.boot_id ? identity.boot_id : UNKNOWN,
                           *identity.manager ? identity.manager : UNKNOWN,
                           phase == boot_phase::counting ? PHASE_COUNTING : PHASE_CHECKED);
}

}  // namespace usage_statistics
