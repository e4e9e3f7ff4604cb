// Atomic and durable replacement of a file's contents, in the manner of
// GLib's g_file_set_contents(), on a directory handle: a ".tmp" sibling is
// written, synced and renamed over the target, and the directory is synced
// through the handle. Knows nothing of counters.
#pragma once

#include <cerrno>
#include <cstddef>
#include <glib.h>
#include <sys/types.h>

#include "handles.h"

namespace usage_statistics {

// Every file written here gets this mode, whatever the process's umask:
// readable by all, writable by its owner.
inline constexpr mode_t FILE_MODE = 0644;

// A directory that files are made, replaced and removed in, opened once and
// named by `path` in every message. No descriptor while it is not open.
struct dir_handle {
    const char *path = nullptr;
    unique_fd fd;
};

// Opens `dir` (path set, no descriptor yet) as a directory handle, once:
// one that is open stays as it is. 0, or -errno (ENOENT: not there).
int dir_open(dir_handle *dir);

// Replaces the contents of `name` in the open directory `dir` with the
// `length` bytes of `contents`: 0, or -errno with *error (if given) set when
// the file is left as it was, or when the directory could not be synced
// after the rename. On a failure *may_be_replaced (if given) tells whether
// the target may hold the new contents already (the rename was made, the
// directory could not be synced), or certainly holds the old ones (or is
// still absent); it is untouched on success. The caller lets one writer at a
// time replace a file: whatever stands at its ".tmp" name is taken for a
// stale temporary file, left by a writer that was cut off.
int _file_set_contents(const dir_handle &dir, const char *name, const char *contents, size_t length,
                       bool *may_be_replaced, GError **error);

// Replaces `filename` as _file_set_contents() does, for a file that writers
// replace without a lock between them (`--mode show --output-file`): each
// writes a temporary file of its own in the target's directory, so that
// whatever two writers do at once, and whichever is killed, a reader sees
// the old contents or one writer's whole new ones, and a writer that fails
// removes nothing but its own file.
gboolean publish_file_contents(const char *filename, const char *contents, gssize length, GError **error);

// Syncs the open directory `dir`, so that what was renamed into it or
// removed from it stays so after a power cut: 0, or -errno with *error (if
// given) set, naming the directory.
int sync_directory(const dir_handle &dir, GError **error);

// What stands in for an errno where a file is there but is no regular file
// (a directory, a FIFO, a device): its text is "not a regular file". No call
// here fails with it on a file that it opened.
inline constexpr int NOT_REGULAR = EBADFD;

// Sets *error (if given) in GLib's file-error domain for `saved_errno` (or
// NOT_REGULAR), with `format` filled by the display name of `name` in the
// directory `dir` (null: `name` is the whole path) and the error's text.
// The one builder of the records of failed calls on files: those of this
// replacement, and those of whoever reads files.
void set_file_error(GError **error, const char *dir, const char *name, const char *format, int saved_errno);

}  // namespace usage_statistics
