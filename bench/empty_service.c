/* The least a bus service can be: a system-bus connection that owns a name
 * and an sd-event loop that ends on SIGTERM or SIGINT. Linked against the same
 * libraries as usage-statistics, it is the yardstick for its start-up time and
 * resident memory. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "com.norvane.BenchEmptyService1";
    sd_event *event = NULL;
    sd_bus *bus = NULL;
    sigset_t set;

    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, NULL);

    int r = sd_event_default(&event);
    if (r >= 0)
        r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_request_name(bus, name, 0);
    if (r >= 0)
        r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    /* No handler: the signal ends the loop. */
    if (r >= 0)
        r = sd_event_add_signal(event, NULL, SIGTERM, NULL, NULL);
    if (r >= 0)
        r = sd_event_add_signal(event, NULL, SIGINT, NULL, NULL);
    if (r >= 0)
        r = sd_event_loop(event);
    if (r < 0)
        fprintf(stderr, "empty_service: %s\n", strerror(-r));
    sd_bus_flush_close_unref(bus);
    sd_event_unref(event);
    return r < 0;
}
