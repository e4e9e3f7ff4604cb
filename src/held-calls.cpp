#include "held-calls.h"

#include <ctime>

#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <glib.h>
#include <systemd/sd-event.h>

#include "access-checks.h"
#include "reply-to.h"

namespace usage_statistics {
namespace {

// The held refusals of one caller, oldest first.
struct held_caller {
    char *sender;
    GArray *serials;  // guint32
};

struct held_refusals {
    GHashTable *callers = nullptr;  // sender -> held_caller, owning both
    GQueue turns = G_QUEUE_INIT;    // the callers with calls held, whose turn is next first
    unsigned count = 0;
    sd_event_source *timer = nullptr;
} held;

void free_held_caller(gpointer data) {
    auto *caller = static_cast<held_caller *>(data);
    g_array_unref(caller->serials);
    g_free(caller->sender);
    g_free(caller);
}

int on_tick(sd_event_source *, uint64_t, void *);

// sd-event's default would let a tick slip by a quarter of a second.
constexpr uint64_t TICK_ACCURACY_USEC = 1000;

// Sets the timer off for the next tick, unless it is set already.
int arm_timer(sd_bus *bus) {
    if (!held.timer)
        // A new timer fires once.
        return sd_event_add_time_relative(sd_bus_get_event(bus), &held.timer, CLOCK_MONOTONIC, HELD_TICK_USEC,
                                          TICK_ACCURACY_USEC, on_tick, bus);
    int enabled = SD_EVENT_OFF;
    int r = sd_event_source_get_enabled(held.timer, &enabled);
    if (r < 0)
        return r;
    if (enabled != SD_EVENT_OFF)
        return 0;
    r = sd_event_source_set_time_relative(held.timer, HELD_TICK_USEC);
    if (r < 0)
        return r;
    return sd_event_source_set_enabled(held.timer, SD_EVENT_ONESHOT);
}

// Whether the bus has read everything the service sent it.
bool output_taken(sd_bus *bus) {
    uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(bus, &queued) >= 0 && queued > 0)
        return false;
    int unread = 0;
    int fd = sd_bus_get_fd(bus);
    return fd < 0 || ioctl(fd, SIOCOUTQ, &unread) < 0 || unread == 0;
}

int on_tick(sd_event_source *, uint64_t, void *userdata) {
    auto *bus = static_cast<sd_bus *>(userdata);
    unsigned pending = held.count + calls_awaiting_verdicts();
    unsigned pace = pending <= HELD_AT_FULL_PACE
                        ? HELD_ANSWERED_PER_TICK
                        : HELD_ANSWERED_PER_TICK * HELD_AT_FULL_PACE / pending;
    // While the bus has not read what went before, a refusal would wait
    // in the socket, and root's replies behind it.
    if (output_taken(bus))
        answer_held_refusals(bus, pace > 0 ? pace : 1);
    if (held.count == 0)
        return 0;
    return arm_timer(bus);
}

}  // namespace

bool hold_refusal(sd_bus *bus, const char *sender, uint32_t serial) {
    if (held.count >= HELD_MAX)
        return false;
    if (!held.callers)
        held.callers = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, free_held_caller);
    auto *caller = static_cast<held_caller *>(g_hash_table_lookup(held.callers, sender));
    if (caller && caller->serials->len >= HELD_PER_CALLER_MAX)
        return false;
    if (arm_timer(bus) < 0)
        return false;
    if (!caller) {
        caller = g_new0(held_caller, 1);
        caller->sender = g_strdup(sender);
        caller->serials = g_array_new(FALSE, FALSE, sizeof(guint32));
        g_hash_table_insert(held.callers, caller->sender, caller);
        g_queue_push_tail(&held.turns, caller);
    }
    g_array_append_val(caller->serials, serial);
    held.count++;
    return true;
}

unsigned held_refusals() {
    return held.count;
}

void answer_held_refusals(sd_bus *bus, unsigned count) {
    while (count-- > 0 && !g_queue_is_empty(&held.turns)) {
        auto *caller = static_cast<held_caller *>(g_queue_pop_head(&held.turns));
        guint32 serial = g_array_index(caller->serials, guint32, 0);
        g_array_remove_index(caller->serials, 0);
        held.count--;
        // A caller that has gone since is no failure of ours.
        (void) reply_error_to(bus, caller->sender, serial, SD_BUS_ERROR_ACCESS_DENIED, "Operation not allowed");
        if (caller->serials->len > 0)
            g_queue_push_tail(&held.turns, caller);
        else
            g_hash_table_remove(held.callers, caller->sender);
    }
}

void forget_held_refusals() {
    g_queue_clear(&held.turns);
    g_clear_pointer(&held.callers, g_hash_table_destroy);
    held.count = 0;
    held.timer = sd_event_source_unref(held.timer);
}

}  // namespace usage_statistics
