// usage-statistics: one-shot updates of the device's usage statistics, or,
// without a mode, the bus service that publishes them.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-event.h>

#include <nrvlog.h>
#include <tellu.h>

#include "counter-store.h"
#include "handles.h"
#include "log.h"
#include "refusals.h"

namespace usage_statistics {
namespace {

constexpr char OBJECT_PATH[] = "/com/norvane/UsageStatistics1";
constexpr char SERVICE_NAME[] = "com.norvane.UsageStatistics1";
constexpr char UPDATE_ACTION[] = "com.norvane.UsageStatistics1.UpdateUsageTime";
constexpr uint64_t IDLE_TIMEOUT_USEC = 60000000;
constexpr uint64_t NO_TIME_LIMIT = UINT64_MAX;
constexpr char DEFAULT_SYSTEM_BUS_ADDRESS[] = "unix:path=/run/dbus/system_bus_socket";

#define NAME_RELEASED_MATCH                                                                     \
    "sender='org.freedesktop.DBus',type='signal',interface='org.freedesktop.DBus',"             \
    "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='%s',arg1='%s',arg2=''"

// Written only by the termination sequence, read by the loop; everything runs
// on the one thread of the event loop, so plain ints suffice.
int terminating = 0;
int bus_closed = 0;
// Set when a step of the termination sequence failed: the name's release will
// never be confirmed, so the loop must not wait for it.
int termination_error = 0;

// Deliberately never freed: GLib's option parser fills it, and it lives as
// long as the process.
char *mode = nullptr;

// ----- The statistics object -----

int append_counter(sd_bus_message *reply, const char *path) {
    int32_t value = 0;
    _read_counter_file(path, &value);
    return sd_bus_message_append(reply, "i", value);
}

// Deliberately the interface's own names with a leading underscore: inside a
// namespace they are not reserved.
int _property_get_reboot_count(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                               void *, sd_bus_error *) {
    us_assert(bus);
    us_assert(reply);
    return append_counter(reply, REBOOT_COUNT_PATH);
}

int _property_get_boot_count(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                             void *, sd_bus_error *) {
    us_assert(bus);
    us_assert(reply);
    return append_counter(reply, BOOT_COUNT_PATH);
}

int _property_get_uptime(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply, void *,
                         sd_bus_error *) {
    us_assert(bus);
    us_assert(reply);
    return append_counter(reply, USAGE_TOTAL_PATH);
}

// ----- Refused callers, answered last -----
//
// The bus daemon, not the service, sets the pace of a flood: it walks all
// pending calls of the bus for each call and reply it routes, and a user may
// keep 256 x 128 calls pending. Answered as they come, a flood's refusals
// queue on their way out ahead of every other reply, and root would wait
// seconds for its own. So a caller refused before is answered last, at a
// pace the bus keeps up with: its calls wait here, bounded, and everyone
// else's replies go out first. A caller's first refusal is answered at once.

constexpr unsigned DEFERRED_REFUSALS_MAX = 256 * 128;
constexpr unsigned DEFERRED_REFUSALS_PER_TICK = 10;
constexpr uint64_t DEFERRED_REFUSALS_TICK_USEC = 20000;
// sd-event's default would let a tick slip by a quarter of a second.
constexpr uint64_t DEFERRED_REFUSALS_TICK_ACCURACY_USEC = 1000;

GQueue deferred_refusals = G_QUEUE_INIT;
sd_event_source *deferred_refusals_timer = nullptr;

// Takes over the queue's reference to the call.
int answer_refusal(sd_bus_message *call) {
    US_CLEANUP(sd_bus_message_unrefp) sd_bus_message *m = call;
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "Operation not allowed");
}

// Answers up to `count` of the deferred refusals, oldest first.
void answer_deferred_refusals(unsigned count) {
    while (count-- > 0 && !g_queue_is_empty(&deferred_refusals))
        // A caller that has gone since is no failure of ours.
        (void) answer_refusal(static_cast<sd_bus_message *>(g_queue_pop_head(&deferred_refusals)));
}

int on_deferred_refusals_tick(sd_event_source *, uint64_t, void *);

// Sets the timer off for the next tick, unless it is set already.
int arm_deferred_refusals_timer(sd_event *event) {
    if (!deferred_refusals_timer)
        // A new timer fires once.
        return sd_event_add_time_relative(event, &deferred_refusals_timer, CLOCK_MONOTONIC,
                                          DEFERRED_REFUSALS_TICK_USEC, DEFERRED_REFUSALS_TICK_ACCURACY_USEC,
                                          on_deferred_refusals_tick, nullptr);
    int enabled = SD_EVENT_OFF;
    int r = sd_event_source_get_enabled(deferred_refusals_timer, &enabled);
    if (r < 0)
        return r;
    if (enabled != SD_EVENT_OFF)
        return 0;
    r = sd_event_source_set_time_relative(deferred_refusals_timer, DEFERRED_REFUSALS_TICK_USEC);
    if (r < 0)
        return r;
    return sd_event_source_set_enabled(deferred_refusals_timer, SD_EVENT_ONESHOT);
}

int on_deferred_refusals_tick(sd_event_source *source, uint64_t, void *) {
    answer_deferred_refusals(DEFERRED_REFUSALS_PER_TICK);
    if (g_queue_is_empty(&deferred_refusals))
        return 0;
    return arm_deferred_refusals_timer(sd_event_source_get_event(source));
}

// Takes the call to be refused later; false when it must be answered now
// (no room, or no timer to answer it by).
bool defer_refusal(sd_bus_message *call) {
    if (g_queue_get_length(&deferred_refusals) >= DEFERRED_REFUSALS_MAX)
        return false;
    int r = arm_deferred_refusals_timer(sd_bus_get_event(sd_bus_message_get_bus(call)));
    if (r < 0)
        return false;
    g_queue_push_tail(&deferred_refusals, sd_bus_message_ref(call));
    return true;
}

// At the end of the service: what is still deferred goes unanswered with the
// connection.
void drop_deferred_refusals() {
    g_queue_clear_full(&deferred_refusals,
                       [](gpointer call) { sd_bus_message_unref(static_cast<sd_bus_message *>(call)); });
    deferred_refusals_timer = sd_event_source_unref(deferred_refusals_timer);
}

// ----- The statistics object: its method and member table -----

// The access-policy library is expected to explain every failure; a library
// that does not must not make us read a record that is not there.
const char *policy_error_text(const GError *error) {
    return error ? error->message : "the access-policy library gave no reason";
}

int _method_update_uptime(sd_bus_message *message, void *, sd_bus_error *ret_error) {
    us_assert(message);
    g_autoptr(GError) error = nullptr;
    int32_t total = 0;

    // A refused caller stays refused: calling again and again buys it no
    // further round trip to the access policy, which would hold up the one
    // thread that serves everybody.
    const char *sender = sd_bus_message_get_sender(message);
    if (sender && sender_was_refused(sender)) {
        (void) note_refusal(g_get_monotonic_time(), false);
        if (defer_refusal(message))
            return 1;
        return sd_bus_error_setf(ret_error, SD_BUS_ERROR_ACCESS_DENIED, "Operation not allowed");
    }

    if (!tellu_init(&error)) {
        log_error("tellu_init failed, error %s", policy_error_text(error));
        return sd_bus_error_setf(ret_error, SD_BUS_ERROR_FAILED, "Failed to initiate tellu");
    }

    if (!tellu_check_auth(sender, UPDATE_ACTION, &error)) {
        if (sender)
            remember_refusal(sender);
        if (note_refusal(g_get_monotonic_time(), true))
            log_error("Failed to authorize sender: sender = %s, message = %s", sender ? sender : "(none)",
                      policy_error_text(error));
        return sd_bus_error_setf(ret_error, SD_BUS_ERROR_ACCESS_DENIED, "Operation not allowed");
    }
    tellu_release();

    int r = _update_usage_time(&total);
    if (r < 0)
        return sd_bus_error_setf(ret_error, SD_BUS_ERROR_FAILED, "Failed to update and read the uptime");
    return sd_bus_reply_method_return(message, "i", total);
}

// Deliberately CONST although UpdateUsageTime changes UsageTime: no change
// signal is ever sent, and clients read the properties anew when they need them.
const sd_bus_vtable usage_statistics_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("UpdateUsageTime", "", "i", _method_update_uptime, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RebootCount", "i", _property_get_reboot_count, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("BootCount", "i", _property_get_boot_count, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("UsageTime", "i", _property_get_uptime, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// ----- Graceful termination -----

int _on_name_owner_changed(sd_bus_message *message, void *, sd_bus_error *) {
    sd_bus *bus = sd_bus_message_get_bus(message);
    // Every request that came before the confirmation is answered: the
    // refusals held back too. Replies may still sit in the output queue when
    // the socket was full; closing would drop them.
    answer_deferred_refusals(DEFERRED_REFUSALS_MAX);
    (void) sd_bus_flush(bus);
    sd_bus_close(bus);
    bus_closed = 1;
    return 1;
}

void _start_termination(sd_bus *bus) {
    terminating = 1;

    int r = sd_notify(0, "STOPPING=1");
    if (r < 0)
        log_error("Failed to notify systemd");

    // The bus went first (it stops before us at shutdown, or was restarted):
    // the name went with the connection, so nothing is left to hand over.
    if (sd_bus_is_open(bus) <= 0) {
        bus_closed = 1;
        return;
    }

    const char *unique_name = nullptr;
    r = sd_bus_get_unique_name(bus, &unique_name);
    if (r < 0) {
        log_error("Failed to get unique bus name for service %s: %d", SERVICE_NAME, r);
        termination_error = r;
        return;
    }

    g_autofree char *match = nullptr;
    r = asprintf(&match, NAME_RELEASED_MATCH, SERVICE_NAME, unique_name);
    if (r < 0) {
        log_error("Failed to create D-Bus match string for service %s: %d", SERVICE_NAME, r);
        termination_error = -ENOMEM;
        return;
    }

    // Synchronous: the match is in force before the name goes, so the
    // confirmation cannot slip past us.
    r = sd_bus_add_match(bus, nullptr, match, _on_name_owner_changed, nullptr);
    if (r < 0) {
        log_error("Failed to add match to service: %s  Return code: %d", SERVICE_NAME, r);
        termination_error = r;
        return;
    }

    r = sd_bus_release_name(bus, SERVICE_NAME);
    if (r < 0) {
        log_error("Failed to release D-Bus name for service %s: %d", SERVICE_NAME, r);
        termination_error = r;
    }
}

// Deliberately -1: a negative result switches the source off, so each signal
// starts termination at most once; later ones stay blocked and pending.
int _on_signal(sd_event_source *, const struct signalfd_siginfo *, void *userdata) {
    if (!terminating)
        _start_termination(static_cast<sd_bus *>(userdata));
    return -1;
}

// ----- Start-up and event loop -----

int setup_signals(sd_event *event, sd_bus *bus) {
    sigset_t set;
    if (sigemptyset(&set) < 0 || sigaddset(&set, SIGTERM) < 0 || sigaddset(&set, SIGINT) < 0) {
        int saved_errno = errno;
        log_error("Failed to create signal set: %s", strerror(saved_errno));
        return -saved_errno;
    }
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0) {
        int saved_errno = errno;
        log_error("Failed to block signal: %s", strerror(saved_errno));
        return -saved_errno;
    }
    int r = sd_event_add_signal(event, nullptr, SIGTERM, _on_signal, bus);
    if (r < 0) {
        log_error("Failed to attach signal handler (SIGTERM): %s", strerror(-r));
        return r;
    }
    r = sd_event_add_signal(event, nullptr, SIGINT, _on_signal, bus);
    if (r < 0) {
        log_error("Failed to attach signal handler (SIGINT): %s", strerror(-r));
        return r;
    }
    return 0;
}

int run_event_loop(sd_event *event, sd_bus *bus) {
    for (;;) {
        if (terminating && bus_closed)
            return 0;
        if (terminating && termination_error < 0)
            return termination_error;

        int r = sd_event_run(event, terminating ? NO_TIME_LIMIT : IDLE_TIMEOUT_USEC);
        if (r < 0) {
            // Deliberately two lines for one failure, as device logs expect them.
            log_error("Failed to process event: %s", strerror(-r));
            log_error("Failed to run the event loop: %s", strerror(-r));
            return r;
        }
        if (r == 0 && !terminating) {
            log_info("No request received, starting termination process");
            _start_termination(bus);
        }
    }
}

// The service has no use for a file descriptor, and a call that brings one
// would keep it open for as long as the call waits for its answer: enough of
// them would fill the descriptor table and cost the service its bus. So the
// connection is made as sd_bus_open_system() makes it, but without descriptor
// passing, and the bus then refuses to route any descriptor to it.
int open_system_bus(sd_bus **ret) {
    US_CLEANUP(sd_bus_unrefp) sd_bus *bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0)
        return r;
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    r = sd_bus_set_address(bus, address && *address ? address : DEFAULT_SYSTEM_BUS_ADDRESS);
    if (r < 0)
        return r;
    r = sd_bus_set_bus_client(bus, 1);
    if (r < 0)
        return r;
    // As on any system bus connection: sd-bus itself checks the callers of
    // a member that is not marked unprivileged.
    r = sd_bus_set_trusted(bus, 0);
    if (r < 0)
        return r;
    r = sd_bus_negotiate_fds(bus, 0);
    if (r < 0)
        return r;
    r = sd_bus_start(bus);
    if (r < 0)
        return r;
    *ret = bus;
    bus = nullptr;
    return 0;
}

int run_service() {
    // Released in the reverse order: the connection first, then the loop.
    US_CLEANUP(sd_event_unrefp) sd_event *event = nullptr;
    US_CLEANUP(sd_bus_unrefp) sd_bus *bus = nullptr;
    int r;

    r = sd_event_default(&event);
    if (r < 0) {
        log_error("Failed to allocate event loop: %s", strerror(-r));
        return r;
    }
    r = open_system_bus(&bus);
    if (r < 0) {
        log_error("Failed to connect to the system bus: %s", strerror(-r));
        return r;
    }
    r = sd_bus_add_object_vtable(bus, nullptr, OBJECT_PATH, SERVICE_NAME, usage_statistics_vtable, nullptr);
    if (r < 0) {
        log_error("Failed to register bus object: %s", strerror(-r));
        return r;
    }
    r = sd_bus_request_name(bus, SERVICE_NAME, 0);
    if (r < 0) {
        log_error("Failed to acquire service name: %s", strerror(-r));
        return r;
    }
    r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        log_error("Failed to attach bus to event loop: %s", strerror(-r));
        return r;
    }
    r = setup_signals(event, bus);
    if (r < 0) {
        log_error("Failed to register signal handlers: %s", strerror(-r));
        return r;
    }
    r = run_event_loop(event, bus);
    drop_deferred_refusals();
    // The refusals of the service's last minute, those answered during the
    // termination included, are counted in the log too.
    log_refusals_left_out();
    forget_refusals();
    return r;
}

int run_increment(const char *path, const char *what) {
    int r = increment_counter_file(path);
    if (r < 0) {
        // Deliberately logged a second time: the store has said why, this
        // line says what did not happen.
        log_error("Failed to update %s", what);
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace usage_statistics

int main(int argc, char **argv) {
    using namespace usage_statistics;

    nrv_log_stdout();

    const GOptionEntry entries[] = {
        {"mode", 'm', 0, G_OPTION_ARG_STRING, &mode,
         "mode=[update-usage-time|increment-boot-count|increment-reboot-count]", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_autoptr(GError) error = nullptr;
    {
        g_autoptr(GOptionContext) context = g_option_context_new("");
        g_option_context_add_main_entries(context, entries, nullptr);
        if (!g_option_context_parse(context, &argc, &argv, &error)) {
            g_printerr("%s\n", error->message);
            // Deliberately -1, so that the exit status tells a bad command
            // line (255) from a failed update (1).
            return -1;
        }
    }

    if (!mode)
        return run_service() < 0 ? 1 : 0;
    if (g_strcmp0(mode, "update-usage-time") == 0)
        return _update_usage_time(nullptr) < 0 ? 1 : 0;
    if (g_strcmp0(mode, "increment-boot-count") == 0)
        return run_increment(BOOT_COUNT_PATH, "boot count");
    if (g_strcmp0(mode, "increment-reboot-count") == 0)
        return run_increment(REBOOT_COUNT_PATH, "reboot count");
    // Deliberately success: a mode that is none of the above does nothing.
    return 0;
}
