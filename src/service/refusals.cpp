#include "refusals.h"

#include <cstdint>
#include <ctime>

#include <sys/ioctl.h>
#include <linux/sockios.h>

#include <systemd/sd-event.h>

#include "log-limit.h"
#include "log.h"
#include "name-ring.h"
#include "reply-to.h"

namespace usage_statistics {

struct refusals {
    sd_bus *bus;
    refusals_calls_waiting_elsewhere waiting_elsewhere;
    void *userdata;

    // The remembered senders.
    name_ring *senders;

    // Their log lines.
    log_limit lines;

    // The refusals held to be answered last, each caller's as a caller
    // (with no silent calls: those are never held).
    GHashTable *held_callers;  // sender -> caller, owning both
    GQueue turns;              // the callers with calls held, whose turn is next first
    unsigned held;             // the calls held, of all callers
    uint64_t shares;           // of the next answer, in ANSWER_SHARES
    sd_event_source *timer;    // the next tick, while calls are held
};

namespace {

// Counts a refusal at `now`: true when its line is to be logged, which only
// a caller's first refusal may have.
bool note_refusal(refusals *refused, gint64 now, bool first_of_caller) {
    if (first_of_caller)
        return log_limit_pass(&refused->lines, now);
    log_limit_drop(&refused->lines, now);
    return false;
}

// ----- Refusals answered last -----

// Calls held at most in all: as many as the bus lets all its connections
// (2048 by default) have pending. About 5 bytes each.
constexpr unsigned HELD_MAX = 2048 * HELD_PER_CALLER_MAX;
// How many are answered, and how often: 10 every 20 ms, while the service
// keeps no more than HELD_AT_FULL_PACE calls pending at the bus, those held
// and those that wait for their check. Each answer lets the caller send
// another call, and the bus walks all pending calls for each call and each
// reply: so the more are pending, the fewer are answered, down to a
// fraction of one a tick, so that the bus's work stays what it is at full
// pace with HELD_AT_FULL_PACE pending (measured with two users' 65,536
// parked calls: dbus-daemon at 5 % of a core, where one answer a tick at
// the least kept it at 50 to 60 %; bench/ section 4). And
// none are answered while the bus has not yet read all that the service
// sent: it reads a connection a few kilobytes at a time, and when a flood
// keeps it busy, root's replies would wait behind the refusals.
constexpr unsigned HELD_ANSWERED_PER_TICK = 10;
constexpr unsigned HELD_AT_FULL_PACE = 512;
// The pace is kept in fractions of an answer: a tick below one answer's
// worth adds its share, and the answer goes when the shares make one.
constexpr uint64_t ANSWER_SHARES = 1024;
constexpr uint64_t HELD_TICK_USEC = 20000;
// sd-event's default would let a tick slip by a quarter of a second.
constexpr uint64_t TICK_ACCURACY_USEC = 1000;

void free_held(gpointer data) {
    caller_free(static_cast<caller *>(data));
}

int on_tick(sd_event_source *, uint64_t, void *);

// Sets the timer off for the next tick, unless it is set already.
int arm_timer(refusals *refused) {
    if (!refused->timer)
        // A new timer fires once.
        return sd_event_add_time_relative(sd_bus_get_event(refused->bus), &refused->timer, CLOCK_MONOTONIC,
                                          HELD_TICK_USEC, TICK_ACCURACY_USEC, on_tick, refused);
    int enabled = SD_EVENT_OFF;
    int r = sd_event_source_get_enabled(refused->timer, &enabled);
    if (r < 0)
        return r;
    if (enabled != SD_EVENT_OFF)
        return 0;
    r = sd_event_source_set_time_relative(refused->timer, HELD_TICK_USEC);
    if (r < 0)
        return r;
    return sd_event_source_set_enabled(refused->timer, SD_EVENT_ONESHOT);
}

// Holds the refusal of the call `serial` of `sender`, to be answered on the
// connection's event loop; false when it must be answered now (no room, or
// no timer to answer it by).
bool hold(refusals *refused, const char *sender, uint32_t serial) {
    if (refused->held >= HELD_MAX)
        return false;
    auto *c = static_cast<caller *>(g_hash_table_lookup(refused->held_callers, sender));
    if (c && c->serials->len >= HELD_PER_CALLER_MAX)
        return false;
    if (arm_timer(refused) < 0)
        return false;
    if (!c) {
        c = caller_new(sender);
        g_hash_table_insert(refused->held_callers, c->sender, c);
        g_queue_push_tail(&refused->turns, c);
    }
    caller_add_serial(c, serial);
    refused->held++;
    return true;
}

// Answers up to `count` of the refusals held, a caller's oldest first, the
// callers in turn.
void answer_held(refusals *refused, unsigned count) {
    while (count-- > 0 && !g_queue_is_empty(&refused->turns)) {
        auto *c = static_cast<caller *>(g_queue_pop_head(&refused->turns));
        uint32_t serial = caller_serial(c, 0);
        g_array_remove_index(c->serials, 0);
        refused->held--;
        // A caller that has gone since is no failure of ours.
        (void) reply_error_to(refused->bus, c->sender, serial, SD_BUS_ERROR_ACCESS_DENIED, NOT_ALLOWED_MESSAGE);
        if (c->serials->len > 0)
            g_queue_push_tail(&refused->turns, c);
        else
            g_hash_table_remove(refused->held_callers, c->sender);
    }
}

// Forgets the refusals still held, and the timer.
void forget_held(refusals *refused) {
    g_queue_clear(&refused->turns);
    g_hash_table_remove_all(refused->held_callers);
    refused->held = 0;
    refused->timer = sd_event_source_unref(refused->timer);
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
    auto *refused = static_cast<refusals *>(userdata);
    uint64_t pending = refused->held + refused->waiting_elsewhere(refused->userdata);
    constexpr uint64_t full_pace = HELD_ANSWERED_PER_TICK * ANSWER_SHARES;
    // While the bus has not read what went before, a refusal would wait
    // in the socket, and root's replies behind it: the tick passes, and
    // saves up nothing.
    if (output_taken(refused->bus)) {
        refused->shares += pending <= HELD_AT_FULL_PACE ? full_pace : full_pace * HELD_AT_FULL_PACE / pending;
        answer_held(refused, static_cast<unsigned>(refused->shares / ANSWER_SHARES));
        refused->shares %= ANSWER_SHARES;
    }
    if (refused->held == 0)
        return 0;
    return arm_timer(refused);
}

}  // namespace

refusals *refusals_new(sd_bus *bus, refusals_calls_waiting_elsewhere waiting_elsewhere, void *userdata) {
    auto *refused = g_new0(refusals, 1);
    refused->bus = bus;
    refused->waiting_elsewhere = waiting_elsewhere;
    refused->userdata = userdata;
    refused->senders = name_ring_new(REFUSED_SENDERS_MAX);
    refused->lines = {"Refused calls"};
    refused->held_callers = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, free_held);
    g_queue_init(&refused->turns);
    return refused;
}

refusals *refusals_free(refusals *refused) {
    if (!refused)
        return nullptr;
    forget_held(refused);
    g_hash_table_destroy(refused->held_callers);
    name_ring_free(refused->senders);
    g_free(refused);
    return nullptr;
}

bool refusals_knows(const refusals *refused, const char *sender) {
    return name_ring_get(refused->senders, sender) > 0;
}

int refusals_refuse_call(refusals *refused, sd_bus_message *call, gint64 now, sd_bus_error *ret_error) {
    (void) note_refusal(refused, now, false);
    // A call that expects no reply needs no answer, and is not held.
    if (sd_bus_message_get_expect_reply(call) <= 0)
        return 1;
    uint64_t serial = 0;
    int r = sd_bus_message_get_cookie(call, &serial);
    if (r >= 0 && hold(refused, sd_bus_message_get_sender(call), static_cast<uint32_t>(serial)))
        return 1;
    return sd_bus_error_set(ret_error, SD_BUS_ERROR_ACCESS_DENIED, NOT_ALLOWED_MESSAGE);
}

void refusals_refuse_caller(refusals *refused, const caller *c, const verdict *v, gint64 now) {
    // Only the policy's own no is remembered: a check that failed or ran out
    // of time refuses these calls, and the caller's next call is checked anew.
    if (v->kind == verdict_kind::refused)
        name_ring_add(refused->senders, c->sender, 1);
    if (note_refusal(refused, now, true))
        log_error("Failed to authorize sender: sender = %s, message = %s", c->sender, v->message);
    // Either way its other calls are answered last: a caller whose checks
    // fail (polkitd flooded, say) must not cycle a flood faster than one
    // that was refused.
    for (guint i = 0; i < c->serials->len; i++) {
        if (i > 0)
            (void) note_refusal(refused, now, false);
        if (i > 0 && hold(refused, c->sender, caller_serial(c, i)))
            continue;
        (void) reply_error_to(refused->bus, c->sender, caller_serial(c, i), SD_BUS_ERROR_ACCESS_DENIED,
                              NOT_ALLOWED_MESSAGE);
    }
    // Its calls that expect no reply are answered by nothing, but counted:
    // when it made no other, the first of them was the refusal counted first.
    for (unsigned i = c->serials->len > 0 ? 0 : 1; i < c->silent_calls; i++)
        (void) note_refusal(refused, now, false);
}

void refusals_answer_at_end(refusals *refused) {
    answer_held(refused, HELD_ANSWERED_AT_END);
    forget_held(refused);
}

void refusals_log_left_out(refusals *refused) {
    log_limit_flush(&refused->lines);
}

}  // namespace usage_statistics
