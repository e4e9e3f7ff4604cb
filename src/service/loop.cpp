#include "loop.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <glib.h>
#include <systemd/sd-daemon.h>

#include "log.h"
#include "statistics.h"

namespace usage_statistics {
namespace {

constexpr uint64_t IDLE_TIMEOUT_USEC = 60000000;
constexpr uint64_t NO_TIME_LIMIT = UINT64_MAX;

#define NAME_RELEASED_MATCH                                                                     \
    "sender='org.freedesktop.DBus',type='signal',interface='org.freedesktop.DBus',"             \
    "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='%s',arg1='%s',arg2=''"

// A call that waits for its check when the service stops is told so
// (ERROR_STOPPING), at the latest this long after termination began: a
// check waits up to the access-policy library's own bound (seconds, when the
// policy daemon is flooded), and the service stops sooner.
constexpr uint64_t CHECKS_AT_END_USEC = 500000;

int on_checks_cut_off(sd_event_source *, uint64_t, void *userdata) {
    static_cast<service *>(userdata)->checks_cut_off = true;
    return 0;
}

// Answers what is still to answer before the connection goes: the calls
// that wait for a check (ERROR_STOPPING), and the first of the refusals
// held back. Replies may still sit in the output queue when the socket was
// full; closing would drop them.
void answer_before_closing(service *s) {
    guard_answer_at_end(s->door);
    (void) sd_bus_flush(s->bus);
}

int _on_name_owner_changed(sd_bus_message *, void *userdata, sd_bus_error *) {
    // Every request that came before the confirmation is answered: the loop
    // closes the connection once the checks under way have come back.
    static_cast<service *>(userdata)->name_released = true;
    return 1;
}

void close_connection(service *s) {
    answer_before_closing(s);
    sd_bus_close(s->bus);
    s->bus_closed = true;
}

void _start_termination(service *s) {
    s->terminating = true;

    int r = sd_notify(0, "STOPPING=1");
    if (r < 0)
        log_error("Failed to notify systemd");

    // Floating: the loop owns it. Without it, calls still waiting for their
    // check would keep the service until the checks end.
    r = sd_event_add_time_relative(s->event, nullptr, CLOCK_MONOTONIC, CHECKS_AT_END_USEC, 1000, on_checks_cut_off,
                                   s);
    if (r < 0)
        s->checks_cut_off = true;

    // The bus went first (it stops before us at shutdown, or was restarted):
    // the name went with the connection, so nothing is left to hand over.
    if (sd_bus_is_open(s->bus) <= 0) {
        s->bus_closed = true;
        return;
    }

    const char *unique_name = nullptr;
    r = sd_bus_get_unique_name(s->bus, &unique_name);
    if (r < 0) {
        log_error("Failed to get unique bus name for service %s: %d", SERVICE_NAME, r);
        s->termination_error = r;
        return;
    }

    g_autofree char *match = nullptr;
    r = asprintf(&match, NAME_RELEASED_MATCH, SERVICE_NAME, unique_name);
    if (r < 0) {
        log_error("Failed to create D-Bus match string for service %s: %d", SERVICE_NAME, r);
        s->termination_error = -ENOMEM;
        return;
    }

    // Synchronous: the match is in force before the name goes, so the
    // confirmation cannot slip past us.
    r = sd_bus_add_match(s->bus, nullptr, match, _on_name_owner_changed, s);
    if (r < 0) {
        log_error("Failed to add match to service: %s  Return code: %d", SERVICE_NAME, r);
        s->termination_error = r;
        return;
    }

    r = sd_bus_release_name(s->bus, SERVICE_NAME);
    if (r < 0) {
        log_error("Failed to release D-Bus name for service %s: %d", SERVICE_NAME, r);
        s->termination_error = r;
    }
}

// Kept on purpose: -1, one termination a signal (src/QUIRKS.md).
int _on_signal(sd_event_source *, const struct signalfd_siginfo *, void *userdata) {
    auto *s = static_cast<service *>(userdata);
    if (!s->terminating)
        _start_termination(s);
    return -1;
}

// The bus closed the connection, outside the hand-over or during it (the bus
// dropped it, or stopped or restarted): the name went with it, nothing is
// left to serve or to hand over, and a call to the name starts the service
// anew. Kept on purpose: an orderly end, status 0 (src/QUIRKS.md, bus gone).
void leave_without_bus(service *s) {
    if (!s->terminating) {
        s->terminating = true;
        log_info("Lost the connection to the system bus, stopping");
        if (sd_notify(0, "STOPPING=1") < 0)
            log_error("Failed to notify systemd");
    }
    s->bus_closed = true;
}

// The loop proper: one iteration at a time, each time first asking where
// the orderly end stands. Idle for IDLE_TIMEOUT_USEC, the service starts it.
int run_event_loop(service *s) {
    for (;;) {
        if (s->terminating && s->bus_closed)
            return 0;
        if (s->terminating && s->termination_error < 0)
            return s->termination_error;
        if (sd_bus_is_open(s->bus) <= 0) {
            leave_without_bus(s);
            continue;
        }
        if (s->name_released && (s->checks_cut_off || !guard_waiting(s->door))) {
            close_connection(s);
            continue;
        }

        int r = sd_event_run(s->event, s->terminating ? NO_TIME_LIMIT : IDLE_TIMEOUT_USEC);
        if (r < 0) {
            // Kept on purpose: two lines for one failure (src/QUIRKS.md).
            log_error("Failed to process event: %s", strerror(-r));
            log_error("Failed to run the event loop: %s", strerror(-r));
            return r;
        }
        if (r == 0 && !s->terminating) {
            log_info("No request received, starting termination process");
            _start_termination(s);
        }
    }
}

}  // namespace

int loop_watch_signals(service *s) {
    sigset_t set;
    if (sigemptyset(&set) < 0 || sigaddset(&set, SIGTERM) < 0 || sigaddset(&set, SIGINT) < 0)
        return log_failed("Failed to create signal set", -errno);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0)
        return log_failed("Failed to block signal", -errno);
    int r = sd_event_add_signal(s->event, nullptr, SIGTERM, _on_signal, s);
    if (r < 0)
        return log_failed("Failed to attach signal handler (SIGTERM)", r);
    r = sd_event_add_signal(s->event, nullptr, SIGINT, _on_signal, s);
    if (r < 0)
        return log_failed("Failed to attach signal handler (SIGINT)", r);
    return 0;
}

int loop_run(service *s) {
    int r = run_event_loop(s);
    // After a failed hand-over, the connection is still open.
    if (sd_bus_is_open(s->bus) > 0)
        answer_before_closing(s);
    return r;
}

}  // namespace usage_statistics
