// Whether the persistent partition is mounted. The counters live on it; where
// it is not mounted, its mount point is a directory of the root filesystem,
// and a count written there would be hidden again once the partition mounts.
#pragma once

#include "paths.h"

namespace usage_statistics {

inline constexpr char PARTITION_DIR[] = USAGE_STATISTICS_PERSISTENT_DIR;

// 1 when `path` (its links followed) is a directory that is the root of a
// mount, a bind mount of a directory of the same filesystem included; 0 when
// it is not, or no directory is there; -errno when that cannot be told. One statx() where the kernel
// reports the roots of mounts (Linux 5.8 and later).
int is_mount_point(const char *path);

// How is_mount_point() tells it where the kernel does not report them: the
// device against the parent's, then the mount IDs. Apart, so that a test can
// reach it on any kernel.
int is_mount_point_by_parent(const char *path);

// Whether the store may count: 1 when the partition is mounted, or when this
// build keeps the statistics on the root filesystem (then nothing is asked);
// 0 when it is not mounted; -errno when that cannot be told. Asked anew for
// every read and update of the bus service, so it costs one system call.
int partition_mounted();

// partition_mounted(), and where the store may not count, the one text that
// says why (to g_free()): that the partition is not mounted (0), or that it
// could not be told (-errno). Where it may (1), *ret_why is nullptr.
int check_partition(char **ret_why);

}  // namespace usage_statistics
