// Atomic and durable replacement of a file's contents, in the manner of
// GLib's g_file_set_contents(): a ".tmp" sibling is written, synced and
// renamed over the target, and the directory is synced. Knows nothing of
// counters.
#pragma once

#include <glib.h>
#include <sys/types.h>

namespace usage_statistics {

// Every file written here gets this mode: a counter is the device's record,
// readable by all, writable by root.
inline constexpr mode_t FILE_MODE = 0644;

// Deliberately the interface's own underscore names: inside a namespace they
// are not reserved.
gboolean _file_set_contents(const char *filename, const char *contents, gssize length, GError **error);

// Sets *error (if given) in GLib's file-error domain for `saved_errno`, with
// `format` filled by the display name of `filename` and the error's text.
void set_file_error(GError **error, const char *filename, const char *format, int saved_errno);

}  // namespace usage_statistics
