// Unit tests of the mount check, on the machine's own mounts and temporary
// directories: through statx()'s mount-root attribute, and the way taken
// where the kernel does not report it.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_fixture.h"
#include "partition.h"

using namespace usage_statistics;

namespace {

class MountPoint : public FileTest {
public:
    // Both ways of telling, which must agree.
    void expect_mount_point(const std::string &path, int expected) {
        EXPECT_EQ(is_mount_point(path.c_str()), expected) << path;
        EXPECT_EQ(is_mount_point_by_parent(path.c_str()), expected) << path << ", by the parent";
    }
};

TEST_F(MountPoint, tells_mounts_from_directories) {
    put(dir / "file", "");
    ASSERT_EQ(symlink("/proc", p("link-to-a-mount").c_str()), 0);
    ASSERT_EQ(symlink("loop", p("loop").c_str()), 0);
    struct {
        const char *name;
        std::string path;
        int expected;
    } cases[] = {
        {"the root, its own parent", "/", 1},
        {"a filesystem of its own", "/proc", 1},
        {"a link to a mount, followed", p("link-to-a-mount"), 1},
        {"a directory", dir.string(), 0},
        {"nothing there", p("missing"), 0},
        {"below a file", p("file/below"), 0},
        {"a file, which no partition is mounted on", p("file"), 0},
        {"a link that leads nowhere but to itself", p("loop"), -ELOOP},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_mount_point(c.path, c.expected);
    }
}

// The boot tests' devices bind-mount a directory of the root's own
// filesystem: the device number is the parent's, yet it is a mount.
TEST_F(MountPoint, a_bind_mount_of_the_same_filesystem_is_a_mount) {
    if (unshare(CLONE_NEWNS) < 0)
        GTEST_SKIP() << "no mount namespace of its own here: " << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mkdir(p("backing").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p("mount-point").c_str(), 0755), 0);
    ASSERT_EQ(mount(p("backing").c_str(), p("mount-point").c_str(), nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
    expect_mount_point(p("mount-point"), 1);
    expect_mount_point(p("backing"), 0);
    ASSERT_EQ(umount2(p("mount-point").c_str(), 0), 0) << strerror(errno);
    expect_mount_point(p("mount-point"), 0);
}

}  // namespace
