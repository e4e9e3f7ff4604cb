// Unit tests of --mode show's formats and command-line checks: values in,
// text out, with no file read.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include <glib.h>

#include "show.h"

using namespace usage_statistics;

namespace {

std::string formatted(const show_statistics &stats, show_format format) {
    g_autofree char *text = show_format_statistics(&stats, format);
    return text;
}

std::string prometheus(const char *boots, const char *reboots, const char *unclean, const char *soft,
                       const char *usage) {
    return std::string("# HELP usage_statistics_boots_total Boots of the device, as counted on its persistent "
                       "partition.\n"
                       "# TYPE usage_statistics_boots_total counter\n"
                       "usage_statistics_boots_total ") +
           boots +
           "\n"
           "# HELP usage_statistics_reboots_total Orderly reboots of the device.\n"
           "# TYPE usage_statistics_reboots_total counter\n"
           "usage_statistics_reboots_total " +
           reboots +
           "\n"
           "# HELP usage_statistics_unclean_shutdowns_total Boots that followed a boot which did not end in "
           "order (a power cut, a crash).\n"
           "# TYPE usage_statistics_unclean_shutdowns_total counter\n"
           "usage_statistics_unclean_shutdowns_total " +
           unclean +
           "\n"
           "# HELP usage_statistics_soft_reboots_total Soft reboots of the device: its userspace started again on "
           "the same kernel (no boot, no reboot).\n"
           "# TYPE usage_statistics_soft_reboots_total counter\n"
           "usage_statistics_soft_reboots_total " +
           soft +
           "\n"
           "# HELP usage_statistics_usage_seconds_total Usage time of the device, summed over its boots, in "
           "seconds.\n"
           "# TYPE usage_statistics_usage_seconds_total counter\n"
           "usage_statistics_usage_seconds_total " +
           usage + "\n";
}

struct format_case {
    const char *name;
    show_statistics stats;
    const char *text;
    const char *json;
    std::string prometheus;
};

TEST(ShowFormats, each_format_of_each_value) {
    const format_case cases[] = {
        {"nothing counted yet",
         {0, 0, 0, 0, 0},
         "Boots:              0\n"
         "Reboots:            0\n"
         "Unclean shutdowns:  0\n"
         "Soft reboots:       0\n"
         "Usage time:         0 seconds (0 days 0 hours)\n",
         "{\"BootCount\": 0, \"RebootCount\": 0, \"UncleanShutdownCount\": 0, "
         "\"SoftRebootCount\": 0, \"UsageTime\": 0}\n",
         prometheus("0", "0", "0", "0", "0")},
        {"a device in use",
         {42, 17, 3, 5, 3600 * 49 + 59 * 60 + 59},
         "Boots:              42\n"
         "Reboots:            17\n"
         "Unclean shutdowns:  3\n"
         "Soft reboots:       5\n"
         "Usage time:         179999 seconds (2 days 1 hour)\n",
         "{\"BootCount\": 42, \"RebootCount\": 17, \"UncleanShutdownCount\": 3, "
         "\"SoftRebootCount\": 5, \"UsageTime\": 179999}\n",
         prometheus("42", "17", "3", "5", "179999")},
        // Five values of different lengths, so that two swapped fields show.
        {"each count in its own place",
         {1, 22, 333, 55555, 4444},
         "Boots:              1\n"
         "Reboots:            22\n"
         "Unclean shutdowns:  333\n"
         "Soft reboots:       55555\n"
         "Usage time:         4444 seconds (0 days 1 hour)\n",
         "{\"BootCount\": 1, \"RebootCount\": 22, \"UncleanShutdownCount\": 333, "
         "\"SoftRebootCount\": 55555, \"UsageTime\": 4444}\n",
         prometheus("1", "22", "333", "55555", "4444")},
        {"one of each",
         {1, 1, 1, 1, 86400 + 3600 + 61},
         "Boots:              1\n"
         "Reboots:            1\n"
         "Unclean shutdowns:  1\n"
         "Soft reboots:       1\n"
         "Usage time:         90061 seconds (1 day 1 hour)\n",
         "{\"BootCount\": 1, \"RebootCount\": 1, \"UncleanShutdownCount\": 1, "
         "\"SoftRebootCount\": 1, \"UsageTime\": 90061}\n",
         prometheus("1", "1", "1", "1", "90061")},
        {"one second",
         {0, 0, 0, 0, 1},
         "Boots:              0\n"
         "Reboots:            0\n"
         "Unclean shutdowns:  0\n"
         "Soft reboots:       0\n"
         "Usage time:         1 second (0 days 0 hours)\n",
         "{\"BootCount\": 0, \"RebootCount\": 0, \"UncleanShutdownCount\": 0, "
         "\"SoftRebootCount\": 0, \"UsageTime\": 1}\n",
         prometheus("0", "0", "0", "0", "1")},
        // The 32-bit edges: the bus's int32 in text and JSON; for Prometheus
        // the same bits unsigned, so a count that wrapped never reads as
        // negative.
        {"the highest counts",
         {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
         "Boots:              2147483647\n"
         "Reboots:            2147483647\n"
         "Unclean shutdowns:  2147483647\n"
         "Soft reboots:       2147483647\n"
         "Usage time:         2147483647 seconds (24855 days 3 hours)\n",
         "{\"BootCount\": 2147483647, \"RebootCount\": 2147483647, \"UncleanShutdownCount\": 2147483647, "
         "\"SoftRebootCount\": 2147483647, "
         "\"UsageTime\": 2147483647}\n",
         prometheus("2147483647", "2147483647", "2147483647", "2147483647", "2147483647")},
        {"counts past the int32 range",
         {INT32_MIN, -1, INT32_MIN + 1, -7, INT32_MIN},
         "Boots:              -2147483648\n"
         "Reboots:            -1\n"
         "Unclean shutdowns:  -2147483647\n"
         "Soft reboots:       -7\n"
         "Usage time:         -2147483648 seconds (minus 24855 days 3 hours)\n",
         "{\"BootCount\": -2147483648, \"RebootCount\": -1, \"UncleanShutdownCount\": -2147483647, "
         "\"SoftRebootCount\": -7, "
         "\"UsageTime\": -2147483648}\n",
         prometheus("2147483648", "4294967295", "2147483649", "4294967289", "2147483648")},
        {"a second short of zero",
         {0, 0, 0, 0, -1},
         "Boots:              0\n"
         "Reboots:            0\n"
         "Unclean shutdowns:  0\n"
         "Soft reboots:       0\n"
         "Usage time:         -1 seconds (minus 0 days 0 hours)\n",
         "{\"BootCount\": 0, \"RebootCount\": 0, \"UncleanShutdownCount\": 0, "
         "\"SoftRebootCount\": 0, \"UsageTime\": -1}\n",
         prometheus("0", "0", "0", "0", "4294967295")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatted(c.stats, show_format::text), c.text);
        EXPECT_EQ(formatted(c.stats, show_format::json), c.json);
        EXPECT_EQ(formatted(c.stats, show_format::prometheus), c.prometheus);
    }
}

TEST(ShowFormats, names) {
    const struct {
        const char *name;
        bool known;
        show_format format;
    } cases[] = {
        {"text", true, show_format::text},
        {"json", true, show_format::json},
        {"prometheus", true, show_format::prometheus},
        {"", false, {}},
        {"JSON", false, {}},
        {"json ", false, {}},
        {"prom", false, {}},
        {"openmetrics", false, {}},
        {nullptr, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        // Untouched unless the name is known.
        show_format format = static_cast<show_format>(-1);
        EXPECT_EQ(show_format_from_name(c.name, &format), c.known);
        EXPECT_EQ(format, c.known ? c.format : static_cast<show_format>(-1));
    }
}

TEST(ShowOptions, belong_to_the_show_mode_and_must_name_something) {
    const struct {
        const char *mode;
        const char *format;
        const char *output_file;
        const char *error;  // nullptr: accepted
        show_format format_shown;
    } cases[] = {
        {"show", nullptr, nullptr, nullptr, show_format::text},
        {"show", "text", nullptr, nullptr, show_format::text},
        {"show", "json", "/some/file", nullptr, show_format::json},
        {"show", "prometheus", "relative.prom", nullptr, show_format::prometheus},
        {"show", nullptr, "/some/file", nullptr, show_format::text},
        // Without --mode show neither option means anything.
        {nullptr, nullptr, nullptr, nullptr, show_format::text},
        {"increment-boot-count", nullptr, nullptr, nullptr, show_format::text},
        {nullptr, "json", nullptr, "Option --format is only for --mode show", {}},
        {"update-usage-time", "text", nullptr, "Option --format is only for --mode show", {}},
        {"Show", "json", nullptr, "Option --format is only for --mode show", {}},
        {nullptr, nullptr, "/some/file", "Option --output-file is only for --mode show", {}},
        {"increment-reboot-count", "bogus", "/some/file", "Option --format is only for --mode show", {}},
        {"show", "xml", nullptr, "Unknown format 'xml' for --format: text, json or prometheus", {}},
        {"show", "", nullptr, "Unknown format '' for --format: text, json or prometheus", {}},
        {"show", "json", "", "Option --output-file needs a file name", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode ? c.mode : "(no mode)") + " / " + (c.format ? c.format : "(no format)") +
                     " / " + (c.output_file ? c.output_file : "(no file)"));
        show_format format = static_cast<show_format>(-1);
        g_autoptr(GError) error = nullptr;
        bool accepted = show_check_options(c.mode, c.format, c.output_file, &format, &error);
        if (c.error) {
            EXPECT_FALSE(accepted);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->domain, G_OPTION_ERROR);
            EXPECT_STREQ(error->message, c.error);
            EXPECT_EQ(format, static_cast<show_format>(-1));
        } else {
            EXPECT_TRUE(accepted);
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(format, c.format_shown);
        }
    }
}

}  // namespace
