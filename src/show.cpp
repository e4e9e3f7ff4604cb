#include "show.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <unistd.h>

#include "atomic-file.h"
#include "counter-store.h"
#include "partition.h"

namespace usage_statistics {

namespace {

constexpr char MODE_NAME[] = "show";

struct format_name {
    const char *name;
    show_format format;
};

constexpr format_name FORMAT_NAMES[] = {
    {"text", show_format::text},
    {"json", show_format::json},
    {"prometheus", show_format::prometheus},
};

// ----- Text, for a person -----

constexpr int64_t SECONDS_PER_HOUR = 3600;
constexpr int64_t SECONDS_PER_DAY = 24 * SECONDS_PER_HOUR;

const char *plural(int64_t n) {
    return n == 1 ? "" : "s";
}

void append_text(GString *out, const show_statistics *stats) {
    g_string_append_printf(out, "%-20s%" PRId32 "\n", "Boots:", stats->boot_count);
    g_string_append_printf(out, "%-20s%" PRId32 "\n", "Reboots:", stats->reboot_count);
    g_string_append_printf(out, "%-20s%" PRId32 "\n", "Unclean shutdowns:", stats->unclean_shutdown_count);
    g_string_append_printf(out, "%-20s%" PRId32 "\n", "Soft reboots:", stats->soft_reboot_count);
    // A negative total is one that wrapped at 32 bits (or a damaged file):
    // its days and hours are those of its magnitude, and say so.
    int64_t seconds = stats->usage_time;
    int64_t magnitude = seconds < 0 ? -seconds : seconds;
    int64_t days = magnitude / SECONDS_PER_DAY;
    int64_t hours = magnitude % SECONDS_PER_DAY / SECONDS_PER_HOUR;
    g_string_append_printf(out, "%-20s%" PRId64 " second%s (%s%" PRId64 " day%s %" PRId64 " hour%s)\n",
                           "Usage time:", seconds, plural(seconds), seconds < 0 ? "minus " : "", days, plural(days),
                           hours, plural(hours));
}

// ----- JSON, for tools: the keys are the bus's property names -----

void append_json(GString *out, const show_statistics *stats) {
    g_string_append_printf(out,
                           "{\"BootCount\": %" PRId32 ", \"RebootCount\": %" PRId32
                           ", \"UncleanShutdownCount\": %" PRId32 ", \"SoftRebootCount\": %" PRId32
                           ", \"UsageTime\": %" PRId32 "}\n",
                           stats->boot_count, stats->reboot_count, stats->unclean_shutdown_count,
                           stats->soft_reboot_count, stats->usage_time);
}

// ----- Prometheus's text format, for node_exporter's textfile collector -----

struct metric {
    const char *name;
    const char *help;
    int32_t show_statistics::*value;
};

constexpr metric METRICS[] = {
    {"usage_statistics_boots_total", "Boots of the device, as counted on its persistent partition.",
     &show_statistics::boot_count},
    {"usage_statistics_reboots_total", "Orderly reboots of the device.", &show_statistics::reboot_count},
    {"usage_statistics_unclean_shutdowns_total",
     "Boots that followed a boot which did not end in order (a power cut, a crash).",
     &show_statistics::unclean_shutdown_count},
    {"usage_statistics_soft_reboots_total",
     "Soft reboots of the device: its userspace started again on the same kernel (no boot, no reboot).",
     &show_statistics::soft_reboot_count},
    {"usage_statistics_usage_seconds_total", "Usage time of the device, summed over its boots, in seconds.",
     &show_statistics::usage_time},
};

// A HELP line would have to write a backslash as "\\" and a line end as
// "\n"; these texts have neither, so they go out as they are.
constexpr bool help_texts_need_no_escapes() {
    for (const metric &m : METRICS) {
        if (std::string_view(m.help).find_first_of("\\\n") != std::string_view::npos)
            return false;
    }
    return true;
}
static_assert(help_texts_need_no_escapes(), "a HELP text must be escaped");

// No time stamps: the textfile collector refuses files that carry them, and
// a scrape stamps the samples itself. Each count is read as an unsigned
// 32-bit number: a Prometheus counter never goes below 0, and the store's
// 32-bit wrap then lands on 0, which Prometheus takes for a counter reset
// (on the bus, and in the other formats, the same bits read as an int32).
void append_prometheus(GString *out, const show_statistics *stats) {
    for (const metric &m : METRICS) {
        g_string_append_printf(out, "# HELP %s %s\n# TYPE %s counter\n%s %" PRIu32 "\n", m.name, m.help, m.name,
                               m.name, static_cast<uint32_t>(stats->*m.value));
    }
}

// ----- What the mode says -----

// Kept on purpose: standard error, never the log, where standard output
// carries the data (src/QUIRKS.md, show's errors).
void say(const char *prefix, const char *message) {
    g_printerr("%s%s\n", prefix, message);
}

// Where the persistent partition is not mounted, its mount point is a
// directory of the root filesystem: what is there (nothing, or what was
// written beneath the mount point) is not the device's record, and a 0
// would look like a reset. True after a message.
bool partition_missing() {
    g_autofree char *why = nullptr;
    if (check_partition(&why) > 0)
        return false;
    say("", why);
    return true;
}

// The whole text, in one write() where the output takes it at once.
int write_stdout(const char *text, size_t length) {
    while (length > 0) {
        ssize_t n = write(STDOUT_FILENO, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        text += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

bool show_format_from_name(const char *name, show_format *ret) {
    for (const format_name &f : FORMAT_NAMES) {
        if (g_strcmp0(name, f.name) == 0) {
            *ret = f.format;
            return true;
        }
    }
    return false;
}

char *show_format_statistics(const show_statistics *stats, show_format format) {
    GString *out = g_string_new(nullptr);
    switch (format) {
    case show_format::text:
        append_text(out, stats);
        break;
    case show_format::json:
        append_json(out, stats);
        break;
    case show_format::prometheus:
        append_prometheus(out, stats);
        break;
    }
    return g_string_free(out, FALSE);
}

bool show_check_options(const char *mode, const char *format_name, const char *output_file,
                        show_format *ret_format, GError **error) {
    bool showing = g_strcmp0(mode, MODE_NAME) == 0;
    if (format_name && !showing) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "Option --format is only for --mode %s",
                    MODE_NAME);
        return false;
    }
    if (output_file && !showing) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "Option --output-file is only for --mode %s",
                    MODE_NAME);
        return false;
    }
    show_format format = show_format::text;
    if (format_name && !show_format_from_name(format_name, &format)) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "Unknown format '%s' for --format: text, json or prometheus", format_name);
        return false;
    }
    // An empty name would have the writer make ".tmp" in the working directory.
    if (output_file && !*output_file) {
        g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Option --output-file needs a file name");
        return false;
    }
    *ret_format = format;
    return true;
}

bool show_read_statistics(show_statistics *ret, GError **error) {
    // A counter that is not there is 0; one that cannot be read fails.
    constexpr unsigned flags = READ_MISSING_IS_ZERO | READ_QUIET;
    show_statistics stats = {};
    const struct {
        const char *path;
        int32_t *value;
    } counters[] = {
        {BOOT_COUNT_PATH, &stats.boot_count},
        {REBOOT_COUNT_PATH, &stats.reboot_count},
        {UNCLEAN_SHUTDOWN_COUNT_PATH, &stats.unclean_shutdown_count},
        {SOFT_REBOOT_COUNT_PATH, &stats.soft_reboot_count},
        {USAGE_TOTAL_PATH, &stats.usage_time},
    };
    for (const auto &c : counters)
        if (read_counter_at(AT_FDCWD, nullptr, c.path, flags, c.value, error) < 0)
            return false;
    *ret = stats;
    return true;
}

int show_run(show_format format, const char *output_file) {
    if (partition_missing())
        return 1;

    // A counter that is there but cannot be read fails the mode rather than
    // show a 0: a monitoring system would take that for a reset, and the
    // file that it reads keeps its last good values instead.
    show_statistics stats;
    g_autoptr(GError) error = nullptr;
    if (!show_read_statistics(&stats, &error)) {
        say("Could not read: ", error->message);
        return 1;
    }

    g_autofree char *text = show_format_statistics(&stats, format);
    size_t length = strlen(text);
    if (output_file) {
        if (!publish_file_contents(output_file, text, static_cast<gssize>(length), &error)) {
            say("Could not write: ", error->message);
            return 1;
        }
        return 0;
    }
    int r = write_stdout(text, length);
    if (r < 0) {
        say("Failed to write to standard output: ", g_strerror(-r));
        return 1;
    }
    return 0;
}

}  // namespace usage_statistics
