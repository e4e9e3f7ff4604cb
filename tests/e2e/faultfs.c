/* faultfs: a FUSE passthrough over a directory that fails chosen calls with
 * EIO, as a failing flash medium would.
 *
 *   faultfs [--fail=CALL:PATH:N]... DIRECTORY
 *
 * mounts itself over DIRECTORY and passes every call through to what lay
 * beneath it, except that the N-th call of CALL (open, create, read, write,
 * fsync, rename, fsyncdir) on PATH (as the file system sees it, "/boot-count")
 * fails with EIO; N counts from 1, over the whole life of the mount, and 0
 * fails every such call. It stays in the foreground until the mount goes
 * (umount DIRECTORY). Nothing is cached in the kernel (no attribute, entry or
 * page cache), so each call of a program reaches it, and it serves one call
 * at a time, so the counts follow the order of the calls.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

/* The directory beneath the mount, opened before mounting. */
static int base = -1;

struct fault {
    char call[16];
    char path[256];
    unsigned long nth;
    unsigned long seen;
};
#define MAX_FAULTS 32
static struct fault faults[MAX_FAULTS];
static int n_faults;

/* 0, or -EIO when this call is one to fail. */
static int fault(const char *call, const char *path) {
    for (int i = 0; i < n_faults; i++) {
        struct fault *f = &faults[i];
        if (strcmp(f->call, call) != 0 || strcmp(f->path, path) != 0)
            continue;
        f->seen++;
        if (f->nth == 0 || f->seen == f->nth)
            return -EIO;
    }
    return 0;
}

/* The path beneath the mount, relative to `base`. */
static const char *rel(const char *path) {
    return path[1] ? path + 1 : ".";
}

#define CHECK(call, path)                  \
    do {                                   \
        int fault_ = fault(call, path);    \
        if (fault_)                        \
            return fault_;                 \
    } while (0)

#define RESULT(expr) ((expr) < 0 ? -errno : 0)

static void *ff_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void) conn;
    cfg->use_ino = 1;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static int ff_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    if (fi)
        return RESULT(fstat((int) fi->fh, st));
    return RESULT(fstatat(base, rel(path), st, AT_SYMLINK_NOFOLLOW));
}

static int ff_readlink(const char *path, char *buf, size_t size) {
    ssize_t n = readlinkat(base, rel(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

static int ff_mknod(const char *path, mode_t mode, dev_t dev) {
    return RESULT(mknodat(base, rel(path), mode, dev));
}

static int ff_mkdir(const char *path, mode_t mode) {
    return RESULT(mkdirat(base, rel(path), mode));
}

static int ff_unlink(const char *path) {
    return RESULT(unlinkat(base, rel(path), 0));
}

static int ff_rmdir(const char *path) {
    return RESULT(unlinkat(base, rel(path), AT_REMOVEDIR));
}

static int ff_symlink(const char *target, const char *path) {
    return RESULT(symlinkat(target, base, rel(path)));
}

static int ff_rename(const char *from, const char *to, unsigned int flags) {
    CHECK("rename", from);
    return RESULT(renameat2(base, rel(from), base, rel(to), flags));
}

static int ff_link(const char *from, const char *to) {
    return RESULT(linkat(base, rel(from), base, rel(to), 0));
}

static int ff_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
    if (fi)
        return RESULT(fchmod((int) fi->fh, mode));
    return RESULT(fchmodat(base, rel(path), mode, 0));
}

static int ff_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi) {
    if (fi)
        return RESULT(fchown((int) fi->fh, uid, gid));
    return RESULT(fchownat(base, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int ff_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    if (fi)
        return RESULT(ftruncate((int) fi->fh, size));
    int fd = openat(base, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    int r = RESULT(ftruncate(fd, size));
    close(fd);
    return r;
}

static int ff_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
    if (fi)
        return RESULT(futimens((int) fi->fh, tv));
    return RESULT(utimensat(base, rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

static int ff_open(const char *path, struct fuse_file_info *fi) {
    CHECK("open", path);
    int fd = openat(base, rel(path), fi->flags | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t) fd;
    return 0;
}

static int ff_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
    CHECK("create", path);
    int fd = openat(base, rel(path), fi->flags | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t) fd;
    return 0;
}

static int ff_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    CHECK("read", path);
    ssize_t n = pread((int) fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int) n;
}

static int ff_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    CHECK("write", path);
    ssize_t n = pwrite((int) fi->fh, buf, size, offset);
    return n < 0 ? -errno : (int) n;
}

static int ff_statfs(const char *path, struct statvfs *st) {
    (void) path;
    return RESULT(fstatvfs(base, st));
}

static int ff_release(const char *path, struct fuse_file_info *fi) {
    (void) path;
    close((int) fi->fh);
    return 0;
}

static int ff_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
    CHECK("fsync", path);
    return RESULT(datasync ? fdatasync((int) fi->fh) : fsync((int) fi->fh));
}

static int ff_opendir(const char *path, struct fuse_file_info *fi) {
    int fd = openat(base, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int saved_errno = errno;
        close(fd);
        return -saved_errno;
    }
    fi->fh = (uint64_t) (uintptr_t) dir;
    return 0;
}

static int ff_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
    (void) path;
    (void) offset;
    (void) flags;
    DIR *dir = (DIR *) (uintptr_t) fi->fh;
    rewinddir(dir);
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        struct stat st = {.st_ino = entry->d_ino, .st_mode = (mode_t) DTTOIF(entry->d_type)};
        if (filler(buf, entry->d_name, &st, 0, 0))
            break;
    }
    return 0;
}

static int ff_releasedir(const char *path, struct fuse_file_info *fi) {
    (void) path;
    closedir((DIR *) (uintptr_t) fi->fh);
    return 0;
}

static int ff_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi) {
    CHECK("fsyncdir", path);
    int fd = dirfd((DIR *) (uintptr_t) fi->fh);
    return RESULT(datasync ? fdatasync(fd) : fsync(fd));
}

static const struct fuse_operations operations = {
    .getattr = ff_getattr,
    .readlink = ff_readlink,
    .mknod = ff_mknod,
    .mkdir = ff_mkdir,
    .unlink = ff_unlink,
    .rmdir = ff_rmdir,
    .symlink = ff_symlink,
    .rename = ff_rename,
    .link = ff_link,
    .chmod = ff_chmod,
    .chown = ff_chown,
    .truncate = ff_truncate,
    .open = ff_open,
    .read = ff_read,
    .write = ff_write,
    .statfs = ff_statfs,
    .release = ff_release,
    .fsync = ff_fsync,
    .opendir = ff_opendir,
    .readdir = ff_readdir,
    .releasedir = ff_releasedir,
    .fsyncdir = ff_fsyncdir,
    .init = ff_init,
    .create = ff_create,
    .utimens = ff_utimens,
};

static int parse_fault(const char *text) {
    if (n_faults == MAX_FAULTS)
        return -1;
    struct fault *f = &faults[n_faults];
    const char *colon = strchr(text, ':');
    const char *last = strrchr(text, ':');
    if (!colon || last == colon || (size_t) (colon - text) >= sizeof f->call ||
        (size_t) (last - colon - 1) >= sizeof f->path || colon[1] != '/')
        return -1;
    memcpy(f->call, text, (size_t) (colon - text));
    memcpy(f->path, colon + 1, (size_t) (last - colon - 1));
    char *end;
    errno = 0;
    f->nth = strtoul(last + 1, &end, 10);
    if (errno || end == last + 1 || *end)
        return -1;
    n_faults++;
    return 0;
}

int main(int argc, char **argv) {
    const char *directory = NULL;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--fail=", 7) == 0) {
            if (parse_fault(argv[i] + 7) < 0) {
                fprintf(stderr, "faultfs: bad fault %s (CALL:/PATH:N)\n", argv[i] + 7);
                return 2;
            }
        } else if (!directory) {
            directory = argv[i];
        } else {
            fprintf(stderr, "usage: faultfs [--fail=CALL:/PATH:N]... DIRECTORY\n");
            return 2;
        }
    }
    if (!directory) {
        fprintf(stderr, "usage: faultfs [--fail=CALL:/PATH:N]... DIRECTORY\n");
        return 2;
    }
    base = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) {
        perror(directory);
        return 1;
    }
    /* Foreground, one call at a time; the kernel checks the modes, as it
     * would on the medium itself. */
    char *fuse_argv[] = {argv[0], "-f", "-s", "-o", "default_permissions,fsname=faultfs,subtype=faultfs",
                         (char *) directory, NULL};
    return fuse_main(6, fuse_argv, &operations, NULL);
}
