// usage-statistics: one-shot updates of the device's usage statistics, or,
// without a mode, the bus service that publishes them.

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// At a boot that counts an unclean end, a line says what the kernel reports
// of its cause, where it reports any.
void log_reset_cause() {
    g_autofree char *cause = kernel_reset_cause(SYSFS_DIR);
    if (cause)
        log_info("The boot before did not end in an orderly shutdown; the kernel reports %s", cause);
}

// Each one-shot step: 0, or 1 after the store's lines. The store ends a
// failure with its own line of what did not happen.
int run_usage_time_update() {
    return _update_usage_time(nullptr) < 0 ? 1 : 0;
}

int run_boot_count_increment() {
    return increment_counter_file(STORE_LOCATION, BOOT_COUNT_NAME, "boot count") < 0 ? 1 : 0;
}

int run_reboot_count_increment() {
    return increment_counter_file(STORE_LOCATION, REBOOT_COUNT_NAME, "reboot count") < 0 ? 1 : 0;
}

// What the boot unit runs: the kernel boot or the soft reboot counted once,
// the boot before checked for an unclean end, the running boot armed.
int run_boot_count() {
    boot_identity now;
    read_boot_identity(&now);
    boot_step_result result = {boot_kind::none, false};
    if (count_boot(STORE_LOCATION, now, &result) < 0)
        return 1;
    if (result.unclean_counted)
        log_reset_cause();
    return 0;
}

// The unclean-shutdown count's boot step on its own, run after the boot count.
int run_unclean_shutdown_check() {
    bool counted = false;
    if (check_unclean_shutdown(STORE_LOCATION, &counted) < 0)
        return 1;
    if (counted)
        log_reset_cause();
    return 0;
}

// The orderly shutdown's step: the running boot disarmed.
int run_orderly_shutdown() {
    return record_orderly_shutdown(STORE_LOCATION) < 0 ? 1 : 0;
}

// The modes that update the store, each one step; none runs where the
// persistent partition is missing.
struct one_shot_mode {
    const char *name;
    int (*run)();
};
constexpr one_shot_mode ONE_SHOT_MODES[] = {
    {"update-usage-time", run_usage_time_update},
    {"increment-boot-count", run_boot_count_increment},
    {"increment-reboot-count", run_reboot_count_increment},
    {"count-boot", run_boot_count},
    {"check-unclean-shutdown", run_unclean_shutdown_check},
    {"record-orderly-shutdown", run_orderly_shutdown},
};

}  // namespace
}  // namespace usage_statistics

int main(int argc, char **argv) {
    using namespace usage_statistics;

    nrv_log_stdout();

    // Kept on purpose: never freed (src/QUIRKS.md).
    static char *mode = nullptr;
    // The same for the options of --mode show.
    static char *show_format_name = nullptr;
    static char *show_output_file = nullptr;
    gboolean version = FALSE;
    // Kept on purpose: the values as file names, passed on as given
    // (src/QUIRKS.md, mode as a file name). The modes' list is in the order
    // of ONE_SHOT_MODES, then show.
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
            // Kept on purpose: -1, status 255 (src/QUIRKS.md, bad command line).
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
    for (const one_shot_mode &m : ONE_SHOT_MODES)
        if (strcmp(mode, m.name) == 0)
            return partition_missing() ? 1 : m.run();
    // Kept on purpose: an unknown mode does nothing, status 0 (src/QUIRKS.md).
    return 0;
}
