// usage-statistics: one-shot updates of the device's usage statistics, or,
// without a mode, the bus service that publishes them.

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include <glib.h>

#include <nrvlog.h>

#include "boot-identity.h"
#include "counter-store.h"
#include "log.h"
#include "partition.h"
#include "reset-cause.h"
#include "service.h"
#include "show.h"
#include "version.h"

namespace usage_statistics {
namespace {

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

    // Deliberately never freed: GLib's option parser fills it, and it lives as
    // long as the process.
    static char *mode = nullptr;
    // The same for the options of --mode show.
    static char *show_format_name = nullptr;
    static char *show_output_file = nullptr;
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
        int status = service_run(&thread_ended) < 0 ? 1 : 0;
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
