// Atomic and durable replacement of a file's contents, in the manner of
// GLib's g_file_set_contents(): a ".tmp" sibling is written, synced and
// renamed over the target, and the directory is synced. Knows nothing of
// counters.
#pragma once

#include <glib.h>
#include <sys/types.h>

namespace usage_statistics {

// Every file written here gets this mode, whatever the process's umask:
// readable by all, writable by its owner.
inline constexpr mode_t FILE_MODE = 0644;

// Replaces the contents of `filename`, in a directory that exists, with the
// `length` bytes of `contents` (-1: up to its NUL); false with *error (if
// given) set when the file is left as it was, or when its directory could not
// be synced after the rename. The caller lets one writer at a time replace a
// file: whatever stands at its ".tmp" path is taken for a stale temporary
// file, left by a writer that was cut off.
//
// Deliberately the interface's own underscore name and form, its GLib
// precondition checks included: this program's one caller always passes
// text, its length and an empty error slot, but the contract also holds the
// forms it does not use (-1, no contents with length 0, no slot).
gboolean _file_set_contents(const char *filename, const char *contents, gssize length, GError **error);

// _file_set_contents() for this program's own callers, which pass `length`
// bytes (0 or more) and an empty slot, and need to know what a failure left:
// then *may_be_replaced (if given) is set, to true when the target may hold
// the new contents already (the rename was made, the directory could not be
// synced), to false when it certainly holds the old ones (or is still
// absent). Untouched on success. No precondition checks: they belong to the
// interface's routine, which wraps this one.
gboolean replace_file_contents(const char *filename, const char *contents, gssize length, bool *may_be_replaced,
                               GError **error);

// Replaces `filename` as replace_file_contents() does, for a file that
// writers replace without a lock between them (`--mode show
// --output-file`): each writes a temporary file of its own in the target's
// directory, so that whatever two writers do at once, and whichever is
// killed, a reader sees the old contents or one writer's whole new ones,
// and a writer that fails removes nothing but its own file.
gboolean publish_file_contents(const char *filename, const char *contents, gssize length, GError **error);

// Syncs the directory that holds `filename`, so that what was renamed into it
// or removed from it stays so after a power cut; false with *error (if given)
// set, naming the directory, when it cannot be opened or synced.
gboolean sync_directory_of(const char *filename, GError **error);

// Sets *error (if given) in GLib's file-error domain for `saved_errno`, with
// `format` filled by the display name of `filename` and the error's text.
// The one builder of the records of failed system calls on files: those of
// this replacement, and those of whoever reads files.
void set_file_error(GError **error, const char *filename, const char *format, int saved_errno);

}  // namespace usage_statistics
