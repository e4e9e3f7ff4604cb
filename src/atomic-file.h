// Atomic and durable replacement of a file's contents, in the manner of
// GLib's g_file_set_contents(): a ".tmp" sibling is written, synced and
// renamed over the target, and the directory is synced. Knows nothing of
// counters.
#pragma once

#include <glib.h>

namespace usage_statistics {

// Deliberately the interface's own underscore names: inside a namespace they
// are not reserved.
gboolean _file_set_contents(const char *filename, const char *contents, gssize length, GError **error);

// Sets *error (if given) in GLib's file-error domain for `saved_errno`, with
// `format` filled by the display name of `filename` and the error's text.
void set_file_error(GError **error, const char *filename, const char *format, int saved_errno);

// Gives a regular file of our own that we may not open the mode that every
// file written here has (0644); false when it is not ours or not regular.
// Files left by the earlier implementation of this interface have mode 0000
// (its creation mode 2 under the service manager's umask 022), and root
// without capabilities, as the units run the program, may neither read nor
// reuse them; as their owner it may still change their mode.
bool restore_file_mode(const char *path);

}  // namespace usage_statistics
