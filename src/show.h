// `--mode show`: the statistics read from the counter files, by any user and
// without the bus, as text for a person, as JSON for tools, or in
// Prometheus's text format for node_exporter's textfile collector; written
// to standard output, or atomically into a file.
#pragma once

#include <cstdint>
#include <glib.h>

namespace usage_statistics {

// The five counts, as the bus serves them.
struct show_statistics {
    int32_t boot_count;
    int32_t reboot_count;
    int32_t unclean_shutdown_count;
    int32_t soft_reboot_count;
    int32_t usage_time;
};

enum class show_format {
    text,
    json,
    prometheus,
};

// The format that `name` names: "text", "json" or "prometheus", compared
// byte for byte. False, with *ret untouched, for any other name.
bool show_format_from_name(const char *name, show_format *ret);

// `stats` in `format`, every line ended: a new string (g_free()). Nothing
// but the values decides the text, so that a test reaches every format
// without files.
char *show_format_statistics(const show_statistics *stats, show_format format);

// The checks of the command line that GLib's parser cannot make: --format
// and --output-file belong to --mode show only, --format names a format,
// --output-file a file. On success *ret_format holds the format to show in
// (text when none is given); false, with *error set in G_OPTION_ERROR and
// *ret_format untouched, for a command line to refuse.
bool show_check_options(const char *mode, const char *format_name, const char *output_file,
                        show_format *ret_format, GError **error);

// Reads the five counter files as they stand, without the store's lock:
// each is replaced whole, so a reader sees its old or its new count. An
// absent counter is 0, as on the bus. False, with *error set and *ret
// untouched, when one is there that cannot be read.
bool show_read_statistics(show_statistics *ret, GError **error);

// The mode: reads the statistics where the persistent partition is
// mounted, and writes them in `format` to standard output, or, with
// `output_file`, atomically and durably to that file (mode 0644). Its
// messages go to standard error. The exit status: 0, or 1 after a message,
// with nothing written.
int show_run(show_format format, const char *output_file);

}  // namespace usage_statistics
