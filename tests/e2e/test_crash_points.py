"""Each mode killed at every one of its system calls in turn, as a power cut
or an OOM kill might stop it: afterwards each file holds its old value or its
new one, never anything else; the next run succeeds; the usage total
never counts an interval twice, also where an update whose total cannot be
written is killed while it puts the snapshot back; and the boot's check of
the unclean-shutdown count never counts more than once in a boot, also
where it takes its check back; and the boot's one step, count-boot, loses
at most the count in flight and never makes one twice, whether the boot
goes on (the unit restarted), ends in order or by a power cut.

strace kills the process when a system call is entered (before it runs), so
killing it at each call in turn covers every point between two calls. Its
counter for `when=` is kept per system call, so the k-th call of the run is
named as the n-th call of its own kind.
"""

import collections
import os
import re
import shutil
import subprocess
import unittest

import sandbox
import testkit
from sandbox import ENV, number, run

BOOT, REBOOT, TOTAL, SNAPSHOT = testkit.BOOT_COUNT, testkit.REBOOT_COUNT, testkit.USAGE_TOTAL, testkit.SNAPSHOT
UNCLEAN, MARKER, CHECKED = testkit.UNCLEAN_SHUTDOWN_COUNT, testkit.BOOT_MARKER, testkit.BOOT_CHECKED
SOFT = testkit.SOFT_REBOOT_COUNT
# LeakSanitizer cannot run under ptrace, and would fail every traced run.
TRACED_ENV = dict(ENV, ASAN_OPTIONS=ENV.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
CALL = re.compile(r"^(\w+)\(")


def system_calls(*args, status=0, until=None):
    """The names of the system calls of one undisturbed run, in order; the
    run ends with `status`. With `until`, only those before the first call
    whose traced line holds it."""
    log = sandbox.SCRATCH + "/crash-points.trace"
    r = subprocess.run(["strace", "-qq", "-o", log, *sandbox.program(*args)], env=TRACED_ENV, timeout=60,
                       capture_output=True)
    if r.returncode != status:
        raise AssertionError(f"the traced run ended with {r.returncode}: {r.stdout.decode()}{r.stderr.decode()}")
    names = []
    with open(log) as f:
        for line in f:
            if until and until in line:
                break
            m = CALL.match(line)
            if m:
                names.append(m.group(1))
    return names


def killed_at(name, nth, *args):
    """Runs the program and kills it when it enters its `nth` call of `name`."""
    subprocess.run(["strace", "-qq", "-o", "/dev/null", "-e", "trace=" + name,
                    "-e", f"inject={name}:signal=KILL:when={nth}", *sandbox.program(*args)],
                   env=TRACED_ENV, timeout=60, capture_output=True)


def crash_points(*args, status=0, until=None):
    """(k, name, n): the k-th call of a run is its n-th call of `name`
    (`until`: see system_calls())."""
    seen = collections.Counter()
    for k, name in enumerate(system_calls(*args, status=status, until=until)):
        seen[name] += 1
        yield k, name, seen[name]


@unittest.skipIf(sandbox.EMULATOR, "strace would trace the emulator, not the program")
class CrashPoints(unittest.TestCase):
    def test_increments(self):
        for mode, path in (("increment-boot-count", BOOT), ("increment-reboot-count", REBOOT)):
            sandbox.reset()
            sandbox.write(path, "41")
            points = list(crash_points("--mode", mode))
            self.assertGreater(len(points), 20)
            for k, name, nth in points:
                with self.subTest(mode=mode, call=k, name=name):
                    sandbox.reset()
                    sandbox.write(path, "41")
                    killed_at(name, nth, "--mode", mode)
                    self.assertIn(number(path), (41, 42))
                    before = number(path)
                    self.assertEqual(run("--mode", mode), (0, "", ""))
                    self.assertEqual(number(path), before + 1)

    def test_update_usage_time(self):
        def arrange():
            sandbox.reset()
            sandbox.write(TOTAL, "1000")
            # A snapshot 100 s old: the interval that an update adds.
            start = sandbox.uptime() - 100
            sandbox.write(SNAPSHOT, str(start))
            return start

        arrange()
        points = list(crash_points("--mode", "update-usage-time"))
        self.assertGreater(len(points), 20)
        for k, name, nth in points:
            with self.subTest(call=k, name=name):
                start = arrange()
                before = sandbox.uptime()
                killed_at(name, nth, "--mode", "update-usage-time")
                after = sandbox.uptime() + 1  # sysinfo rounds up, /proc/uptime down
                total, snapshot = number(TOTAL), number(SNAPSHOT)
                self.assertTrue(total == 1000 or 1000 + before - start <= total <= 1000 + after - start, total)
                self.assertTrue(snapshot == start or before <= snapshot <= after, snapshot)
                # The next run adds what has passed since the snapshot it
                # finds, so the whole since `start` must not exceed the time
                # that has really passed: an interval counted twice would.
                self.assertEqual(run("--mode", "update-usage-time"), (0, "", ""))
                final = number(TOTAL)
                self.assertGreaterEqual(final, total)
                self.assertLessEqual(final, 1000 + sandbox.uptime() + 1 - start)

    def test_update_usage_time_whose_total_cannot_be_written(self):
        # A read-only persistent partition: the total's write fails before
        # its rename, and the update puts the snapshot back. Killed anywhere,
        # the total keeps its count and the snapshot is the old one or the
        # new; once the partition mends, the next update counts the interval
        # at most once (and at least once where the snapshot was put back).
        def arrange():
            sandbox.reset()
            sandbox.write(TOTAL, "1000")
            # As the last good update left it: a partition that is read-only
            # could not make the lock.
            sandbox.write(testkit.LOCK, "", mode=0o600)
            start = sandbox.uptime() - 100
            sandbox.write(SNAPSHOT, str(start))
            sandbox.remount("/lib/persistent", "ro")
            return start

        start = arrange()
        points = list(crash_points("--mode", "update-usage-time", status=1))
        # Undisturbed, the run writes the new snapshot and puts the old one
        # back: its calls are among the crash points.
        self.assertEqual((number(TOTAL), number(SNAPSHOT)), (1000, start))
        self.assertGreater(len(points), 20)
        for k, name, nth in points:
            with self.subTest(call=k, name=name):
                start = arrange()
                before = sandbox.uptime()
                killed_at(name, nth, "--mode", "update-usage-time")
                after = sandbox.uptime() + 1
                self.assertEqual(number(TOTAL), 1000)
                snapshot = number(SNAPSHOT)
                self.assertTrue(snapshot == start or before <= snapshot <= after, snapshot)

                sandbox.remount("/lib/persistent", "rw")
                before = sandbox.uptime()
                self.assertEqual(run("--mode", "update-usage-time"), (0, "", ""))
                final = number(TOTAL)
                self.assertLessEqual(final, 1000 + sandbox.uptime() + 1 - start)
                if snapshot == start:
                    self.assertGreaterEqual(final, 1000 + before - start)
                self.assertEqual(sorted(os.listdir(testkit.STATE_DIR)), [".lock", "uptime"])

    def assert_armed(self):
        self.assertTrue(os.path.isfile(MARKER))
        self.assertEqual(sandbox.read(MARKER), b"")

    def test_unclean_shutdown_check(self):
        # Killed anywhere, the boot's check leaves the count old or one more,
        # and never more within the boot: the next run succeeds, counts
        # where the kill came before the boot was checked, and leaves the
        # boot armed and checked (a run that finds it so counts nothing:
        # test_oneshot.py).
        for armed in (True, False):
            def arrange():
                sandbox.reset()
                sandbox.write(UNCLEAN, "41")
                if armed:
                    sandbox.write(MARKER, "")

            arrange()
            # A boot that counts reads what the kernel says of the cause once
            # the step is done and its lock let go: a kill among those calls
            # (hundreds, a walk of sysfs) changes no file.
            points = list(crash_points("--mode", "check-unclean-shutdown", until="/sys/"))
            self.assertGreater(len(points), 20)
            for k, name, nth in points:
                with self.subTest(armed=armed, call=k, name=name):
                    arrange()
                    killed_at(name, nth, "--mode", "check-unclean-shutdown")
                    after_kill = number(UNCLEAN)
                    self.assertIn(after_kill, (41, 42) if armed else (41,))
                    if armed:
                        self.assert_armed()
                    checked = os.path.exists(CHECKED)
                    self.assertEqual(run("--mode", "check-unclean-shutdown"), (0, "", ""))
                    self.assertEqual(number(UNCLEAN), after_kill if checked or not armed else 42)
                    self.assert_armed()
                    self.assertTrue(os.path.isfile(CHECKED))
                    # Nothing else, but a temporary file of the count that
                    # the kill left (its next write removes it).
                    self.assertLessEqual(set(os.listdir(testkit.STATE_DIR)) - {"unclean-shutdown-count.tmp"},
                                         {".lock", "boot-in-progress", "unclean-shutdown-count"})

    def test_unclean_shutdown_check_whose_count_cannot_be_written(self):
        # A read-only persistent partition at a boot that counts: the count's
        # write fails before its rename, and the check takes this boot's flag
        # back. Killed anywhere, the count keeps its number; once the
        # partition mends, the next run counts unless the flag was left.
        def arrange():
            sandbox.reset()
            sandbox.write(UNCLEAN, "41")
            sandbox.write(MARKER, "")
            sandbox.write(testkit.LOCK, "", mode=0o600)
            sandbox.remount("/lib/persistent", "ro")

        arrange()
        points = list(crash_points("--mode", "check-unclean-shutdown", status=1))
        # Undisturbed, the run makes the flag and takes it back: its calls
        # are among the crash points.
        self.assertFalse(os.path.exists(CHECKED))
        self.assertGreater(len(points), 20)
        for k, name, nth in points:
            with self.subTest(call=k, name=name):
                arrange()
                killed_at(name, nth, "--mode", "check-unclean-shutdown")
                self.assertEqual(number(UNCLEAN), 41)
                checked = os.path.exists(CHECKED)
                sandbox.remount("/lib/persistent", "rw")
                self.assertEqual(run("--mode", "check-unclean-shutdown"), (0, "", ""))
                self.assertEqual(number(UNCLEAN), 41 if checked else 42)
                self.assert_armed()

    def test_count_boot(self):
        # A kernel boot (no record in the run directory) after a boot that
        # was armed, or one that ended in order. Killed anywhere, each count
        # is old or one more; then, whichever way the boot goes on, each is
        # made once at most, and at most one of the two is lost (the one in
        # flight at the kill).
        def new_boot():
            if os.path.isdir(testkit.RUN_DIR):
                shutil.rmtree(testkit.RUN_DIR)

        def go_on(then):
            if then == "restart":
                self.assertEqual(run("--mode", "count-boot"), (0, "", ""))
            elif then == "orderly end, then a boot":
                # The orderly end's own line, where it keeps the marker, is
                # its only output.
                status, _, err = run("--mode", "record-orderly-shutdown")
                self.assertEqual((status, err), (0, ""))
                new_boot()
                self.assertEqual(run("--mode", "count-boot")[0], 0)
            else:  # a power cut, then a boot
                new_boot()
                self.assertEqual(run("--mode", "count-boot")[0], 0)

        for armed in (True, False):
            def arrange():
                sandbox.reset()
                sandbox.write(BOOT, "41")
                sandbox.write(UNCLEAN, "41")
                if armed:
                    sandbox.write(MARKER, "")

            arrange()
            points = list(crash_points("--mode", "count-boot", until="/sys/"))
            self.assertGreater(len(points), 20)
            self.assertEqual((number(BOOT), number(UNCLEAN)), (42, 42 if armed else 41))
            for then in ("restart", "orderly end, then a boot", "a power cut, then a boot"):
                for k, name, nth in points:
                    with self.subTest(armed=armed, then=then, call=k, name=name):
                        arrange()
                        killed_at(name, nth, "--mode", "count-boot")
                        boots, unclean = number(BOOT), number(UNCLEAN)
                        self.assertIn(boots, (41, 42))
                        self.assertIn(unclean, (41, 42) if armed else (41,))
                        self.assertFalse(os.path.exists(SOFT))
                        armed_by_the_kill = os.path.exists(MARKER)
                        go_on(then)
                        # The kill's boot, and the next one where there is one.
                        new_boots = 1 if then == "restart" else 2
                        # The end of the boot before the kill's, if armed;
                        # that of the kill's boot, if it was cut and armed.
                        power_cut = then == "a power cut, then a boot"
                        ends = int(armed) + int(power_cut and armed_by_the_kill)
                        self.assertIn(number(BOOT) - 41, (new_boots - 1, new_boots))
                        self.assertLessEqual(number(UNCLEAN) - 41, ends)
                        # At most the one in flight is lost. (After a power
                        # cut, one marker stands for the end before the
                        # kill's boot and for that boot's own: where the kill
                        # came before the step counted the first, the two
                        # are counted as one.)
                        lost = 41 + new_boots - number(BOOT) + 41 + ends - number(UNCLEAN)
                        self.assertIn(lost, (0, 1, 2) if power_cut else (0, 1))
                        self.assert_armed()
                        self.assertFalse(os.path.exists(SOFT))
                        self.assertLessEqual(set(os.listdir(testkit.STATE_DIR)) - {"unclean-shutdown-count.tmp",
                                                                                   "boot-count.tmp"},
                                             {".lock", "boot-in-progress", "unclean-shutdown-count", "boot-count"})

    def test_record_orderly_shutdown(self):
        # Killed anywhere, the shutdown's step leaves the marker there or
        # gone, and the next run takes it away.
        def arrange():
            sandbox.reset()
            sandbox.write(MARKER, "")
            # The boot's step looked at the marker: it may be taken away.
            sandbox.write(CHECKED, "")

        arrange()
        points = list(crash_points("--mode", "record-orderly-shutdown"))
        self.assertGreater(len(points), 10)
        for k, name, nth in points:
            with self.subTest(call=k, name=name):
                arrange()
                killed_at(name, nth, "--mode", "record-orderly-shutdown")
                self.assertEqual(run("--mode", "record-orderly-shutdown"), (0, "", ""))
                self.assertFalse(os.path.exists(MARKER))
                self.assertEqual(os.listdir(testkit.STATE_DIR), [".lock"])


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
