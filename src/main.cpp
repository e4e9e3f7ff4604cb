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

#include "access-checks.h"
#include "boot-identity.h"
#include "caller.h"
#include "counter-store.h"
#include "handles.h"
#include "log-limit.h"
#include "log.h"
#include "partition.h"
#include "refusals.h"
#include "reply-to.h"
#include "reset-cause.h"
#include "show.h"
#include "version.h"

namespace usage_statistics {
namespace {

constexpr char OBJECT_PATH[] = "/com/norvane/UsageStatistics1";
constexpr char SERVICE_NAME[] = "com.norvane.UsageStatistics1";
constexpr char UPDATE_ACTION[] = "com.norvane.UsageStatistics1.UpdateUsageTime";
constexpr char NOT_MOUNTED_ERROR[] = "com.norvane.UsageStatistics1.Error.NotMounted";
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
// The same for the options of --mode show.
char *show_format_name = nullptr;
char *show_output_file = nullptr;

// The service's defences, made and freed by run_service(): the callers that
// wait for their access check, and those refused. Deliberately pointers of
// this file's: the interface registers its object without per-object data,
// so the method handler has no other way to them.
access_checks *checks = nullptr;
refusals *refused_callers = nullptr;

// ----- The statistics object -----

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

int append_counter(sd_bus_message *reply, const char *path, sd_bus_error *ret_error) {
    int r = refuse_unless_mounted(ret_error);
    if (r < 0)
        return r;
    int32_t value = 0;
    _read_counter_file(path, &value);
    return sd_bus_message_append(reply, "i", value);
}

// Deliberately the interface's own names with a leading underscore: inside a
// namespace they are not reserved.
int _property_get_reboot_count(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                               void *, sd_bus_error *ret_error) {
    us_assert(bus);
    us_assert(reply);
    return append_counter(reply, REBOOT_COUNT_PATH, ret_error);
}

int _property_get_boot_count(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                             void *, sd_bus_error *ret_error) {
    us_assert(bus);
    us_assert(reply);
    return append_counter(reply, BOOT_COUNT_PATH, ret_error);
}

int _property_get_uptime(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply, void *,
                             sd_bus_error *ret_error) {
    us_assert(bus);
    us_assert(reply);
    return append_counter(reply, USAGE_TOTAL_PATH, ret_error);
}

int _property_get_unclean_shutdown_count(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                                         void *, sd_bus_error *ret_error) {
    us_assert(bus);
    us_assert(reply);
    return append_counter(reply, UNCLEAN_SHUTDOWN_COUNT_PATH, ret_error);
}

int _property_get_soft_reboot_count(sd_bus *bus, const char *, const char *, const char *, sd_bus_message *reply,
                                    void *, sd_bus_error *ret_error) {
    us_assert(bus);
    us_assert(reply);
    return append_counter(reply, SOFT_REBOOT_COUNT_PATH, ret_error);
}

// ----- The statistics object: its method and member table -----

// What a caller is told whose check the service's end cut short: no
// refusal, for nothing was decided; the next call starts the service anew.
constexpr char ERROR_STOPPING[] = "com.norvane.UsageStatistics1.Error.Stopping";
constexpr char STOPPING_TEXT[] = "The service stopped before the access check ended; call again";

// The log lines that callers can provoke, besides the refusals': a library
// that cannot be readied, and updates that fail (each logs two lines).
log_limit init_failures = {"Failed tellu_init calls"};
log_limit failed_updates = {"Failed updates"};

// Performs the update that a grant allows; its lines are logged within
// failed_updates, and muted beyond it. 0 or STORE_FAILED.
int update_for_caller(int32_t *total) {
    gint64 now = g_get_monotonic_time();
    bool loud = log_limit_open(&failed_updates, now);
    int r;
    if (loud) {
        r = _update_usage_time(total);
    } else {
        log_muted quiet;
        r = _update_usage_time(total);
    }
    if (r < 0 && loud)
        (void) log_limit_pass(&failed_updates, now);
    else if (r < 0)
        log_limit_drop(&failed_updates, now);
    return r;
}

// Answers every call of `c` with its verdict `v`: a grant performs the
// update, a refusal is the refusals' to answer.
void answer_caller(void *userdata, const caller *c, const verdict *v) {
    auto *bus = static_cast<sd_bus *>(userdata);
    // A caller that has gone since is no failure of ours.
    auto reply_error = [&](const char *name, const char *text) {
        for (guint i = 0; i < c->serials->len; i++)
            (void) reply_error_to(bus, c->sender, caller_serial(c, i), name, text);
    };

    switch (v->kind) {
    case verdict_kind::granted: {
        // One update answers every call that waited for this grant: those
        // that expect no reply asked for it too.
        int32_t total = 0;
        if (update_for_caller(&total) < 0) {
            reply_error(SD_BUS_ERROR_FAILED, "Failed to update and read the uptime");
            return;
        }
        for (guint i = 0; i < c->serials->len; i++)
            (void) reply_int32_to(bus, c->sender, caller_serial(c, i), total);
        return;
    }
    case verdict_kind::init_failed:
        if (log_limit_pass(&init_failures, g_get_monotonic_time()))
            log_error("tellu_init failed, error %s", v->message);
        reply_error(SD_BUS_ERROR_FAILED, "Failed to initiate tellu");
        return;
    case verdict_kind::service_ended:
        reply_error(ERROR_STOPPING, STOPPING_TEXT);
        return;
    case verdict_kind::crowded_out:
        reply_error(SD_BUS_ERROR_LIMITS_EXCEEDED, "Too many callers wait for an access check; call again later");
        return;
    case verdict_kind::refused:
    case verdict_kind::failed:
        refusals_refuse_caller(refused_callers, c, v, g_get_monotonic_time());
        return;
    }
}

int _method_update_uptime(sd_bus_message *message, void *, sd_bus_error *ret_error) {
    us_assert(message);
    // Before the access check: there is nothing to update, whoever asks.
    int unmounted = refuse_unless_mounted(ret_error);
    if (unmounted < 0)
        return unmounted;
    const char *sender = sd_bus_message_get_sender(message);
    if (!sender)
        return sd_bus_error_set(ret_error, SD_BUS_ERROR_ACCESS_DENIED, NOT_ALLOWED_MESSAGE);

    // A refused caller stays refused: calling again and again buys it no
    // further check of the access policy.
    if (refusals_knows(refused_callers, sender))
        return refusals_refuse_call(refused_callers, message, g_get_monotonic_time(), ret_error);

    // Everyone else waits for a verdict of the access policy, which comes
    // from its own thread: the event loop goes on serving meanwhile.
    int r = access_checks_await(checks, message);
    if (r < 0)
        return r;
    return 1;
}

// Deliberately CONST although UpdateUsageTime changes UsageTime: no change
// signal is ever sent, and clients read the properties anew when they need them.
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

// ----- Graceful termination -----

// A call that waits for its check when the service stops is told so
// (ERROR_STOPPING), at the latest this long after termination began: a
// check waits up to the access-policy library's own bound (seconds, when the
// policy daemon is flooded), and the service stops sooner.
constexpr uint64_t CHECKS_AT_END_USEC = 500000;

// Set by the termination sequence, read by the loop.
int name_released = 0;
int checks_cut_off = 0;

int on_checks_cut_off(sd_event_source *, uint64_t, void *) {
    checks_cut_off = 1;
    return 0;
}

// Answers what is still to answer before the connection goes: the calls
// that wait for a check (ERROR_STOPPING), and the first of the refusals
// held back. Replies may still sit in the output queue when the socket was
// full; closing would drop them.
void answer_before_closing(sd_bus *bus) {
    access_checks_cut_short(checks);
    refusals_answer_at_end(refused_callers);
    (void) sd_bus_flush(bus);
}

int _on_name_owner_changed(sd_bus_message *, void *, sd_bus_error *) {
    // Every request that came before the confirmation is answered: the loop
    // closes the connection once the checks under way have come back.
    name_released = 1;
    return 1;
}

void close_connection(sd_bus *bus) {
    answer_before_closing(bus);
    sd_bus_close(bus);
    bus_closed = 1;
}

void _start_termination(sd_bus *bus) {
    terminating = 1;

    int r = sd_notify(0, "STOPPING=1");
    if (r < 0)
        log_error("Failed to notify systemd");

    // Floating: the loop owns it. Without it, calls still waiting for their
    // check would keep the service until the checks end.
    r = sd_event_add_time_relative(sd_bus_get_event(bus), nullptr, CLOCK_MONOTONIC, CHECKS_AT_END_USEC, 1000,
                                   on_checks_cut_off, nullptr);
    if (r < 0)
        checks_cut_off = 1;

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

// Logs the start-up step that failed with the text of -r, and gives r back:
// one line per failure.
int log_failed(const char *what, int r) {
    log_error("%s: %s", what, strerror(-r));
    return r;
}

int setup_signals(sd_event *event, sd_bus *bus) {
    sigset_t set;
    if (sigemptyset(&set) < 0 || sigaddset(&set, SIGTERM) < 0 || sigaddset(&set, SIGINT) < 0)
        return log_failed("Failed to create signal set", -errno);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0)
        return log_failed("Failed to block signal", -errno);
    int r = sd_event_add_signal(event, nullptr, SIGTERM, _on_signal, bus);
    if (r < 0)
        return log_failed("Failed to attach signal handler (SIGTERM)", r);
    r = sd_event_add_signal(event, nullptr, SIGINT, _on_signal, bus);
    if (r < 0)
        return log_failed("Failed to attach signal handler (SIGINT)", r);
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

unsigned calls_waiting_for_checks(void *) {
    return access_checks_calls_waiting(checks);
}

// The bus closed the connection, outside the hand-over or during it (the bus
// dropped it, or stopped or restarted): the name went with it, nothing is
// left to serve or to hand over, and a call to the name starts the service
// anew. Deliberately an orderly end, status 0, as when the bus has gone
// before termination begins: a bus restart is no failure of the service's,
// and the service manager must not count it as one.
void leave_without_bus() {
    if (!terminating) {
        terminating = 1;
        log_info("Lost the connection to the system bus, stopping");
        if (sd_notify(0, "STOPPING=1") < 0)
            log_error("Failed to notify systemd");
    }
    bus_closed = 1;
}

int run_event_loop(sd_event *event, sd_bus *bus) {
    for (;;) {
        if (terminating && bus_closed)
            return 0;
        if (terminating && termination_error < 0)
            return termination_error;
        if (sd_bus_is_open(bus) <= 0) {
            leave_without_bus();
            continue;
        }
        if (name_released && (checks_cut_off || !access_checks_waiting(checks))) {
            close_connection(bus);
            continue;
        }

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

// The bus service: 0 after an orderly end, or the negative errno of the
// step that failed, after its message. *ret_thread_ended tells whether the
// policy thread has ended (see access_checks_free()).
int run_service(bool *ret_thread_ended) {
    // Released in the reverse order: the connection first, then the loop.
    US_CLEANUP(sd_event_unrefp) sd_event *event = nullptr;
    US_CLEANUP(sd_bus_unrefp) sd_bus *bus = nullptr;
    *ret_thread_ended = true;

    int r = sd_event_default(&event);
    if (r < 0)
        return log_failed("Failed to allocate event loop", r);
    r = open_system_bus(&bus);
    if (r < 0)
        return log_failed("Failed to connect to the system bus", r);
    r = sd_bus_add_object_vtable(bus, nullptr, OBJECT_PATH, SERVICE_NAME, usage_statistics_vtable, nullptr);
    if (r < 0)
        return log_failed("Failed to register bus object", r);
    r = sd_bus_request_name(bus, SERVICE_NAME, 0);
    if (r < 0)
        return log_failed("Failed to acquire service name", r);
    r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0)
        return log_failed("Failed to attach bus to event loop", r);
    r = setup_signals(event, bus);
    if (r < 0)
        return log_failed("Failed to register signal handlers", r);
    r = access_checks_new(bus, UPDATE_ACTION, answer_caller, bus, &checks);
    if (r < 0)
        return log_failed("Failed to set up the access checks", r);
    refused_callers = refusals_new(bus, calls_waiting_for_checks, nullptr);
    counter_store_set_lock_wait_check(stop_pending);

    r = run_event_loop(event, bus);
    // After a failed hand-over, the connection is still open.
    if (sd_bus_is_open(bus) > 0)
        answer_before_closing(bus);
    // The lines left out of the service's last minute, those of the
    // termination included, are counted in the log too.
    refusals_log_left_out(refused_callers);
    log_limit_flush(&init_failures);
    log_limit_flush(&failed_updates);
    *ret_thread_ended = access_checks_free(static_cast<access_checks *>(g_steal_pointer(&checks)));
    refused_callers = refusals_free(refused_callers);
    counter_store_set_lock_wait_check(nullptr);
    return r;
}

// Whether a one-shot update must not run: where the persistent partition is
// not mounted it would count onto the root filesystem beneath, and the
// count would be hidden again once the partition mounts.
bool partition_missing() {
    g_autofree char *why = nullptr;
    int r = check_partition(&why);
    if (r > 0)
        return false;
    if (r == 0)
        log_error("%s: nothing is counted", why);
    else
        log_error("%s", why);
    return true;
}

// The boot step of the unclean-shutdown count. At a boot that counts one, a
// line says what the kernel reports of the cause, where it reports any.
int run_unclean_shutdown_check() {
    bool counted = false;
    if (check_unclean_shutdown(STORE_LOCATION, &counted) < 0)
        return 1;
    if (counted) {
        g_autofree char *cause = kernel_reset_cause(SYSFS_DIR);
        if (cause)
            log_info("The boot before did not end in an orderly shutdown; the kernel reports %s", cause);
    }
    return 0;
}

// The boot step: the kernel boot or the soft reboot counted, the boot
// before checked for an unclean end, the running boot armed, in one run.
int run_boot_count() {
    boot_identity now;
    read_boot_identity(&now);
    boot_step_result result = {boot_kind::none, false};
    if (count_boot(STORE_LOCATION, now, &result) < 0)
        return 1;
    if (result.unclean_counted) {
        g_autofree char *cause = kernel_reset_cause(SYSFS_DIR);
        if (cause)
            log_info("The boot before did not end in an orderly shutdown; the kernel reports %s", cause);
    }
    return 0;
}

// The counter `name` of the state directory, one more; a failure ends with
// "Failed to update <what>" (see increment_counter_file()).
int run_increment(const char *name, const char *what) {
    return increment_counter_file(STORE_LOCATION, name, what) < 0 ? 1 : 0;
}

}  // namespace
}  // namespace usage_statistics

int main(int argc, char **argv) {
    using namespace usage_statistics;

    nrv_log_stdout();

    gboolean version = FALSE;
    // Deliberately G_OPTION_ARG_FILENAME, which GLib passes on as given, for
    // a value that is compared byte for byte with ASCII names: a STRING it
    // would convert from the locale's character set, which in the C locale
    // of every unit loads iconv's module cache at each start (four system
    // calls and a lock, the start-up's only cost beyond its libraries').
    const GOptionEntry entries[] = {
        {"mode", 'm', 0, G_OPTION_ARG_FILENAME, &mode,
         "mode=[update-usage-time|increment-boot-count|increment-reboot-count|count-boot|check-unclean-shutdown|"
         "record-orderly-shutdown|show]",
         nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
        {"format", 0, 0, G_OPTION_ARG_FILENAME, &show_format_name,
         "With --mode show: text (the default), json or prometheus", "FORMAT"},
        {"output-file", 0, 0, G_OPTION_ARG_FILENAME, &show_output_file,
         "With --mode show: write to PATH atomically, not to standard output", "PATH"},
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

    if (version) {
        // Like --help, it answers and does nothing else, whatever else is given.
        printf("usage-statistics %s\n", USAGE_STATISTICS_VERSION);
        return 0;
    }
    // What the parser cannot check is a bad command line all the same.
    show_format format = show_format::text;
    if (!show_check_options(mode, show_format_name, show_output_file, &format, &error)) {
        g_printerr("%s\n", error->message);
        return -1;
    }
    // Reads for any user, and says its errors on standard error (see show.cpp).
    if (g_strcmp0(mode, "show") == 0)
        return show_run(format, show_output_file);
    if (!mode) {
        bool thread_ended = true;
        int status = run_service(&thread_ended) < 0 ? 1 : 0;
        // A check under way cannot be cut short, and no library's clean-up
        // at exit may run while the thread is inside it: so the process ends
        // without running any destructor. Everything of ours is released
        // already, and every log line has been written.
        if (!thread_ended)
            _exit(status);
        return status;
    }
    if (g_strcmp0(mode, "update-usage-time") == 0)
        return partition_missing() || _update_usage_time(nullptr) < 0 ? 1 : 0;
    if (g_strcmp0(mode, "increment-boot-count") == 0)
        return partition_missing() ? 1 : run_increment(BOOT_COUNT_NAME, "boot count");
    // What the boot unit runs: the boot counted once a kernel boot, a soft
    // reboot as one, and the unclean-shutdown count's boot step.
    if (g_strcmp0(mode, "count-boot") == 0)
        return partition_missing() ? 1 : run_boot_count();
    // The unclean-shutdown count's two steps: the boot's, run after the boot
    // count, and the orderly shutdown's.
    if (g_strcmp0(mode, "check-unclean-shutdown") == 0)
        return partition_missing() ? 1 : run_unclean_shutdown_check();
    if (g_strcmp0(mode, "record-orderly-shutdown") == 0)
        return partition_missing() || record_orderly_shutdown(STORE_LOCATION) < 0 ? 1 : 0;
    if (g_strcmp0(mode, "increment-reboot-count") == 0)
        return partition_missing() ? 1 : run_increment(REBOOT_COUNT_NAME, "reboot count");
    // Deliberately success: a mode that is none of the above does nothing.
    return 0;
}
