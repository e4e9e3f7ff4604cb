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

// Writes the contents to "<dest_file>.tmp" and syncs it. Returns the temporary
// path, or null with the error set and no temporary file left behind.
char *write_to_temp_file(const char *contents, gssize length, const char *dest_file, GError **err) {
    g_autofree char *tmp_name = g_strdup_printf("%s.tmp", dest_file);
    // Declared before the descriptor, so that it runs after the close.
    remove_on_failure remove;

    // Whatever stands at the temporary path is a stale temporary file (one
    // writer at a time replaces a file), left by a run that was cut off: it
    // is removed, whatever it is, and a new file made in its place.
    // Opened as it stands it could lead elsewhere: a link or a second name
    // would have some other file truncated and rewritten, and a FIFO would
    // keep the open waiting for ever. unlink() removes a link itself, never
    // what it leads to. Nothing there is the usual case.
    if (unlink(tmp_name) < 0) {
        int saved_errno = errno;
        if (saved_errno != ENOENT) {
            // Its own cause: a directory in the way, a read-only file system,
            // a directory that this process may not change.
            set_file_error(err, tmp_name, "Failed to create file '%s': %s", saved_errno);
            return nullptr;
        }
    }
    // O_EXCL: a new regular file or nothing, never through a link, nor into
    // whatever may have been put there since.
    unique_fd fd{open(tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE)};
    if (!fd) {
        int saved_errno = errno;
        set_file_error(err, tmp_name, "Failed to create file '%s': %s", saved_errno);
        return nullptr;
    }
    remove.path = tmp_name;
    // FILE_MODE whatever the process's umask.
    (void) fchmod(fd.get(), FILE_MODE);

    while (length > 0) {
        gssize s = write(fd.get(), contents, static_cast<size_t>(length));
        if (s < 0 && errno == EINTR)
            continue;
        if (s < 0) {
            int saved_errno = errno;
            set_file_error(err, tmp_name, "Failed to write file '%s': write() failed: %s", saved_errno);
            return nullptr;
        }
        us_assert(s <= length);
        contents += s;
        length -= s;
    }

    // The data must be on the medium before the rename makes it the target,
    // or a power cut could leave an empty file under the target's name.
    if (fsync(fd.get()) < 0) {
        int saved_errno = errno;
        set_file_error(err, tmp_name, "Failed to sync file '%s': %s", saved_errno);
        return nullptr;
    }
    // g_close() takes the descriptor and sets the record itself.
    if (!g_close(fd.release(), err))
        return nullptr;

    remove.path = nullptr;
    return static_cast<char *>(g_steal_pointer(&tmp_name));
}

// Writes the `length` bytes of `contents` to `fd` and syncs them. The
// record names `path`.
bool write_all_and_sync(int fd, const char *path, const char *contents, gssize length, GError **err) {
    while (length > 0) {
        gssize s = write(fd, contents, static_cast<size_t>(length));
        if (s < 0 && errno == EINTR)
            continue;
        if (s < 0) {
            int saved_errno = errno;
            set_file_error(err, path, "Failed to write file '%s': write() failed: %s", saved_errno);
            return false;
        }
        contents += s;
        length -= s;
    }
    if (fsync(fd) < 0) {
        int saved_errno = errno;
        set_file_error(err, path, "Failed to sync file '%s': %s", saved_errno);
        return false;
    }
    return true;
}

// A name in the target's directory that no other writer uses:
// "<dest_file>.tmp-" and six random characters, made as a new file (or
// given to the unnamed file `fd`, where that is not -1). Returns the name,
// or null with the error set.
char *make_own_temp_name(const char *dest_file, int fd, GError **err) {
    for (int attempt = 0; attempt < 100; attempt++) {
        g_autofree char *name = g_strdup_printf("%s.tmp-%06" G_GINT32_MODIFIER "x", dest_file,
                                                g_random_int_range(0, 0x1000000));
        int r;
        if (fd >= 0) {
            g_autofree char *proc_path = g_strdup_printf("/proc/self/fd/%d", fd);
            r = linkat(AT_FDCWD, proc_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW);
        } else {
            unique_fd made{open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE)};
            r = made ? 0 : -1;
        }
        if (r == 0)
            return static_cast<char *>(g_steal_pointer(&name));
        int saved_errno = errno;
        if (saved_errno != EEXIST) {
            set_file_error(err, name, "Failed to create file '%s': %s", saved_errno);
            return nullptr;
        }
    }
    set_file_error(err, dest_file, "Failed to create a temporary file for '%s': %s", EEXIST);
    return nullptr;
}

// Writes the contents to a temporary file of this writer's own beside
// `dest_file`, synced, and returns its name; null with the error set and
// nothing left behind. The file is written unnamed where the file system
// allows (O_TMPFILE), so that a writer killed while it writes leaves
// nothing, and named only once it is whole.
char *write_to_own_temp_file(const char *contents, gssize length, const char *dest_file, GError **err) {
    g_autofree char *dir = g_path_get_dirname(dest_file);
    unique_fd fd{open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, FILE_MODE)};
    if (fd) {
        (void) fchmod(fd.get(), FILE_MODE);
        if (!write_all_and_sync(fd.get(), dest_file, contents, length, err))
            return nullptr;
        return make_own_temp_name(dest_file, fd.get(), err);
    }
    int saved_errno = errno;
    // A file system without unnamed files: a named one, made new.
    if (saved_errno != EOPNOTSUPP && saved_errno != EISDIR && saved_errno != EINVAL) {
        set_file_error(err, dir, "Failed to create a file in '%s': %s", saved_errno);
        return nullptr;
    }
    g_autofree char *name = make_own_temp_name(dest_file, -1, err);
    if (!name)
        return nullptr;
    remove_on_failure remove{name};
    fd.reset(open(name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        saved_errno = errno;
        set_file_error(err, name, "Failed to open file '%s': %s", saved_errno);
        return nullptr;
    }
    (void) fchmod(fd.get(), FILE_MODE);
    if (!write_all_and_sync(fd.get(), name, contents, length, err))
        return nullptr;
    remove.path = nullptr;
    return static_cast<char *>(g_steal_pointer(&name));
}

}  // namespace

gboolean publish_file_contents(const char *filename, const char *contents, gssize length, GError **error) {
    g_autofree char *tmp_filename = write_to_own_temp_file(contents, length, filename, error);
    if (!tmp_filename)
        return FALSE;
    if (rename(tmp_filename, filename) < 0) {
        int saved_errno = errno;
        g_autofree char *display_tmp = g_filename_display_name(tmp_filename);
        g_autofree char *display_target = g_filename_display_name(filename);
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                    "Failed to rename file '%s' to '%s': g_rename() failed: %s", display_tmp, display_target,
                    g_strerror(saved_errno));
        (void) g_unlink(tmp_filename);
        return FALSE;
    }
    return sync_directory_of(filename, error);
}

// The directory entry made by rename() is only durable once the directory
// itself is synced; without this a power cut can bring back the old count.
gboolean sync_directory_of(const char *filename, GError **error) {
    g_autofree char *dir = g_path_get_dirname(filename);
    unique_fd fd{open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!fd || fsync(fd.get()) < 0) {
        int saved_errno = errno;
        set_file_error(error, dir, "Failed to sync directory '%s': %s", saved_errno);
        return FALSE;
    }
    return TRUE;
}

void set_file_error(GError **error, const char *filename, const char *format, int saved_errno) {
    // Nothing to build for a caller that wants no record.
    if (!error)
        return;
    g_autofree char *display_name = g_filename_display_name(filename);
    g_autofree char *msg = g_strdup_printf(format, display_name, g_strerror(saved_errno));
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), msg);
}

gboolean replace_file_contents(const char *filename, const char *contents, gssize length, bool *may_be_replaced,
                               GError **error) {
    g_autofree char *tmp_filename = write_to_temp_file(contents, length, filename, error);
    if (!tmp_filename) {
        if (may_be_replaced)
            *may_be_replaced = false;
        return FALSE;
    }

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
        if (may_be_replaced)
            *may_be_replaced = false;
        return FALSE;
    }

    // From here on the target holds the new contents, though a power cut may
    // still bring back the old ones while the directory is not synced.
    if (!sync_directory_of(filename, error)) {
        if (may_be_replaced)
            *may_be_replaced = true;
        return FALSE;
    }
    return TRUE;
}

gboolean _file_set_contents(const char *filename, const char *contents, gssize length, GError **error) {
    us_return_val_if_fail(filename != NULL, FALSE);
    us_return_val_if_fail(error == NULL || *error == NULL, FALSE);
    us_return_val_if_fail(contents != NULL || length == 0, FALSE);
    us_return_val_if_fail(length >= -1, FALSE);

    if (length == -1)
        length = static_cast<gssize>(strlen(contents));

    return replace_file_contents(filename, contents, length, nullptr, error);
}

}  // namespace usage_statistics
