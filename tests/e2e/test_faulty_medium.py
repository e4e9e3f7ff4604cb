"""The one-shot modes on a medium that fails now and then, as worn flash does:
a FUSE file system over a state directory passes every call through to the
directory beneath it and fails the chosen ones with EIO. A count that cannot
be read is never overwritten: the update fails, says why, and the next run
counts on from the count that was kept.

And on a persistent partition that is full or read-only for a while, as a
device meets it while it keeps running: the usage time of that while is
counted once the partition mends."""

import errno
import os
import time
import unittest

import sandbox
import testkit
from sandbox import INCREMENTS, USAGE_FAILED, failing, lines, number, run

STATE_DIR, RUN_DIR = testkit.STATE_DIR, testkit.RUN_DIR
TOTAL, SNAPSHOT = testkit.USAGE_TOTAL, testkit.SNAPSHOT
EIO = "Input/output error"


@sandbox.needs_faultfs
class FaultyMedium(unittest.TestCase):
    def setUp(self):
        sandbox.reset()

    def test_increments_keep_a_count_they_cannot_read(self):
        for mode, path, failed in INCREMENTS:
            name = "/" + os.path.basename(path)
            for call, what in (("open", "open"), ("read", "read")):
                with self.subTest(mode=mode, call=call):
                    sandbox.reset()
                    sandbox.write(path, "2")
                    with failing(STATE_DIR, f"{call}:{name}:1"):
                        self.assertEqual(run("--mode", mode), (1, lines(
                            f"Could not read: Failed to {what} file '{path}': {EIO}", failed), ""))
                        self.assertEqual(sandbox.read(path), b"2")
                        # The medium reads again: the count goes on from 2.
                        self.assertEqual(run("--mode", mode), (0, "", ""))
                        self.assertEqual(sandbox.read(path), b"3")
                    self.assertEqual(sorted(os.listdir(STATE_DIR)), sorted([".lock", os.path.basename(path)]))

    def test_usage_time_keeps_a_total_and_snapshot_it_cannot_read(self):
        cases = (  # the directory that fails, the file, the call
            (STATE_DIR, TOTAL, "open"),
            (STATE_DIR, TOTAL, "read"),
            (RUN_DIR, SNAPSHOT, "open"),
            (RUN_DIR, SNAPSHOT, "read"),
        )
        for directory, path, call in cases:
            with self.subTest(path=path, call=call):
                sandbox.reset()
                sandbox.write(TOTAL, "1928")
                start = sandbox.uptime() - 100
                sandbox.write(SNAPSHOT, str(start))
                with failing(directory, f"{call}:/{os.path.basename(path)}:1"):
                    self.assertEqual(run("--mode", "update-usage-time"), (1, lines(
                        f"Could not read: Failed to {call} file '{path}': {EIO}", USAGE_FAILED), ""))
                    self.assertEqual(sandbox.read(TOTAL), b"1928")
                    self.assertEqual(sandbox.read(SNAPSHOT), str(start).encode())
                    # The next update adds the time since the kept snapshot to
                    # the kept total: neither the whole uptime nor from 0.
                    before = sandbox.uptime()
                    self.assertEqual(run("--mode", "update-usage-time"), (0, "", ""))
                    after = sandbox.uptime() + 1  # sysinfo rounds up, /proc/uptime down
                    self.assertIn(int(sandbox.read(TOTAL)), range(1928 + before - start, 1928 + after - start + 1))
                    self.assertIn(int(sandbox.read(SNAPSHOT)), range(before, after + 1))

    def test_a_failed_write_keeps_the_old_count(self):
        # The writes' own faults, on a real failing medium: each says what
        # failed and leaves the count as it was (or, after the rename, new).
        path = testkit.BOOT_COUNT
        tmp = path + ".tmp"
        cases = (  # the fault, the message, the count afterwards, and after the next run
            ("create:/boot-count.tmp:1", f"Failed to create file '{tmp}': {EIO}", b"2", b"3"),
            ("write:/boot-count.tmp:1", f"Failed to write file '{tmp}': write() failed: {EIO}", b"2", b"3"),
            ("fsync:/boot-count.tmp:1", f"Failed to sync file '{tmp}': {EIO}", b"2", b"3"),
            ("rename:/boot-count.tmp:1",
             f"Failed to rename file '{tmp}' to '{path}': g_rename() failed: {EIO}", b"2", b"3"),
            ("fsyncdir:/:1", f"Failed to sync directory '{STATE_DIR}': {EIO}", b"3", b"4"),
        )
        for fault, message, after, next_after in cases:
            with self.subTest(fault):
                sandbox.reset()
                sandbox.write(path, "2")
                with failing(STATE_DIR, fault):
                    self.assertEqual(run("--mode", "increment-boot-count"), (1, lines(
                        "Could not write: " + message, "Failed to update boot count"), ""))
                    self.assertEqual(sandbox.read(path), after)
                    self.assertFalse(os.path.lexists(tmp))
                    self.assertEqual(run("--mode", "increment-boot-count"), (0, "", ""))
                    self.assertEqual(sandbox.read(path), next_after)


def precise_uptime():
    with open("/proc/uptime") as f:
        return float(f.read().split()[0])


class MendingPartition(unittest.TestCase):
    """The persistent partition full or read-only for a few seconds, then
    mended; here a small tmpfs of its own over the state directory."""

    def fill(self):
        fd = os.open(STATE_DIR + "/filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            with self.assertRaises(OSError) as raised:
                while True:
                    os.write(fd, b"x" * 4096)
            self.assertEqual(raised.exception.errno, errno.ENOSPC)
        finally:
            os.close(fd)

    def test_usage_time_of_a_failing_while_is_counted_once_it_mends(self):
        cases = (  # the partition's fault, how it mends, what the failed write says
            ("full", self.fill, lambda: os.remove(STATE_DIR + "/filler"),
             f"Failed to write file '{TOTAL}.tmp': write() failed: No space left on device"),
            ("read-only", lambda: sandbox.remount(STATE_DIR, "ro"), lambda: sandbox.remount(STATE_DIR, "rw"),
             f"Failed to create file '{TOTAL}.tmp': Read-only file system"),
        )
        for name, fault, mend, why in cases:
            with self.subTest(name):
                sandbox.reset()
                sandbox.mount_tmpfs(STATE_DIR, "size=16k,mode=0755")
                sandbox.write(TOTAL, "1488")
                sandbox.write(SNAPSHOT, str(sandbox.uptime() - 100))
                # The last good update. It also makes the store's lock, which
                # a read-only partition could not make: the failing updates
                # run under the lock, as on a device.
                self.assertEqual(run("--mode", "update-usage-time"), (0, "", ""))
                self.assertTrue(os.path.exists(testkit.LOCK))
                good_total, good_snapshot = number(TOTAL), number(SNAPSHOT)

                fault()
                for _ in range(3):
                    time.sleep(1)
                    self.assertEqual(run("--mode", "update-usage-time"),
                                     (1, lines("Could not write: " + why, USAGE_FAILED), ""))
                    self.assertEqual((number(TOTAL), number(SNAPSHOT)), (good_total, good_snapshot))
                mend()

                # Every second since the last good update, the failing while
                # included, is in the total.
                before = precise_uptime()
                self.assertEqual(run("--mode", "update-usage-time"), (0, "", ""))
                total, snapshot = number(TOTAL), number(SNAPSHOT)
                self.assertEqual(total - good_total, snapshot - good_snapshot)
                self.assertGreaterEqual(snapshot - good_snapshot, 3)
                self.assertIn(snapshot, range(int(before), int(precise_uptime()) + 2))
                # And the next run adds no more than has passed since.
                time.sleep(1)
                self.assertEqual(run("--mode", "update-usage-time"), (0, "", ""))
                self.assertLessEqual(number(TOTAL) - total, precise_uptime() - before + 1)
                self.assertEqual(sorted(os.listdir(STATE_DIR)), [".lock", "uptime"])


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
