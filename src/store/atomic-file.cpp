#include "atomic-file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"

namespace usage_statistics {

namespace {

// The display of `name` in `dir` (null: `name` is the whole path), to
// g_free(): what every message of this file names.
char *path_in(const char *dir, const char *name) {
    return dir ? g_build_filename(dir, name, nullptr) : g_strdup(name);
}

// Removes the temporary file `name` of `dir_fd` when a stage fails after
// making it; disarmed (a null name) once the file is complete.
struct remove_on_failure {
    int dir_fd = AT_FDCWD;
    const char *name = nullptr;
    ~remove_on_failure() {
        if (name)
            (void) unlinkat(dir_fd, name, 0);
    }
};

// Writes the `length` bytes of `contents` to `fd` and syncs them. The
// record names `name` of `dir`.
int write_all_and_sync(int fd, const char *dir, const char *name, const char *contents, size_t length,
                       GError **err) {
    while (length > 0) {
        ssize_t s = write(fd, contents, length);
        if (s < 0 && errno == EINTR)
            continue;
        if (s < 0) {
            int saved_errno = errno;
            set_file_error(err, dir, name, "Failed to write file '%s': write() failed: %s", saved_errno);
            return -saved_errno;
        }
        us_assert(static_cast<size_t>(s) <= length);
        contents += s;
        length -= static_cast<size_t>(s);
    }
    // The data must be on the medium before the rename makes it the target,
    // or a power cut could leave an empty file under the target's name.
    if (fsync(fd) < 0) {
        int saved_errno = errno;
        set_file_error(err, dir, name, "Failed to sync file '%s': %s", saved_errno);
        return -saved_errno;
    }
    return 0;
}

// Writes the contents to "<name>.tmp" in `dir` and syncs it: 0, or -errno
// with the error set and no temporary file left behind.
int write_to_temp_file(const dir_handle &dir, const char *tmp_name, const char *contents, size_t length,
                       GError **err) {
    // Declared before the descriptor, so that it runs after the close.
    remove_on_failure remove{dir.fd.get()};

    // Whatever stands at the temporary name is a stale temporary file (one
    // writer at a time replaces a file), left by a run that was cut off: it
    // is removed, whatever it is, and a new file made in its place.
    // Opened as it stands it could lead elsewhere: a link or a second name
    // would have some other file truncated and rewritten, and a FIFO would
    // keep the open waiting for ever. unlink() removes a link itself, never
    // what it leads to. Nothing there is the usual case.
    if (unlinkat(dir.fd.get(), tmp_name, 0) < 0) {
        int saved_errno = errno;
        if (saved_errno != ENOENT) {
            // Its own cause: a directory in the way, a read-only file system,
            // a directory that this process may not change.
            set_file_error(err, dir.path, tmp_name, "Failed to create file '%s': %s", saved_errno);
            return -saved_errno;
        }
    }
    // O_EXCL: a new regular file or nothing, never through a link, nor into
    // whatever may have been put there since.
    unique_fd fd{openat(dir.fd.get(), tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE)};
    if (!fd) {
        int saved_errno = errno;
        set_file_error(err, dir.path, tmp_name, "Failed to create file '%s': %s", saved_errno);
        return -saved_errno;
    }
    remove.name = tmp_name;
    // FILE_MODE whatever the process's umask.
    (void) fchmod(fd.get(), FILE_MODE);

    int r = write_all_and_sync(fd.get(), dir.path, tmp_name, contents, length, err);
    if (r < 0)
        return r;
    // g_close() takes the descriptor and sets the record itself.
    if (!g_close(fd.release(), err))
        return -EIO;

    remove.name = nullptr;
    return 0;
}

// Renames `from` to `to` in `dir`: 0, or -errno with the record set.
int rename_in(int dir_fd, const char *dir, const char *from, const char *to, GError **err) {
    if (renameat(dir_fd, from, dir_fd, to) == 0)
        return 0;
    int saved_errno = errno;
    g_autofree char *display_from = path_in(dir, from);
    g_autofree char *display_to = path_in(dir, to);
    g_autofree char *shown_from = g_filename_display_name(display_from);
    g_autofree char *shown_to = g_filename_display_name(display_to);
    g_set_error(err, G_FILE_ERROR, g_file_error_from_errno(saved_errno),
                "Failed to rename file '%s' to '%s': g_rename() failed: %s", shown_from, shown_to,
                g_strerror(saved_errno));
    return -saved_errno;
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
            set_file_error(err, nullptr, name, "Failed to create file '%s': %s", saved_errno);
            return nullptr;
        }
    }
    set_file_error(err, nullptr, dest_file, "Failed to create a temporary file for '%s': %s", EEXIST);
    return nullptr;
}

// Writes the contents to a temporary file of this writer's own beside
// `dest_file` in the directory `dir`, synced, and returns its name; null
// with the error set and nothing left behind. The file is written unnamed
// where the file system allows (O_TMPFILE), so that a writer killed while it
// writes leaves nothing, and named only once it is whole.
char *write_to_own_temp_file(const dir_handle &dir, const char *contents, size_t length, const char *dest_file,
                             GError **err) {
    unique_fd fd{openat(dir.fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, FILE_MODE)};
    if (fd) {
        (void) fchmod(fd.get(), FILE_MODE);
        if (write_all_and_sync(fd.get(), nullptr, dest_file, contents, length, err) < 0)
            return nullptr;
        return make_own_temp_name(dest_file, fd.get(), err);
    }
    int saved_errno = errno;
    // A file system without unnamed files: a named one, made new.
    if (saved_errno != EOPNOTSUPP && saved_errno != EISDIR && saved_errno != EINVAL) {
        set_file_error(err, nullptr, dir.path, "Failed to create a file in '%s': %s", saved_errno);
        return nullptr;
    }
    g_autofree char *name = make_own_temp_name(dest_file, -1, err);
    if (!name)
        return nullptr;
    remove_on_failure remove{AT_FDCWD, name};
    fd.reset(open(name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        saved_errno = errno;
        set_file_error(err, nullptr, name, "Failed to open file '%s': %s", saved_errno);
        return nullptr;
    }
    (void) fchmod(fd.get(), FILE_MODE);
    if (write_all_and_sync(fd.get(), nullptr, name, contents, length, err) < 0)
        return nullptr;
    remove.name = nullptr;
    return static_cast<char *>(g_steal_pointer(&name));
}

}  // namespace

int dir_open(dir_handle *dir) {
    if (dir->fd)
        return 0;
    dir->fd.reset(open(dir->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir->fd ? 0 : -errno;
}

gboolean publish_file_contents(const char *filename, const char *contents, gssize length, GError **error) {
    // The directory is worked out once: the temporary file is made in it,
    // and it is synced after the rename.
    g_autofree char *dir_path = g_path_get_dirname(filename);
    dir_handle dir{dir_path, {}};
    int r = dir_open(&dir);
    if (r < 0) {
        set_file_error(error, nullptr, dir_path, "Failed to create a file in '%s': %s", -r);
        return FALSE;
    }
    g_autofree char *tmp_filename = write_to_own_temp_file(dir, contents, static_cast<size_t>(length), filename, error);
    if (!tmp_filename)
        return FALSE;
    if (rename_in(AT_FDCWD, nullptr, tmp_filename, filename, error) < 0) {
        (void) g_unlink(tmp_filename);
        return FALSE;
    }
    return sync_directory(dir, error) == 0;
}

// The directory entry made by rename() is only durable once the directory
// itself is synced; without this a power cut can bring back the old count.
int sync_directory(const dir_handle &dir, GError **error) {
    if (fsync(dir.fd.get()) < 0) {
        int saved_errno = errno;
        set_file_error(error, nullptr, dir.path, "Failed to sync directory '%s': %s", saved_errno);
        return -saved_errno;
    }
    return 0;
}

void set_file_error(GError **error, const char *dir, const char *name, const char *format, int saved_errno) {
    // Nothing to build for a caller that wants no record.
    if (!error)
        return;
    g_autofree char *path = path_in(dir, name);
    g_autofree char *display_name = g_filename_display_name(path);
    const char *why = saved_errno == NOT_REGULAR ? "not a regular file" : g_strerror(saved_errno);
    g_autofree char *msg = g_strdup_printf(format, display_name, why);
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(saved_errno), msg);
}

int _file_set_contents(const dir_handle &dir, const char *name, const char *contents, size_t length,
                       bool *may_be_replaced, GError **error) {
    g_autofree char *tmp_name = g_strdup_printf("%s.tmp", name);
    int r = write_to_temp_file(dir, tmp_name, contents, length, error);
    if (r == 0) {
        r = rename_in(dir.fd.get(), dir.path, tmp_name, name, error);
        if (r < 0)
            (void) unlinkat(dir.fd.get(), tmp_name, 0);
    }
    if (r < 0) {
        if (may_be_replaced)
            *may_be_replaced = false;
        return r;
    }

    // From here on the target holds the new contents, though a power cut may
    // still bring back the old ones while the directory is not synced.
    r = sync_directory(dir, error);
    if (r < 0 && may_be_replaced)
        *may_be_replaced = true;
    return r;
}

}  // namespace usage_statistics
