#include "atomic-file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "handles.h"
#include "log.h"

namespace usage_statistics {

// 0644: a counter is the device's record, readable by all, writable by root.
constexpr mode_t FILE_MODE = 0644;

namespace {

// Removes the temporary file when a stage fails after making it; disarmed
// (a null path) once the file is complete.
struct remove_on_failure {
    const char *path = nullptr;
    ~remove_on_failure() {
        if (path)
            (void) g_unlink(path);
    }
};

// The directory entry made by rename() is only durable once the directory
// itself is synced; without this a power cut can bring back the old count.
gboolean sync_directory_of(const char *filename, GError **error) {
    g_autofree char *dir = g_path_get_dirname(filename);
    unique_fd fd{open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd || fsync(fd.get()) < 0) {
        set_file_error(error, dir, "Failed to sync directory '%s': %s", errno);
        return FALSE;
    }
    return TRUE;
}

// Writes the contents to "<dest_file>.tmp" and syncs it. Returns the temporary
// path, or null with the error set and no temporary file left behind.
char *write_to_temp_file(const char *contents, gssize length, const char *dest_file, GError **err) {
    g_autofree char *tmp_name = g_strdup_printf("%s.tmp", dest_file);
    // Declared before the descriptor, so that it runs after the close.
    remove_on_failure remove;

    unique_fd fd{creat(tmp_name, FILE_MODE)};
    // A stale temporary file of mode 0000 cannot be reused without
    // capabilities; it is nobody else's (writers take the store's lock).
    if (!fd && errno == EACCES && restore_file_mode(tmp_name))
        fd.reset(creat(tmp_name, FILE_MODE));
    if (!fd) {
        // The creation's own error is the one that explains the failure; a
        // later access() test would say "No such file or directory" for a
        // read-only file system and nothing at all for a directory.
        set_file_error(err, tmp_name, "Failed to create file '%s': %s", errno);
        return nullptr;
    }
    remove.path = tmp_name;
    // A stale temporary file keeps its old mode when creat() reuses it, and
    // the rename would hand that mode to the counter; one left behind by an
    // older version may well be writable by any user.
    (void) fchmod(fd.get(), FILE_MODE);

    while (length > 0) {
        gssize s = write(fd.get(), contents, static_cast<size_t>(length));
        if (s < 0 && errno == EINTR)
            continue;
        if (s < 0) {
            set_file_error(err, tmp_name, "Failed to write file '%s': write() failed: %s", errno);
            return nullptr;
        }
        us_assert(s <= length);
        contents += s;
        length -= s;
    }

    // The data must be on the medium before the rename makes it the counter,
    // or a power cut could leave an empty file under the counter's name.
    if (fsync(fd.get()) < 0) {
        set_file_error(err, tmp_name, "Failed to sync file '%s': %s", errno);
        return nullptr;
    }
    // g_close() takes the descriptor and sets the record itself.
    if (!g_close(fd.release(), err))
        return nullptr;

    remove.path = nullptr;
    return static_cast<char *>(g_steal_pointer(&tmp_name));
}

}  // namespace

bool restore_file_mode(const char *path) {
    // lstat() first: chmod() would follow a link to some other file.
    struct stat st;
    if (lstat(path, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
        return false;
    return chmod(path, FILE_MODE) == 0;
}

void set_file_error(GError **error, const char *filename, const char *format, int saved_errno) {
    g_autofree char *display_name = g_filename_display_name(filename);
    g_autofree char *msg = g_strdup_printf(format, display_name, g_strerror(saved_errno));
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), msg);
}

gboolean _file_set_contents(const char *filename, const char *contents, gssize length, GError **error) {
    us_return_val_if_fail(filename != NULL, FALSE);
    us_return_val_if_fail(error == NULL || *error == NULL, FALSE);
    us_return_val_if_fail(contents != NULL || length == 0, FALSE);
    us_return_val_if_fail(length >= -1, FALSE);

    if (length == -1)
        length = static_cast<gssize>(strlen(contents));

    g_autofree char *tmp_filename = write_to_temp_file(contents, length, filename, error);
    if (!tmp_filename)
        return FALSE;

    if (rename(tmp_filename, filename) < 0) {
        int saved_errno = errno;
        g_autofree char *display_tmp = g_filename_display_name(tmp_filename);
        g_autofree char *display_target = g_filename_display_name(filename);
        GError *rename_error =
            g_error_new(G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                        "Failed to rename file '%s' to '%s': g_rename() failed: %s", display_tmp,
                        display_target, g_strerror(saved_errno));
        (void) g_unlink(tmp_filename);
        // Hands the record to the caller, or frees it when there is no slot.
        g_propagate_error(error, rename_error);
        return FALSE;
    }

    return sync_directory_of(filename, error);
}

}  // namespace usage_statistics
