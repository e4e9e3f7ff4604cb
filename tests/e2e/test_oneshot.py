"""The one-shot modes, run as the real executable at its fixed paths."""

import errno
import os
import re
import resource
import socket
import stat
import subprocess
import threading
import unittest

import rig
import sandbox
import testkit
from sandbox import CHECK_FAILED, INCREMENTS, RECORD_FAILED, ROOTS, USAGE_FAILED, lines, run, tree

STATE_DIR = testkit.STATE_DIR
BOOT, REBOOT, TOTAL, SNAPSHOT = testkit.BOOT_COUNT, testkit.REBOOT_COUNT, testkit.USAGE_TOTAL, testkit.SNAPSHOT
# The unclean-shutdown count's files.
UNCLEAN, MARKER, CHECKED = testkit.UNCLEAN_SHUTDOWN_COUNT, testkit.BOOT_MARKER, testkit.BOOT_CHECKED
SOFT = testkit.SOFT_REBOOT_COUNT
# The shutdown's step last: it takes away the marker that the boot's leaves.
MODES = [mode for mode, _, _ in INCREMENTS] + ["update-usage-time", "check-unclean-shutdown", "count-boot",
                                               "record-orderly-shutdown"]
NOT_MOUNTED = f"The persistent partition {testkit.PARTITION} is not mounted: nothing is counted"


def without_lock(entries):
    """`entries` of tree() but the store's lock, which an update makes first."""
    return {path: entry for path, entry in entries.items() if path != testkit.LOCK}


NO_STATE_DIR = "Failed to create directories for " + STATE_DIR + ": "


# What a mode says of a counter that cannot be read, and of one whose
# temporary file cannot be made.
def unreadable(path, why):
    return f"Could not read: Failed to read file '{path}': {why}"


def create(path, why):
    return f"Could not write: Failed to create file '{path}.tmp': {why}"


class OneShot(unittest.TestCase):
    def setUp(self):
        sandbox.reset()

    def assert_counter(self, path, text):
        self.assertEqual(sandbox.read(path), text.encode())
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
        self.assertFalse(os.path.exists(path + ".tmp"))

    def assert_measured(self, path):
        """A counter whose value the test can only bound (a time): stored as
        the digits alone, as assert_counter checks a known one. Its value."""
        text = sandbox.read(path).decode()
        self.assertRegex(text, r"^(0|-?[1-9][0-9]*)$")
        self.assert_counter(path, text)
        return int(text)

    def assert_dirs_made(self, path, top):
        d = os.path.dirname(path)
        while d != top:
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o755, d)
            d = os.path.dirname(d)

    def test_increments(self):
        # The reading rules and the 32-bit arithmetic are the store's unit
        # tables; here, through the real program: no file (its directories
        # made), a count, text after the digits, and a count past the top,
        # clamped and then wrapped. Each spelling of the option once.
        cases = (  # the option's spelling, stored contents (None: no file), contents afterwards
            ("-m", None, "1"),
            ("--mode", "41", "42"),
            ("--mode=", "12abc", "13"),
            ("--mode", "99999999999", "-2147483648"),
        )
        for mode, path, _ in INCREMENTS:
            for spelling, stored, expected in cases:
                option = [spelling + mode] if spelling.endswith("=") else [spelling, mode]
                with self.subTest(option=option, stored=stored):
                    sandbox.reset()
                    if stored is not None:
                        sandbox.write(path, stored)
                    self.assertEqual(run(*option), (0, "", ""))
                    self.assert_counter(path, expected)
                    self.assert_dirs_made(path, "/lib/persistent")
                    # Only that one counter exists afterwards, and the lock.
                    self.assertEqual(sorted(os.listdir(STATE_DIR)), sorted([os.path.basename(path), ".lock"]))
                    self.assertEqual(stat.S_IMODE(os.lstat(testkit.LOCK).st_mode), 0o600)
                    self.assertEqual(os.listdir("/run"), [])

    def test_update_usage_time(self):
        cases = (  # stored total, whether a snapshot of the current uptime is stored
            (None, False),
            ("1000", False),
            ("1000", True),
        )
        for total, with_snapshot in cases:
            with self.subTest(total=total, snapshot=with_snapshot):
                sandbox.reset()
                before = sandbox.uptime()
                if total is not None:
                    sandbox.write(TOTAL, total)
                if with_snapshot:
                    sandbox.write(SNAPSHOT, str(before))
                self.assertEqual(run("--mode", "update-usage-time"), (0, "", ""))
                after = sandbox.uptime()
                new_total, new_snapshot = self.assert_measured(TOTAL), self.assert_measured(SNAPSHOT)
                # The kernel rounds its uptime up to whole seconds, /proc/uptime down.
                added = new_total - int(total or 0)
                if with_snapshot:
                    self.assertIn(added, range(0, after - before + 2))
                else:
                    self.assertIn(added, range(before, after + 2))
                self.assertIn(new_snapshot, range(before, after + 2))
                self.assert_dirs_made(TOTAL, "/lib/persistent")
                self.assert_dirs_made(SNAPSHOT, "/run")
                self.assertEqual(sorted(os.listdir(STATE_DIR)), [".lock", "uptime"])
                self.assertEqual(os.listdir(testkit.RUN_DIR), ["uptime-snapshot"])

    def test_total_wraps_at_32_bits(self):
        # A snapshot a second old: the total steps over the top.
        sandbox.write(TOTAL, "2147483647")
        snapshot = sandbox.uptime() - 1
        sandbox.write(SNAPSHOT, str(snapshot))
        self.assertEqual(run("--mode", "update-usage-time"), (0, "", ""))
        after = sandbox.uptime() + 1  # sysinfo rounds up, /proc/uptime down
        self.assertIn(int(sandbox.read(TOTAL)), range(-2**31, -2**31 + after - snapshot))

    def test_command_line(self):
        cases = (  # arguments, exit status, standard output, standard error (None: not checked)
            (["--mode"], 255, "", "Missing argument for --mode\n"),
            (["-m"], 255, "", "Missing argument for -m\n"),
            (["--bogus"], 255, "", "Unknown option --bogus\n"),
            (["--bogus", "--mode", "increment-boot-count"], 255, "", "Unknown option --bogus\n"),
            (["--mode="], 0, "", ""),
            (["--mode", ""], 0, "", ""),
            (["--mode", "Increment-Boot-Count"], 0, "", ""),
            (["--mode", "UPDATE-USAGE-TIME"], 0, "", ""),
            (["--mode", "increment-boot-count "], 0, "", ""),
            (["--mode", "increment"], 0, "", ""),
            (["--mode", "unknown", "increment-boot-count"], 0, "", ""),
            (["--help"], 0, None, ""),
            (["-h"], 0, None, ""),
            (["-?"], 0, None, ""),
            (["--help", "--mode", "increment-boot-count"], 0, None, ""),
        )
        for args, status, out, err in cases:
            with self.subTest(args=args):
                sandbox.reset()
                sandbox.write(BOOT, "5")
                before = tree()
                code, stdout, stderr = run(*args)
                self.assertEqual((code, stderr), (status, err))
                if out is None:
                    # GLib aligns the descriptions after the longest option.
                    # Every mode is named, the one-shot steps and show.
                    self.assertRegex(stdout, r"\n  -m, --mode +" + re.escape(
                        "mode=[update-usage-time|increment-boot-count|increment-reboot-count|count-boot|"
                        "check-unclean-shutdown|record-orderly-shutdown|show]\n"))
                    named = re.search(r"--mode +mode=\[([^]]*)\]", stdout).group(1).split("|")
                    self.assertCountEqual(named, MODES + ["show"])
                    self.assertRegex(stdout, r"\n  -h, --help +Show help options\n")
                else:
                    self.assertEqual(stdout, out)
                self.assertEqual(tree(), before)

    def test_positional_words_are_ignored(self):
        for args in (["--mode", "increment-boot-count", "extra", "words"],
                     ["extra", "--mode=increment-boot-count"],
                     ["-m", "increment-boot-count", "--", "--mode", "increment-reboot-count"]):
            with self.subTest(args=args):
                sandbox.reset()
                self.assertEqual(run(*args), (0, "", ""))
                self.assert_counter(BOOT, "1")
                self.assertFalse(os.path.exists(REBOOT))

    def test_failures(self):
        def file_at_state_dir():
            sandbox.write(STATE_DIR, "not a directory")

        def dir_at(path):
            return lambda: os.makedirs(path)

        def full_state_dir():
            sandbox.mount_tmpfs(STATE_DIR, "size=16k,mode=0755")
            sandbox.write(BOOT, "5")
            sandbox.write(REBOOT, "5")
            sandbox.write(TOTAL, "5")
            fd = os.open(STATE_DIR + "/filler", os.O_WRONLY | os.O_CREAT, 0o644)
            try:
                while True:
                    os.write(fd, b"x" * 4096)
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
            finally:
                os.close(fd)

        def read_only(roots, *files):
            def arrange():
                for f in files:
                    sandbox.write(f, "5")
                for root in roots:
                    sandbox.remount(root, "ro")
            return arrange

        def write(path, why):
            return f"Could not write: Failed to write file '{path}.tmp': write() failed: {why}"

        # name, arrangement, mode, the messages, the contents of each file afterwards
        # (None: absent, "dir": a directory, "made": a directory the run made)
        cases = []
        for mode, path, failed in INCREMENTS:
            cases += [
                ("regular file at the state directory", file_at_state_dir, mode,
                 [NO_STATE_DIR + "Not a directory", failed], {path: None}),
                ("directory at the counter", dir_at(path), mode, [unreadable(path, "Is a directory"), failed],
                 {path: "dir"}),
                ("directory at the temporary file", lambda p=path: (dir_at(p + ".tmp")(), sandbox.write(p, "5")),
                 mode, [create(path, "Is a directory"), failed], {path: "5", path + ".tmp": "dir"}),
                ("full file system", full_state_dir, mode,
                 [write(path, "No space left on device"), failed], {path: "5"}),
                ("read-only file system", read_only(["/lib/persistent"], path), mode,
                 [create(path, "Read-only file system"), failed], {path: "5"}),
                ("read-only file system, no directory", read_only(["/lib/persistent"]), mode,
                 ["Failed to create directories for " + STATE_DIR + ": Read-only file system", failed],
                 {path: None}),
            ]
        # The snapshot is written first, and the total only after it: a failed
        # snapshot leaves the total as it was, so the interval is counted by
        # the next update, and never twice. A total that cannot be written
        # has the snapshot put back: here removed, as there was none (its
        # directory, made for it, stays).
        no_run_dir = "Failed to create directories for " + testkit.RUN_DIR + ": Read-only file system"
        cases += [
            ("regular file at the state directory", file_at_state_dir, "update-usage-time",
             [NO_STATE_DIR + "Not a directory", USAGE_FAILED], {SNAPSHOT: None, testkit.RUN_DIR: "made"}),
            # What cannot be read stops the update before anything is written.
            ("directory at the usage total", dir_at(TOTAL), "update-usage-time",
             [unreadable(TOTAL, "Is a directory"), USAGE_FAILED], {TOTAL: "dir", SNAPSHOT: None}),
            ("directory at the snapshot", dir_at(SNAPSHOT), "update-usage-time",
             [unreadable(SNAPSHOT, "Is a directory"), USAGE_FAILED], {TOTAL: None, SNAPSHOT: "dir"}),
            ("directory at the snapshot's temporary file", dir_at(SNAPSHOT + ".tmp"), "update-usage-time",
             [create(SNAPSHOT, "Is a directory"), USAGE_FAILED], {TOTAL: None, SNAPSHOT + ".tmp": "dir"}),
            ("full file system", full_state_dir, "update-usage-time",
             [write(TOTAL, "No space left on device"), USAGE_FAILED],
             {TOTAL: "5", SNAPSHOT: None, testkit.RUN_DIR: "made"}),
            ("read-only persistent partition", read_only(["/lib/persistent"], TOTAL), "update-usage-time",
             [create(TOTAL, "Read-only file system"), USAGE_FAILED],
             {TOTAL: "5", SNAPSHOT: None, testkit.RUN_DIR: "made"}),
            ("read-only /run", read_only(["/run"]), "update-usage-time",
             [no_run_dir, USAGE_FAILED], {TOTAL: None, SNAPSHOT: None}),
            ("both file systems read-only", read_only(ROOTS, TOTAL), "update-usage-time",
             [no_run_dir, USAGE_FAILED], {TOTAL: "5", SNAPSHOT: None}),
        ]
        for name, arrange, mode, messages, files in cases:
            with self.subTest(name, mode=mode):
                sandbox.reset()
                arrange()
                before = tree()
                self.assertEqual(run("--mode", mode), (1, lines(*messages), ""))
                after = tree()
                for path, expected in files.items():
                    if expected is None:
                        self.assertFalse(os.path.lexists(path), path)
                    elif expected in ("dir", "made"):
                        self.assertTrue(os.path.isdir(path), path)
                    elif expected == "new":
                        self.assertRegex(sandbox.read(path), rb"^-?[0-9]+$")
                        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
                    else:
                        self.assertEqual(sandbox.read(path), expected.encode(), path)
                # Nothing else changed but the store's lock (made with its
                # directory before anything is read), and no temporary file is
                # left behind.
                changed = {p for p in set(before) | set(after) if before.get(p) != after.get(p)}
                written = set()
                for p in [testkit.LOCK] + [p for p, e in files.items() if e in ("new", "made")]:
                    while p not in ROOTS:
                        written.add(p)
                        p = os.path.dirname(p)
                self.assertLessEqual(changed, written)

    def test_unclean_shutdowns_across_boots(self):
        def new_boot():
            # Every boot starts with an empty run directory.
            sandbox.mount_tmpfs("/run", "mode=0755")

        def check(counted):
            before = int(sandbox.read(UNCLEAN)) if os.path.exists(UNCLEAN) else 0
            self.assertEqual(run("--mode", "check-unclean-shutdown"), (0, "", ""))
            # The running boot is armed and checked.
            self.assert_counter(MARKER, "")
            self.assertEqual(sandbox.read(CHECKED), b"")
            after = int(sandbox.read(UNCLEAN)) if os.path.exists(UNCLEAN) else 0
            self.assertEqual(after - before, int(counted))

        def shutdown():
            self.assertEqual(run("--mode", "record-orderly-shutdown"), (0, "", ""))
            self.assertFalse(os.path.exists(MARKER))

        steps = (  # what ends the boot before (None: it is the first), whether its boot counts
            (None, False),
            ("orderly", False),
            ("power cut", True),
            ("power cut", True),
            ("orderly", False),
        )
        for end, counted in steps:
            with self.subTest(end=end):
                if end == "orderly":
                    shutdown()
                if end:
                    new_boot()
                check(counted)
                # Run again in the same boot (a restart of the boot unit, or
                # by hand), with or without the disarm in between: nothing more.
                check(False)
                shutdown()
                check(False)
        self.assert_counter(UNCLEAN, "2")
        self.assert_dirs_made(MARKER, "/lib/persistent")
        self.assertEqual(sorted(os.listdir(STATE_DIR)), [".lock", "boot-in-progress", "unclean-shutdown-count"])
        self.assertEqual(os.listdir(testkit.RUN_DIR), ["boot-checked"])
        # The shutdown's step with nothing armed, nor a state directory.
        sandbox.reset()
        sandbox.write(CHECKED, "")
        shutdown()

    def test_boots_across_boots(self):
        # count-boot, as the boot unit runs it, at kernel boots: each counts
        # once, with the unclean end of the boot before where it was armed,
        # and a run again in the same boot (a restart of the unit) counts
        # nothing. The service manager cannot be asked here, so no soft
        # reboot is told (tests/boot/ has them); a run directory that
        # outlived its kernel is told by the boot ID.
        def counts():
            return tuple(int(sandbox.read(p)) if os.path.exists(p) else 0 for p in (BOOT, UNCLEAN, SOFT))

        def boot():
            sandbox.mount_tmpfs("/run", "mode=0755")
            self.assertEqual(run("--mode", "count-boot"), (0, "", ""))

        def orderly_end():
            self.assertEqual(run("--mode", "record-orderly-shutdown"), (0, "", ""))

        boot()
        self.assertEqual(counts(), (1, 0, 0))
        self.assertEqual(run("--mode", "count-boot"), (0, "", ""))
        self.assertEqual(counts(), (1, 0, 0))
        # A restart of the unit: its stop disarms, its start arms again.
        orderly_end()
        self.assertFalse(os.path.exists(MARKER))
        self.assertEqual(run("--mode", "count-boot"), (0, "", ""))
        self.assert_counter(MARKER, "")
        self.assertEqual(counts(), (1, 0, 0))
        orderly_end()
        boot()
        self.assertEqual(counts(), (2, 0, 0))
        boot()  # after a power cut
        self.assertEqual(counts(), (3, 1, 0))
        # The record names the boot ID, and the run directory kept from a
        # boot of another kernel counts.
        with open("/proc/sys/kernel/random/boot_id") as f:
            boot_id = f.read().strip()
        self.assertRegex(sandbox.read(CHECKED).decode(), "^" + re.escape(boot_id) + " - checked\n$")
        sandbox.write(CHECKED, "0123-another-kernel - checked\n")
        self.assertEqual(run("--mode", "count-boot"), (0, "", ""))
        self.assertEqual(counts(), (4, 2, 0))
        # An orderly end that finds the boot never checked keeps its marker,
        # and says so.
        sandbox.mount_tmpfs("/run", "mode=0755")
        self.assertEqual(run("--mode", "record-orderly-shutdown"), (0, lines(
            "This boot was never checked for an unclean end: the mark of the boot before stays"), ""))
        self.assert_counter(MARKER, "")
        # The old steps' flag stands for a boot counted and checked.
        sandbox.write(CHECKED, "")
        self.assertEqual(run("--mode", "count-boot"), (0, "", ""))
        self.assertEqual(counts(), (4, 2, 0))

    def test_the_kernels_cause_is_named_at_a_boot_that_counts(self):
        # A watchdog that says it reset the system, on a sysfs of the test's
        # own: the boot that counts says so in one line, at info level; a
        # boot that counts nothing says nothing.
        sandbox.mount_tmpfs("/sys/class", "mode=0755")
        self.addCleanup(subprocess.run, ["umount", "/sys/class"], check=True)
        sandbox.write("/sys/class/watchdog/watchdog0/bootstatus", "32\n")
        sandbox.write(MARKER, "")
        self.assertEqual(run("--mode", "check-unclean-shutdown"), (0, lines(
            "The boot before did not end in an orderly shutdown; the kernel reports watchdog0 boot status 0x20 "
            "(the watchdog reset the system)"), ""))
        self.assert_counter(UNCLEAN, "1")
        self.assertEqual(run("--mode", "record-orderly-shutdown"), (0, "", ""))
        sandbox.mount_tmpfs("/run", "mode=0755")
        self.assertEqual(run("--mode", "check-unclean-shutdown"), (0, "", ""))
        self.assert_counter(UNCLEAN, "1")
        # The same of the boot step, count-boot.
        sandbox.mount_tmpfs("/run", "mode=0755")
        self.assertEqual(run("--mode", "count-boot"), (0, lines(
            "The boot before did not end in an orderly shutdown; the kernel reports watchdog0 boot status 0x20 "
            "(the watchdog reset the system)"), ""))
        self.assert_counter(UNCLEAN, "2")
        self.assertEqual(run("--mode", "count-boot"), (0, "", ""))
        self.assert_counter(UNCLEAN, "2")

    def test_unclean_shutdown_failures(self):
        def armed(*files):
            def arrange():
                sandbox.write(MARKER, "")
                for f in files:
                    sandbox.write(f, "5")
            return arrange

        def read_only(root, *arrangements):
            def arrange():
                # As the last good update left it: a read-only partition
                # could not make the lock.
                sandbox.write(testkit.LOCK, "", mode=0o600)
                for a in arrangements:
                    a()
                sandbox.remount(root, "ro")
            return arrange

        cases = (  # name, arrangement, mode, messages, the files afterwards (None: absent, "dir": a directory),
            # the count after a run once the partition is writable again (None: no run)
            ("directory at the marker", lambda: os.makedirs(MARKER), "check-unclean-shutdown",
             [unreadable(MARKER, "Is a directory"), CHECK_FAILED], {MARKER: "dir", CHECKED: None, UNCLEAN: None},
             None),
            ("directory at the count of an armed boot", lambda: (armed()(), os.makedirs(UNCLEAN)),
             "check-unclean-shutdown", [unreadable(UNCLEAN, "Is a directory"), CHECK_FAILED],
             {MARKER: "", CHECKED: None, UNCLEAN: "dir"}, None),
            # The count is not written: the boot's check is taken back, and
            # made again once the partition mends.
            ("read-only partition, armed", read_only("/lib/persistent", armed(UNCLEAN)), "check-unclean-shutdown",
             [create(UNCLEAN, "Read-only file system"), CHECK_FAILED], {MARKER: "", CHECKED: None, UNCLEAN: "5"},
             "6"),
            # The boot is checked, and armed once the partition mends.
            ("read-only partition, not armed", read_only("/lib/persistent", lambda: sandbox.write(UNCLEAN, "5")),
             "check-unclean-shutdown", [create(MARKER, "Read-only file system"), CHECK_FAILED],
             {MARKER: None, CHECKED: "", UNCLEAN: "5"}, "5"),
            ("read-only /run", read_only("/run", armed(UNCLEAN)), "check-unclean-shutdown",
             ["Failed to create directories for " + testkit.RUN_DIR + ": Read-only file system", CHECK_FAILED],
             {MARKER: "", CHECKED: None, UNCLEAN: "5"}, None),
            ("directory at the marker", lambda: (os.makedirs(MARKER), sandbox.write(CHECKED, "")),
             "record-orderly-shutdown",
             [f"Failed to remove {MARKER}: Is a directory", RECORD_FAILED], {MARKER: "dir"}, None),
            ("read-only partition, armed", read_only("/lib/persistent", armed(), lambda: sandbox.write(CHECKED, "")),
             "record-orderly-shutdown",
             [f"Failed to remove {MARKER}: Read-only file system", RECORD_FAILED], {MARKER: ""}, None),
            ("regular file at the state directory", lambda: sandbox.write(STATE_DIR, "not a directory"),
             "check-unclean-shutdown", [NO_STATE_DIR + "Not a directory", CHECK_FAILED], {CHECKED: ""}, None),
        )
        for name, arrange, mode, messages, files, count_next in cases:
            with self.subTest(name, mode=mode):
                sandbox.reset()
                arrange()
                before = tree()
                self.assertEqual(run("--mode", mode), (1, lines(*messages), ""))
                for path, expected in files.items():
                    if expected is None:
                        self.assertFalse(os.path.lexists(path), path)
                    elif expected == "dir":
                        self.assertTrue(os.path.isdir(path), path)
                    else:
                        self.assertEqual(sandbox.read(path), expected.encode(), path)
                # Nothing else changed but the lock and the boot's flag.
                after = tree()
                changed = {p for p in set(before) | set(after) if before.get(p) != after.get(p)}
                self.assertLessEqual(changed, {testkit.LOCK, testkit.STATE_DIR, CHECKED, testkit.RUN_DIR})
                if count_next is None:
                    continue
                sandbox.remount("/lib/persistent", "rw")
                self.assertEqual(run("--mode", mode), (0, "", ""))
                self.assert_counter(UNCLEAN, count_next)
                self.assert_counter(MARKER, "")

    def test_nothing_is_counted_where_the_partition_is_not_mounted(self):
        # Its mount point is then a directory of the root's filesystem, or
        # not even that: nothing is made there, and each mode says why.
        def no_mount_point():
            sandbox.unmount_partition()
            os.rmdir(testkit.PARTITION)

        for name, arrange in (("nothing mounted", sandbox.unmount_partition), ("no mount point", no_mount_point)):
            for mode in MODES:
                with self.subTest(name, mode=mode):
                    sandbox.reset()
                    arrange()
                    before = tree()
                    self.assertEqual(run("--mode", mode), (1, lines(NOT_MOUNTED), ""))
                    self.assertEqual(tree(), before)
                    self.assertEqual(os.path.isdir(testkit.PARTITION), name == "nothing mounted")
            with self.subTest(name, mode="none"):
                # What is no mode does nothing here either, as everywhere.
                self.assertEqual(run("--mode", "none"), (0, "", ""))

    def test_a_bind_mount_is_a_mounted_partition(self):
        # A directory of the root's own filesystem bound at the mount point,
        # as the boot tests' devices have it: the device number is the
        # parent's, the mount is still one.
        backing = sandbox.bind_partition()
        for mode in MODES:
            with self.subTest(mode=mode):
                self.assertEqual(run("--mode", mode), (0, "", ""))
        self.assertEqual(sorted(os.listdir(backing + STATE_DIR[len(testkit.PARTITION):])),
                         [".lock", "boot-count", "reboot-count", "uptime"])
        self.assert_counter(BOOT, "1")

    def test_messages_for_the_journal_carry_their_priority(self):
        failure = [NO_STATE_DIR + "Not a directory", "Failed to update boot count"]
        cases = (  # JOURNAL_STREAM names standard output, the line prefix
            (True, "<3>"),
            (False, ""),
        )
        for names_stdout, prefix in cases:
            with self.subTest(names_stdout=names_stdout):
                sandbox.reset()
                sandbox.write(STATE_DIR, "not a directory")
                with open("/run/journal-stream", "w+b") as out:
                    st = os.fstat(out.fileno())
                    stream = f"{st.st_dev}:{st.st_ino + (0 if names_stdout else 1)}"
                    r = subprocess.run(sandbox.program("-m", "increment-boot-count"), stdout=out,
                                       stderr=subprocess.PIPE, timeout=60,
                                       env=dict(os.environ, JOURNAL_STREAM=stream))
                    out.seek(0)
                    self.assertEqual((r.returncode, out.read().decode(), r.stderr), (1, lines(*(
                        prefix + m for m in failure)), b""))

    def test_whatever_stands_at_the_temporary_path_is_removed(self):
        # It is a stale temporary file of the store's own, left by a run that
        # was cut off: removed, never opened, so that no link or second name
        # leads the write into another file and no FIFO holds the update up.
        victim = "/lib/persistent/victim"

        def stale(mode):
            return lambda tmp: sandbox.write(tmp, "left behind by an interrupted run, longer than a number", mode=mode)

        cases = (  # name, arrangement at the temporary path
            ("a stale file", stale(0o644)),
            ("a stale file of mode 0000", stale(0)),
            ("a link to another file", lambda tmp: os.symlink(victim, tmp)),
            ("a second name of another file", lambda tmp: os.link(victim, tmp)),
            ("a FIFO", os.mkfifo),
        )
        for mode, path, _ in INCREMENTS + (("update-usage-time", TOTAL, None),):
            for name, arrange in cases:
                with self.subTest(name, mode=mode):
                    sandbox.reset()
                    sandbox.write(path, "5")
                    sandbox.write(victim, "another file", mode=0o600)
                    arrange(path + ".tmp")
                    self.assertEqual(run("--mode", mode, timeout=20), (0, "", ""))
                    self.assertRegex(sandbox.read(path), rb"^[0-9]+$")
                    if path != TOTAL:
                        self.assert_counter(path, "6")
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)
                    self.assertFalse(os.path.lexists(path + ".tmp"))
                    self.assertEqual(sandbox.read(victim), b"another file")
                    self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600)
                    self.assertEqual(os.stat(victim).st_nlink, 1)

    def test_the_lock_must_be_a_regular_file(self):
        # Anything else at the lock's path fails the update, which never runs
        # unserialised, and nothing there can hold it up. What each kind of
        # file makes the lock say is the store's unit table; here each kind
        # once at the real path, and each mode that takes the lock once.
        def socket_at(path):
            with socket.socket(socket.AF_UNIX) as s:
                s.bind(path)

        def fails(why):
            return f"Failed to lock {testkit.LOCK}: {why}"

        boot, reboot = INCREMENTS
        cases = (  # name, arrangement at the lock's path, the message, (mode, its counter, its failure)
            ("a directory", os.mkdir, fails("Is a directory"), boot),
            ("a link to a regular file",
             lambda lock: (sandbox.write(STATE_DIR + "/elsewhere", ""), os.symlink(STATE_DIR + "/elsewhere", lock)),
             fails("Too many levels of symbolic links"), reboot),
            ("a link to nowhere", lambda lock: os.symlink(STATE_DIR + "/nowhere", lock),
             fails("Too many levels of symbolic links"), ("update-usage-time", TOTAL, USAGE_FAILED)),
            ("a socket", socket_at, fails("No such device or address"),
             ("check-unclean-shutdown", UNCLEAN, CHECK_FAILED)),
            ("a device", lambda lock: os.mknod(lock, 0o600 | stat.S_IFCHR, os.makedev(1, 3)),
             fails("not a regular file"), ("record-orderly-shutdown", MARKER, RECORD_FAILED)),
            # The one that once kept an update waiting for ever.
            ("a FIFO", os.mkfifo, fails("not a regular file"), boot),
        )
        for name, arrange, message, (mode, path, failed) in cases:
            with self.subTest(name, mode=mode):
                sandbox.reset()
                sandbox.write(path, "5")
                arrange(testkit.LOCK)
                before = tree()
                self.assertEqual(run("--mode", mode, timeout=20), (1, lines(message, failed), ""))
                self.assertEqual(tree(), before)

    def test_a_failure_says_its_own_cause(self):
        # A directory that refuses this process new files, as a run by
        # another user than root meets it: here root without capabilities and
        # a directory of mode 0555. Every step that fails says why: the lock
        # file cannot be made there (the update goes on without it, its
        # writes being refused as well), and the temporary file's refusal is
        # reported as what it is, not as what a later look found.
        for mode, path, failed in INCREMENTS:
            with self.subTest(mode=mode):
                sandbox.reset()
                sandbox.write(path, "5")
                os.chmod(STATE_DIR, 0o555)
                self.assertEqual(run("--mode", mode, wrapper=sandbox.WITHOUT_CAPABILITIES), (1, lines(
                    f"Could not write: Failed to create file '{path}.tmp': Permission denied", failed), ""))
                self.assertEqual(sorted(os.listdir(STATE_DIR)), [os.path.basename(path)])
                self.assertEqual(sandbox.read(path), b"5")

    def test_files_of_the_earlier_implementation_keep_their_counts(self):
        # Mode 0000, owned by root, with a stale temporary file of the same
        # mode: what a device carries into an upgrade. Run as the units run
        # the program, as root without capabilities.
        for mode, path, _ in INCREMENTS:
            with self.subTest(mode=mode):
                sandbox.reset()
                sandbox.write(path, "41", mode=0)
                sandbox.write(path + ".tmp", "", mode=0)
                self.assertEqual(run("--mode", mode, wrapper=sandbox.WITHOUT_CAPABILITIES), (0, "", ""))
                self.assert_counter(path, "42")
        with self.subTest(mode="update-usage-time"):
            sandbox.reset()
            sandbox.write(TOTAL, "1000", mode=0)
            sandbox.write(TOTAL + ".tmp", "", mode=0)
            before = sandbox.uptime()
            sandbox.write(SNAPSHOT, str(before), mode=0)
            self.assertEqual(run("--mode", "update-usage-time", wrapper=sandbox.WITHOUT_CAPABILITIES),
                             (0, "", ""))
            # The seconds the run took are counted: a loaded machine, or an
            # emulated one, may take more than one.
            after = sandbox.uptime() + 1  # sysinfo rounds up, /proc/uptime down
            self.assertIn(self.assert_measured(TOTAL), range(1000, 1000 + after - before + 1))
            self.assertIn(self.assert_measured(SNAPSHOT), range(before, after + 1))

    def test_odd_counter_files(self):
        # What stands at a counter's path is the reader's business (the unit
        # tests hold the table); here, as the real program meets them: a FIFO
        # neither blocks a mode nor is overwritten (the mode fails and says
        # why), and a huge sparse file is read from its start within a memory
        # limit that a whole read would break.
        cases = (  # name, arrangement, the counter afterwards (None: as arranged)
            ("a FIFO", os.mkfifo, None),
            ("a huge sparse file", lambda path: sandbox.sparse(path, "41"), "42"),
        )
        # Reading the sparse file whole needs 2 GiB; a 32-bit device has no
        # room for that. The emulator and the sanitizers need room of their own.
        limits = None if sandbox.EMULATOR or sandbox.SANITIZED else {resource.RLIMIT_AS: 1 << 30}
        for mode, path, failed in INCREMENTS:
            for name, arrange, expected in cases:
                with self.subTest(name, mode=mode):
                    sandbox.reset()
                    os.makedirs(STATE_DIR)
                    arrange(path)
                    before = tree()
                    if expected is None:
                        self.assertEqual(run("--mode", mode, limits=limits, timeout=20), (1, lines(
                            f"Could not read: Failed to read file '{path}': not a regular file", failed), ""))
                        self.assertEqual(without_lock(tree()), before)
                    else:
                        self.assertEqual(run("--mode", mode, limits=limits), (0, "", ""))
                        self.assert_counter(path, expected)

    def test_a_users_lock_holds_nothing_up(self):
        # Any user may open the state directory and lock it, for as long as it
        # likes; the store's own lock is root's alone.
        os.makedirs(STATE_DIR)
        self.enterContext(rig.lock_held(STATE_DIR, uid=testkit.NOBODY, shared=True))
        for mode in [m for m, _, _ in INCREMENTS] + ["update-usage-time"]:
            with self.subTest(mode=mode):
                self.assertEqual(run("--mode", mode), (0, "", ""))
        self.assertEqual(stat.S_IMODE(os.lstat(testkit.LOCK).st_mode), 0o600)
        taken = subprocess.run(testkit.as_user(testkit.NOBODY) + ["flock", "--nonblock", testkit.LOCK, "true"],
                               capture_output=True, text=True)
        self.assertNotEqual(taken.returncode, 0)
        self.assertIn("Permission denied", taken.stderr)

    def test_concurrent_updates_add_up(self):
        processes, increments = 40, 5
        failures = []

        def worker(i):
            for n in range(increments):
                result = run("--mode", "increment-boot-count")
                if result != (0, "", ""):
                    failures.append(result)
                # Usage-time updates share the store's lock.
                if i % 4 == 0 and n == 2:
                    result = run("--mode", "update-usage-time")
                    if result != (0, "", ""):
                        failures.append(result)

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(processes)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assert_counter(BOOT, str(processes * increments))
        self.assertEqual(sorted(os.listdir(STATE_DIR)), [".lock", "boot-count", "uptime"])
        self.assertEqual(os.listdir(testkit.RUN_DIR), ["uptime-snapshot"])


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
