#include "service.h"

#include <csignal>
#include <cstdlib>

#include "counter-store.h"
#include "handles.h"
#include "log.h"
#include "loop.h"
#include "statistics.h"

namespace usage_statistics {
namespace {

constexpr char DEFAULT_SYSTEM_BUS_ADDRESS[] = "unix:path=/run/dbus/system_bus_socket";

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

// What the store asks while an update waits for its lock: the bus service
// takes SIGTERM and SIGINT from its event loop, so while an update waits they
// stay pending, and the service manager must not be kept waiting for seconds.
const char *stop_pending() {
    sigset_t pending;
    if (sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1))
        return "the service is asked to stop";
    return nullptr;
}

// The start-up, step by step: each failure is logged by one line of its own
// (a step that logs its cause too, the signals', has two).
int start(service *s) {
    int r = sd_event_default(&s->event);
    if (r < 0)
        return log_failed("Failed to allocate event loop", r);
    r = open_system_bus(&s->bus);
    if (r < 0)
        return log_failed("Failed to connect to the system bus", r);
    r = sd_bus_add_object_vtable(s->bus, nullptr, OBJECT_PATH, SERVICE_NAME, usage_statistics_vtable, s);
    if (r < 0)
        return log_failed("Failed to register bus object", r);
    r = sd_bus_request_name(s->bus, SERVICE_NAME, 0);
    if (r < 0)
        return log_failed("Failed to acquire service name", r);
    r = sd_bus_attach_event(s->bus, s->event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0)
        return log_failed("Failed to attach bus to event loop", r);
    r = loop_watch_signals(s);
    if (r < 0)
        return log_failed("Failed to register signal handlers", r);
    r = guard_new(s->bus, UPDATE_ACTION, statistics_granted, s, &s->door);
    if (r < 0)
        return log_failed("Failed to set up the access checks", r);
    counter_store_set_lock_wait_check(stop_pending);
    return 0;
}

}  // namespace

int service_run(bool *ret_thread_ended) {
    service s;
    *ret_thread_ended = true;
    int r = start(&s);
    if (r >= 0) {
        r = loop_run(&s);
        // The lines left out of the service's last minute, those of the
        // termination included, are counted in the log too.
        guard_log_left_out(s.door);
        log_limit_flush(&s.failed_updates);
        *ret_thread_ended = guard_free(static_cast<guard *>(g_steal_pointer(&s.door)));
        counter_store_set_lock_wait_check(nullptr);
    }
    s.bus = sd_bus_unref(s.bus);
    s.event = sd_event_unref(s.event);
    return r;
}

}  // namespace usage_statistics
