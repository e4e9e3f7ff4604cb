#include "partition.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <glib.h>
#include <unistd.h>

#include "handles.h"

// Older C library headers know statx() but not this attribute.
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace usage_statistics {

namespace {

// statx() of `path`, its links followed. The device and the attributes come
// with every statx(); the type and the inode number are asked for.
// AT_STATX_DONT_SYNC: a network filesystem need not be asked. 0 or -errno.
int look_up(const char *path, struct statx *ret) {
    if (statx(AT_FDCWD, path, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, ret) < 0)
        return -errno;
    return 0;
}

// The ID of the mount that `path` lies on, as /proc/self/fdinfo tells it
// (Linux 3.15 and later). 0 or -errno.
int mount_id_of(const char *path, long *ret) {
    unique_fd fd{open(path, O_PATH | O_CLOEXEC)};
    if (!fd)
        return -errno;
    char info_path[sizeof "/proc/self/fdinfo/" + 12];
    snprintf(info_path, sizeof info_path, "/proc/self/fdinfo/%d", fd.get());
    unique_fd info{open(info_path, O_RDONLY | O_CLOEXEC)};
    if (!info)
        return -errno;
    // A handful of short lines: pos, flags, mnt_id, ino.
    char text[512];
    ssize_t n;
    do
        n = read(info.get(), text, sizeof text - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -errno;
    text[n] = '\0';
    const char *line = strstr(text, "\nmnt_id:");
    if (!line)
        return -EOPNOTSUPP;
    *ret = strtol(line + strlen("\nmnt_id:"), nullptr, 10);
    return 0;
}

// is_mount_point_by_parent() of `path`, whose statx() is `st`.
int compare_with_parent(const char *path, const struct statx &st) {
    // ".." of the root of a mount is the parent of its mount point.
    char parent[PATH_MAX];
    if (snprintf(parent, sizeof parent, "%s/..", path) >= static_cast<int>(sizeof parent))
        return -ENAMETOOLONG;
    struct statx parent_st;
    int r = look_up(parent, &parent_st);
    if (r < 0)
        return r;
    if (st.stx_dev_major != parent_st.stx_dev_major || st.stx_dev_minor != parent_st.stx_dev_minor)
        return 1;
    // The root is its own parent, and the root of a mount.
    if (st.stx_ino == parent_st.stx_ino)
        return 1;
    // A bind mount of a directory of the same filesystem: only the mounts
    // tell it from a directory.
    long id, parent_id;
    r = mount_id_of(path, &id);
    if (r < 0)
        return r;
    r = mount_id_of(parent, &parent_id);
    if (r < 0)
        return r;
    return id != parent_id;
}

// statx() of the path that is_mount_point() asks about: 0 when no
// directory is there (no mount point of a partition, so no mount), 1 with
// *ret filled, or -errno.
int look_up_mount_point(const char *path, struct statx *ret) {
    int r = look_up(path, ret);
    if (r == -ENOENT || r == -ENOTDIR)
        return 0;
    if (r < 0)
        return r;
    return S_ISDIR(ret->stx_mode) ? 1 : 0;
}

}  // namespace

int is_mount_point_by_parent(const char *path) {
    struct statx st;
    int r = look_up_mount_point(path, &st);
    if (r <= 0)
        return r;
    return compare_with_parent(path, st);
}

int is_mount_point(const char *path) {
    struct statx st;
    int r = look_up_mount_point(path, &st);
    if (r <= 0)
        return r;
    if (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return compare_with_parent(path, st);
}

int partition_mounted() {
    if (!USAGE_STATISTICS_REQUIRE_PARTITION_MOUNT)
        return 1;
    return is_mount_point(PARTITION_DIR);
}

int check_partition(char **ret_why) {
    int r = partition_mounted();
    if (r > 0)
        *ret_why = nullptr;
    else if (r == 0)
        *ret_why = g_strdup_printf("The persistent partition %s is not mounted", PARTITION_DIR);
    else
        *ret_why = g_strdup_printf("Failed to check whether the persistent partition %s is mounted: %s",
                                   PARTITION_DIR, g_strerror(-r));
    return r;
}

}  // namespace usage_statistics
