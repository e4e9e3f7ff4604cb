#include "statistics.h"

#include <cstdint>

#include <glib.h>

#include "counter-store.h"
#include "log-limit.h"
#include "log.h"
#include "partition.h"
#include "reply-to.h"
#include "service.h"

namespace usage_statistics {
namespace {

constexpr char NOT_MOUNTED_ERROR[] = "com.norvane.UsageStatistics1.Error.NotMounted";

// Where the persistent partition is not mounted, a read or an update is
// answered with an error at once: a count read there would be a 0 that a
// fleet's monitoring takes for a reset, and an update would count onto the
// root filesystem.
int refuse_unless_mounted(sd_bus_error *ret_error) {
    g_autofree char *why = nullptr;
    int r = check_partition(&why);
    if (r > 0)
        return 0;
    return sd_bus_error_set(ret_error, r == 0 ? NOT_MOUNTED_ERROR : SD_BUS_ERROR_FAILED, why);
}

// What each property's getter answers: the count in the file at `path`.
int append_counter(sd_bus *bus, sd_bus_message *reply, const char *path, sd_bus_error *ret_error) {
    us_assert(bus);
    us_assert(reply);
    int r = refuse_unless_mounted(ret_error);
    if (r < 0)
        return r;
    int32_t value = 0;
    _read_counter_file(path, &value);
    return sd_bus_message_append(reply, "i", value);
}

// Kept on purpose: the interface's underscore names (src/QUIRKS.md).
int _property_get_reboot_count(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                               void *, sd_bus_error *ret_error) {
    return append_counter(bus, reply, REBOOT_COUNT_PATH, ret_error);
}

int _property_get_boot_count(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                             void *, sd_bus_error *ret_error) {
    return append_counter(bus, reply, BOOT_COUNT_PATH, ret_error);
}

int _property_get_uptime(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply, void *,
                             sd_bus_error *ret_error) {
    return append_counter(bus, reply, USAGE_TOTAL_PATH, ret_error);
}

int _property_get_unclean_shutdown_count(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                                         void *, sd_bus_error *ret_error) {
    return append_counter(bus, reply, UNCLEAN_SHUTDOWN_COUNT_PATH, ret_error);
}

int _property_get_soft_reboot_count(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                                    void *, sd_bus_error *ret_error) {
    return append_counter(bus, reply, SOFT_REBOOT_COUNT_PATH, ret_error);
}

// Performs the update of the usage time that a grant allows; its lines are
// logged within `failed_updates`, and muted beyond it. 0 or STORE_FAILED.
int update_usage_time_for_caller(log_limit *failed_updates, int32_t *total) {
    gint64 now = g_get_monotonic_time();
    bool loud = log_limit_open(failed_updates, now);
    int r;
    if (loud) {
        r = _update_usage_time(total);
    } else {
        log_muted quiet;
        r = _update_usage_time(total);
    }
    if (r < 0 && loud)
        (void) log_limit_pass(failed_updates, now);
    else if (r < 0)
        log_limit_drop(failed_updates, now);
    return r;
}

int _method_update_uptime(sd_bus_message *message, void *userdata, sd_bus_error *ret_error) {
    us_assert(message);
    auto *s = static_cast<service *>(userdata);
    // Before the access check: there is nothing to update, whoever asks.
    int unmounted = refuse_unless_mounted(ret_error);
    if (unmounted < 0)
        return unmounted;
    // The door answers now, or later: after a grant, statistics_granted().
    return guard_call(s->door, message, ret_error);
}

}  // namespace

void statistics_granted(void *userdata, const caller *c) {
    auto *s = static_cast<service *>(userdata);
    // One update answers every call that waited for this grant: those that
    // expect no reply asked for it too.
    int32_t total = 0;
    if (update_usage_time_for_caller(&s->failed_updates, &total) < 0) {
        reply_error_to_caller(s->bus, c, SD_BUS_ERROR_FAILED, "Failed to update and read the uptime");
        return;
    }
    reply_int32_to_caller(s->bus, c, total);
}

// Kept on purpose: UsageTime CONST, though the method changes it (src/QUIRKS.md).
const sd_bus_vtable usage_statistics_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("UpdateUsageTime", "", "i", _method_update_uptime, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RebootCount", "i", _property_get_reboot_count, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("BootCount", "i", _property_get_boot_count, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("UsageTime", "i", _property_get_uptime, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    // Not CONST: it changes, at a boot that follows an unclean end, and no
    // change signal is sent for it (its introspection says so: "false").
    SD_BUS_PROPERTY("UncleanShutdownCount", "i", _property_get_unclean_shutdown_count, 0, 0),
    // The same: it changes at a soft reboot, unsignalled.
    SD_BUS_PROPERTY("SoftRebootCount", "i", _property_get_soft_reboot_count, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace usage_statistics
