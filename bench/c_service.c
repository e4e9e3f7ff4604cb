/* The yardstick of the bus service: what a plain C implementation of it would
 * be, linked against the same C libraries that usage-statistics must use
 * (GLib, libsystemd, libnrvlog, libtellu; no C++ runtime). It sets up the
 * platform's logging, owns its name on the system bus, and serves one object
 * with one int32 property, BootCount, read anew from the boot-count file on
 * every Get with open, read and close, as the service reads its counters;
 * Peer.Ping is answered by sd-bus. Like the service it ends on SIGTERM or
 * SIGINT, or after 60 seconds without a request. It is bus-activated from an
 * activation file of its own on the same bus, so that its start-up, idle
 * memory and cost per Get compare with the service's. */
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <nrvlog.h>

#include "paths.h"

#define NAME "com.norvane.BenchCService1"
#define OBJECT "/com/norvane/BenchCService1"
#define COUNTER USAGE_STATISTICS_STATE_DIR "/boot-count"
#define IDLE_TIMEOUT_USEC (60 * G_USEC_PER_SEC)

static int get_boot_count(sd_bus *bus, const char *path, const char *interface, const char *property,
                          sd_bus_message *reply, void *userdata, sd_bus_error *error) {
    (void) bus;
    (void) path;
    (void) interface;
    (void) property;
    (void) userdata;
    (void) error;
    char text[32];
    int32_t value = 0;
    int fd = open(COUNTER, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, text, sizeof text - 1);
        (void) close(fd);
        if (n >= 0) {
            text[n] = '\0';
            value = (int32_t) strtol(text, NULL, 10);
        }
    }
    return sd_bus_message_append(reply, "i", value);
}

static const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("BootCount", "i", get_boot_count, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

static int stop = 0;

/* No handler needed beyond noting the request. */
static int on_signal(sd_event_source *source, const struct signalfd_siginfo *info, void *userdata) {
    (void) source;
    (void) info;
    (void) userdata;
    stop = 1;
    return 0;
}

int main(void) {
    sd_event *event = NULL;
    sd_bus *bus = NULL;
    sigset_t set;

    nrv_log_stdout();
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, NULL);

    int r = sd_event_default(&event);
    if (r >= 0)
        r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, NULL, OBJECT, NAME, vtable, NULL);
    if (r >= 0)
        r = sd_bus_request_name(bus, NAME, 0);
    if (r >= 0)
        r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0)
        r = sd_event_add_signal(event, NULL, SIGTERM, on_signal, NULL);
    if (r >= 0)
        r = sd_event_add_signal(event, NULL, SIGINT, on_signal, NULL);
    /* One event per run, with the idle timeout, as the service runs its loop;
     * a run that times out (0) ends it. */
    while (r >= 0 && !stop) {
        r = sd_event_run(event, IDLE_TIMEOUT_USEC);
        if (r == 0)
            break;
    }
    if (r < 0)
        g_warning("c_service: %s", strerror(-r));
    sd_bus_flush_close_unref(bus);
    sd_event_unref(event);
    return r < 0;
}
