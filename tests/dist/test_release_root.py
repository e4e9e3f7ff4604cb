"""scripts/release-root: the Debian 13 build root that scripts/test runs the
suite in again. Inside, /dev is a tmpfs of the root's own with the nodes the
tests use and no other, so that nothing inside can change the host's device
nodes (a chmod of /dev/null inside leaves the host's as it was) or add one
to the host's /dev, and where the devices controller is there, no other node
(the kernel's log, say) can be made or opened; the cached root is never written
(each run has an overlay of its own); the checkout is read-only there, its
build tree the release's own; and the command's exit status comes back.

Environment: USAGE_STATISTICS_SOURCE_DIR.
"""

import json
import os
import stat
import subprocess
import sys
import unittest

SOURCE_DIR = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
# ctest's SKIP_RETURN_CODE.
SKIPPED = 77
RELEASE_ROOT = os.path.join(SOURCE_DIR, "scripts", "release-root")
PROBE_NODE = "/dev/release-root-probe"
PROBE_FILE = "/etc/release-root-probe"
# A first run also builds the root: a few minutes at most.
TIMEOUT = 1200

# What the probe does inside, and what it reports: it changes what a
# careless program might (the mode of /dev/null, a node of its own in /dev,
# a file in the root), then describes /dev.
PROBE = r"""
import json, os, stat, subprocess, sys
os.chmod("/dev/null", 0o600)
os.mknod(sys.argv[1], 0o600 | stat.S_IFCHR, os.makedev(1, 3))
open(sys.argv[2], "w").close()
nodes = {}
for top, dirs, files in os.walk("/dev"):
    for name in dirs + files:
        path = os.path.join(top, name)
        st = os.lstat(path)
        if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
            nodes[path] = ["b" if stat.S_ISBLK(st.st_mode) else "c", os.major(st.st_rdev), os.minor(st.st_rdev)]
mounts = {}
with open("/proc/self/mountinfo") as f:
    for line in f:
        fields = line.split()
        mounts[fields[4]] = fields[fields.index("-") + 1]
try:
    open(os.path.join(sys.argv[3], "release-root-probe"), "w").close()
    checkout_writable = True
except OSError:
    checkout_writable = False
open(os.path.join(sys.argv[3], "build", "release-root-probe"), "w").close()
# A device of the host's that the root's /dev leaves out (the kernel's log),
# as a careless mknod would reach it.
try:
    os.mknod("/tmp/other-device", 0o600 | stat.S_IFCHR, os.makedev(int(sys.argv[4]), int(sys.argv[5])))
    os.close(os.open("/tmp/other-device", os.O_RDONLY))
    other_device = "opened"
except OSError as e:
    other_device = e.strerror
json.dump({"other_device": other_device, "nodes": nodes, "mounts": mounts, "checkout_writable": checkout_writable,
           "release": os.environ.get("USAGE_STATISTICS_RELEASE_ROOT"),
           "os": open("/etc/os-release").read()}, sys.stdout)
"""


def device_facts(path):
    st = os.lstat(path)
    return (st.st_ino, st.st_dev, st.st_mode, st.st_rdev, st.st_uid, st.st_gid)


class ReleaseRootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        check = subprocess.run([RELEASE_ROOT, "check"], capture_output=True, text=True, timeout=60)
        if check.returncode != 0:
            print(f"SKIP: the Debian 13 build root cannot be made here: {check.stdout.strip()}")
            sys.exit(SKIPPED)
        built = subprocess.run([RELEASE_ROOT, "build"], capture_output=True, text=True, timeout=TIMEOUT)
        if built.returncode != 0:
            raise AssertionError(f"release-root build failed ({built.returncode}):\n{built.stderr}")
        cls.cached_root = built.stdout.strip().splitlines()[-1]
        cls.host_dev_null = device_facts("/dev/null")
        for path in (PROBE_NODE, os.path.join(SOURCE_DIR, "build", "trixie", "release-root-probe")):
            if os.path.lexists(path):
                os.unlink(path)
        other_device = os.stat("/dev/kmsg").st_rdev
        try:
            r = subprocess.run([RELEASE_ROOT, "run", "python3", "-c", PROBE, PROBE_NODE, PROBE_FILE, SOURCE_DIR,
                                str(os.major(other_device)), str(os.minor(other_device))],
                               capture_output=True, text=True, timeout=TIMEOUT)
        finally:
            # Should the host's /dev ever be the root's, what the probe did
            # to it is undone (the checks below fail all the same): a
            # /dev/null of another mode breaks every apt run of the machine.
            cls.host_dev_null_after = device_facts("/dev/null")
            cls.probe_node_on_host = os.path.lexists(PROBE_NODE)
            if cls.host_dev_null_after != cls.host_dev_null:
                os.chmod("/dev/null", stat.S_IMODE(cls.host_dev_null[2]))
            if cls.probe_node_on_host:
                os.unlink(PROBE_NODE)
        if r.returncode != 0:
            raise AssertionError(f"the probe failed inside ({r.returncode}):\n{r.stdout}{r.stderr}")
        cls.inside = json.loads(r.stdout)

    def test_the_hosts_dev_is_untouched(self):
        self.assertEqual(self.host_dev_null_after, self.host_dev_null)
        self.assertFalse(self.probe_node_on_host, "a node made inside appeared in the host's /dev")

    def test_dev_is_a_tmpfs_of_its_own_with_the_tests_nodes_only(self):
        self.assertEqual(self.inside["mounts"].get("/dev"), "tmpfs")
        self.assertEqual(self.inside["mounts"].get("/dev/pts"), "devpts")
        expected = {"/dev/null": ["c", 1, 3], "/dev/zero": ["c", 1, 5], "/dev/full": ["c", 1, 7],
                    "/dev/random": ["c", 1, 8], "/dev/urandom": ["c", 1, 9], "/dev/tty": ["c", 5, 0],
                    "/dev/fuse": ["c", 10, 229], "/dev/pts/ptmx": ["c", 5, 2], PROBE_NODE: ["c", 1, 3]}
        self.assertEqual(self.inside["nodes"], expected)

    def test_no_other_device_can_be_made_or_opened(self):
        if not os.path.exists("/sys/fs/cgroup/devices/devices.deny"):
            self.skipTest("no devices controller (cgroup v1) here: only the private /dev keeps the host's devices out")
        self.assertEqual(self.inside["other_device"], "Operation not permitted")

    def test_the_cached_root_is_never_written(self):
        for path in (PROBE_NODE, PROBE_FILE):
            self.assertFalse(os.path.lexists(self.cached_root + path), f"{path} was written into the cached root")

    def test_it_is_debian_13_with_a_build_tree_of_its_own(self):
        self.assertIn('VERSION_CODENAME=trixie', self.inside["os"])
        self.assertEqual(self.inside["release"], "trixie")
        self.assertFalse(self.inside["checkout_writable"], "the checkout is writable inside")
        landed = os.path.join(SOURCE_DIR, "build", "trixie", "release-root-probe")
        self.assertTrue(os.path.exists(landed), "inside, build/ is not the host's build/trixie/")
        os.unlink(landed)

    def test_the_exit_status_comes_back(self):
        for status in (0, 3):
            with self.subTest(status=status):
                r = subprocess.run([RELEASE_ROOT, "run", "sh", "-c", f"exit {status}"],
                                   capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(r.returncode, status, r.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
