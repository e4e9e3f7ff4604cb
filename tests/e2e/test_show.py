"""--mode show, run as the real executable at its fixed paths: the five
counter files in each format, for root and for the unprivileged user 65534,
while root holds the store's lock; a counter that cannot be read, a
partition that is not mounted, and a command line to refuse; and the atomic
write of --output-file, which keeps the old file whenever it fails, and
shows a whole file whatever two writers do at once."""

import json
import os
import re
import shutil
import stat
import subprocess
import time
import unittest
import xml.etree.ElementTree as ElementTree

import rig
import sandbox
import testkit
from sandbox import ENV, failing, store, tree
from testkit import COUNTERS, METRICS, NOBODY

STATE_DIR = testkit.STATE_DIR
# The counters' labels in the text for a person.
LABELS = {"BootCount": "Boots", "RebootCount": "Reboots", "UncleanShutdownCount": "Unclean shutdowns",
          "SoftRebootCount": "Soft reboots", "UsageTime": "Usage time"}
FORMATS = ("text", "json", "prometheus")
NOT_MOUNTED = f"The persistent partition {testkit.PARTITION} is not mounted\n"
# Where a test has --output-file write: a directory that 65534 may write as well.
OUT_DIR = sandbox.SCRATCH + "/out"
OUT = OUT_DIR + "/usage-statistics.prom"
OLD = "what the last good run wrote\n"
# LeakSanitizer cannot run under ptrace.
TRACED_ENV = dict(ENV, ASAN_OPTIONS=ENV.get("ASAN_OPTIONS", "") + ":detect_leaks=0")


def runnable_by_everyone():
    """The binary and the libraries that it loads from the build tree, copied
    where every user may run them (the checkout may lie where only root may
    enter): (argv prefix, environment)."""
    copies = sandbox.SCRATCH + "/show-bin"
    os.makedirs(copies, exist_ok=True)
    os.chmod(copies, 0o755)
    dynamic = subprocess.run(["readelf", "-d", sandbox.BINARY], capture_output=True, text=True, check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", dynamic)
    runpath = [d for m in re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
               for d in m.split(":") if d]
    for name in needed:
        for directory in runpath:
            if os.path.exists(os.path.join(directory, name)):
                shutil.copy(os.path.join(directory, name), os.path.join(copies, name))
                break
    shutil.copy(sandbox.BINARY, copies + "/usage-statistics")
    return sandbox.EMULATOR + [copies + "/usage-statistics"], dict(ENV, LD_LIBRARY_PATH=copies)


EVERYONE_ARGV, EVERYONE_ENV = None, None


def run(*args, uid=0, umask=None):
    """Runs the binary with `args` as `uid` (root keeps its capabilities):
    (status, stdout, stderr)."""
    global EVERYONE_ARGV, EVERYONE_ENV
    if uid:
        if EVERYONE_ARGV is None:
            EVERYONE_ARGV, EVERYONE_ENV = runnable_by_everyone()
        argv, env = testkit.as_user(uid) + EVERYONE_ARGV + list(args), EVERYONE_ENV
    else:
        argv, env = sandbox.program(*args), ENV
    r = subprocess.run(argv, capture_output=True, timeout=60, env=env,
                       preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def show(*args, uid=0, umask=None):
    return run("--mode", "show", *args, uid=uid, umask=umask)


def parsed(fmt, out):
    """{bus name: value} of an output in `fmt`, its form checked on the way."""
    if fmt == "json":
        self_check(out.endswith("}\n") and out.count("\n") == 1, out)
        return json.loads(out)
    values = {}
    if fmt == "prometheus":
        self_check(out.endswith("\n"), out)
        lines = out.splitlines()
        self_check(len(lines) == 3 * len(METRICS), out)
        for name, metric in METRICS.items():
            i = lines.index(f"# TYPE {metric} counter")
            self_check(lines[i - 1].startswith(f"# HELP {metric} "), out)
            # The sample, right after its TYPE, and without a time stamp.
            sample = lines[i + 1].split(" ")
            self_check(len(sample) == 2 and sample[0] == metric, out)
            values[name] = int(sample[1])
        return values
    for name, label in LABELS.items():
        m = re.search(rf"^{label}: +(-?\d+)(?: seconds? \(.*\))?$", out, re.M)
        self_check(m, out)
        values[name] = int(m.group(1))
    self_check(out.endswith("\n") and out.count("\n") == len(LABELS), out)
    return values


def self_check(condition, out):
    if not condition:
        raise AssertionError("not the format's form:\n" + out)


class Show(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        sandbox.reset()
        shutil.rmtree(OUT_DIR, ignore_errors=True)
        os.makedirs(OUT_DIR)
        os.chown(OUT_DIR, NOBODY, NOBODY)

    def assert_kept(self, path, text, inode):
        """`path` as it was before a run that failed: its text, mode and file."""
        self.assertEqual(sandbox.read(path), text.encode())
        st = os.stat(path)
        self.assertEqual((st.st_ino, stat.S_IMODE(st.st_mode)), (inode, 0o644))
        self.assertFalse(os.path.lexists(path + ".tmp"))

    def old_output(self):
        """An output file of an earlier run; its inode."""
        sandbox.write(OUT, OLD)
        return os.stat(OUT).st_ino

    def test_each_format_reads_the_five_files(self):
        cases = (  # name, stored texts, the values shown in text and JSON (the bus's int32),
            # and in Prometheus's format where they differ there (None: the same)
            ("nothing stored yet", {}, {"BootCount": 0, "RebootCount": 0, "UncleanShutdownCount": 0,
                                        "SoftRebootCount": 0, "UsageTime": 0}, None),
            ("a device in use", {"BootCount": "42", "RebootCount": "17\n", "UncleanShutdownCount": "3",
                                 "SoftRebootCount": "8", "UsageTime": "179999"},
             {"BootCount": 42, "RebootCount": 17, "UncleanShutdownCount": 3, "SoftRebootCount": 8,
              "UsageTime": 179999}, None),
            # A device whose counts began before the soft-reboot count: it
            # reads 0, as on the bus.
            ("some not stored yet", {"RebootCount": "5", "UsageTime": "61"},
             {"BootCount": 0, "RebootCount": 5, "UncleanShutdownCount": 0, "SoftRebootCount": 0, "UsageTime": 61},
             None),
            ("read as the store reads them", {"BootCount": " 7\n", "RebootCount": "12abc", "UncleanShutdownCount": "junk",
                                              "SoftRebootCount": "\n3", "UsageTime": ""},
             {"BootCount": 7, "RebootCount": 12, "UncleanShutdownCount": 0, "SoftRebootCount": 3, "UsageTime": 0},
             None),
            # Prometheus reads the same 32 bits unsigned: a count that wrapped
            # is never negative there.
            ("the 32-bit edges", {"BootCount": "2147483647", "RebootCount": "-2147483648",
                                  "UncleanShutdownCount": "99999999999", "SoftRebootCount": "-7", "UsageTime": "-1"},
             {"BootCount": 2147483647, "RebootCount": -2147483648, "UncleanShutdownCount": 2147483647,
              "SoftRebootCount": -7, "UsageTime": -1},
             {"BootCount": 2147483647, "RebootCount": 2147483648, "UncleanShutdownCount": 2147483647,
              "SoftRebootCount": 4294967289, "UsageTime": 4294967295}),
        )
        for name, texts, values, in_prometheus in cases:
            for uid in (0, NOBODY):
                with self.subTest(name, uid=uid):
                    sandbox.reset()
                    store(texts)
                    before = tree()
                    status, default, err = show(uid=uid)
                    self.assertEqual((status, err), (0, ""))
                    self.assertEqual(parsed("text", default), values)
                    for fmt in FORMATS:
                        status, out, err = show("--format=" + fmt, uid=uid)
                        self.assertEqual((status, err), (0, ""), fmt)
                        self.assertEqual(parsed(fmt, out),
                                         (in_prometheus or values) if fmt == "prometheus" else values, fmt)
                        if fmt == "text":
                            self.assertEqual(out, default)
                    # A reader makes nothing: no lock, no directory, no mode changed.
                    self.assertEqual(tree(), before)

    def test_the_text_for_a_person(self):
        store({"BootCount": "42", "RebootCount": "17", "UncleanShutdownCount": "3", "SoftRebootCount": "2",
               "UsageTime": "179999"})
        self.assertEqual(show(uid=NOBODY), (0, "Boots:              42\n"
                                                "Reboots:            17\n"
                                                "Unclean shutdowns:  3\n"
                                                "Soft reboots:       2\n"
                                                "Usage time:         179999 seconds (2 days 1 hour)\n", ""))

    def test_json_keys_are_the_interfaces_property_names(self):
        _, out, _ = show("--format", "json")
        interface = ElementTree.parse(rig.SOURCE_DIR + "/dist/dbus/interfaces/com.norvane.UsageStatistics1.xml")
        properties = {p.get("name") for p in interface.iter("property")}
        self.assertLessEqual(properties, set(json.loads(out)))
        self.assertEqual(set(json.loads(out)), set(COUNTERS))

    def test_reads_while_the_store_is_locked(self):
        # An update in progress holds the lock for its whole read and write:
        # a reader never waits for it (the store's writers give up after
        # five seconds), as the files are replaced whole.
        store({"BootCount": "1", "RebootCount": "2", "UncleanShutdownCount": "3", "SoftRebootCount": "5",
               "UsageTime": "4"})
        values = {"BootCount": 1, "RebootCount": 2, "UncleanShutdownCount": 3, "SoftRebootCount": 5, "UsageTime": 4}
        with rig.lock_held(testkit.LOCK):
            for uid in (0, NOBODY):
                for fmt in FORMATS:
                    with self.subTest(fmt, uid=uid):
                        status, out, err = show("--format", fmt, uid=uid)
                        self.assertEqual((status, err), (0, ""))
                        self.assertEqual(parsed(fmt, out), values)
                        self.assertEqual(show("--format", fmt, "--output-file", OUT, uid=uid), (0, "", ""))
                        self.assertEqual(sandbox.read(OUT).decode(), out)

    def test_root_without_capabilities_reads_a_counter_of_mode_0000(self):
        # As the collector's unit runs it: a file that the earlier
        # implementation left with mode 0000 is given its mode back, and read.
        store({"BootCount": "1", "RebootCount": "2", "UncleanShutdownCount": "3", "UsageTime": "4"})
        os.chmod(testkit.REBOOT_COUNT, 0)
        r = subprocess.run(sandbox.WITHOUT_CAPABILITIES + sandbox.program("--mode", "show", "--format", "json"),
                           capture_output=True, text=True, timeout=60, env=ENV)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertEqual(json.loads(r.stdout)["RebootCount"], 2)
        self.assertEqual(stat.S_IMODE(os.stat(testkit.REBOOT_COUNT).st_mode), 0o644)

    def test_a_counter_that_cannot_be_read_fails_and_writes_nothing(self):
        # Never a 0 in its place: a monitoring system would take it for a
        # reset, and the output file keeps its last good values instead.
        def mode_0600(path):
            sandbox.write(path, "41", mode=0o600)

        cases = (  # name, arrangement at the counter's path, the user, the cause
            ("a directory", os.mkdir, 0, "Failed to read file '{}': Is a directory"),
            ("a FIFO", os.mkfifo, NOBODY, "Failed to read file '{}': not a regular file"),
            ("a file its user may not read", mode_0600, NOBODY, "Failed to open file '{}': Permission denied"),
        )
        for counter, path in COUNTERS.items():
            for name, arrange, uid, cause in cases:
                for output in ([], ["--output-file", OUT]):
                    with self.subTest(name, counter=counter, uid=uid, output=output):
                        sandbox.reset()
                        store({name: "7" for name in COUNTERS})
                        os.unlink(path)
                        os.makedirs(STATE_DIR, exist_ok=True)
                        arrange(path)
                        inode = self.old_output()
                        before = tree()
                        self.assertEqual(show("--format=prometheus", *output, uid=uid, umask=0o077),
                                         (1, "", "Could not read: " + cause.format(path) + "\n"))
                        self.assert_kept(OUT, OLD, inode)
                        self.assertEqual(tree(), before)

    @sandbox.needs_faultfs
    def test_a_counter_on_a_failing_medium(self):
        for counter, path in COUNTERS.items():
            with self.subTest(counter):
                sandbox.reset()
                store({name: "7" for name in COUNTERS})
                inode = self.old_output()
                with failing(STATE_DIR, f"read:/{os.path.basename(path)}:1"):
                    self.assertEqual(show("--format=prometheus", "--output-file", OUT), (1, "", (
                        f"Could not read: Failed to read file '{path}': Input/output error\n")))
                self.assert_kept(OUT, OLD, inode)

    def test_output_file(self):
        store({"BootCount": "42", "RebootCount": "17", "UncleanShutdownCount": "3", "UsageTime": "179999"})
        cases = (  # name, arrangement, the user
            ("a new file", lambda: None, 0),
            ("a new file of the unprivileged user", lambda: None, NOBODY),
            ("a file of an earlier run", lambda: sandbox.write(OUT, OLD, mode=0o600), 0),
            ("a stale temporary file", lambda: sandbox.write(OUT + ".tmp", "cut off", mode=0), 0),
            ("a FIFO at the temporary path", lambda: os.mkfifo(OUT + ".tmp"), NOBODY),
        )
        for fmt in FORMATS:
            _, expected, _ = show("--format", fmt)
            for name, arrange, uid in cases:
                with self.subTest(name, format=fmt, uid=uid):
                    for leftover in (OUT, OUT + ".tmp"):
                        if os.path.lexists(leftover):
                            os.unlink(leftover)
                    arrange()
                    before = set(os.listdir(OUT_DIR)) - {os.path.basename(OUT)}
                    # Written whole and durably, as the store writes a counter:
                    # readable by everyone, whatever the umask.
                    self.assertEqual(show("--format", fmt, "--output-file", OUT, uid=uid, umask=0o077), (0, "", ""))
                    self.assertEqual(sandbox.read(OUT).decode(), expected)
                    st = os.stat(OUT)
                    self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid), (0o644, uid))
                    # Whatever else is there is no writer's own, and is left
                    # as it is.
                    self.assertEqual(set(os.listdir(OUT_DIR)), before | {os.path.basename(OUT)})

    def test_output_file_that_cannot_be_written(self):
        def read_only_dir():
            os.chmod(OUT_DIR, 0o555)

        missing = sandbox.SCRATCH + "/missing/usage-statistics.prom"
        in_dir = OUT_DIR + "/a-directory"
        cases = (  # name, arrangement, the file, the user, the message
            ("no directory", lambda: None, missing, 0,
             re.escape(f"Failed to create a file in '{os.path.dirname(missing)}': No such file or directory")),
            ("a directory its user may not write", read_only_dir, OUT, NOBODY,
             re.escape(f"Failed to create a file in '{OUT_DIR}': Permission denied")),
            ("a directory where the file should be", lambda: os.mkdir(in_dir), in_dir, 0,
             re.escape(f"Failed to rename file '{in_dir}.tmp-") + "[0-9a-f]{6}" +
             re.escape(f"' to '{in_dir}': g_rename() failed: Is a directory")),
        )
        for name, arrange, path, uid, message in cases:
            with self.subTest(name):
                self.setUp()
                arrange()
                before = sorted(os.listdir(OUT_DIR))
                status, out, err = show("--output-file", path, uid=uid)
                self.assertEqual((status, out), (1, ""))
                self.assertRegex(err, "^Could not write: " + message + "\n$")
                self.assertEqual(sorted(os.listdir(OUT_DIR)), before)

    def test_two_writers_of_one_output_file(self):
        # One writer waits, its temporary file written, before its rename,
        # while the other runs and is killed inside its write, or the other
        # way round: what stands at the path is the old file or one
        # writer's whole new one, never an empty or a half one; the survivor
        # succeeds, and nothing is left beside the file.
        store({name: "7" for name in COUNTERS})
        texts = {fmt: show("--format", fmt)[1] for fmt in ("json", "prometheus")}
        # The wait is set at the waiter's first fsync(): its temporary file
        # is complete, not yet renamed.
        waiter = ["strace", "-qq", "-o", "/dev/null", "-e", "inject=fsync:delay_enter=1500000:when=1"]
        cases = (  # name, the waiter's fate, the other's fate, the text expected
            ("the other killed in its write", [], ["-e", "trace=write", "-e", "inject=write:signal=KILL:when=1"],
             texts["json"]),
            ("the waiter killed as it names its file, the other done", ["-e", "inject=linkat:signal=KILL"], [],
             texts["prometheus"]),
        )
        for name, waiter_fate, other_fate, expected in cases:
            with self.subTest(name):
                inode = self.old_output()
                first = subprocess.Popen(waiter + waiter_fate + sandbox.program(
                    "--mode", "show", "--format=json", "--output-file", OUT), env=TRACED_ENV,
                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                # Long enough for the waiter to reach its wait, which is
                # longer still.
                time.sleep(0.7)
                subprocess.run(["strace", "-qq", "-o", "/dev/null", *other_fate, *sandbox.program(
                    "--mode", "show", "--format=prometheus", "--output-file", OUT)], env=TRACED_ENV,
                    capture_output=True, timeout=60)
                first.communicate(timeout=60)
                self.assertNotEqual(os.stat(OUT).st_ino, inode)
                self.assertEqual(sandbox.read(OUT).decode(), expected)
                self.assertEqual(os.listdir(OUT_DIR), [os.path.basename(OUT)])

    def test_standard_output_that_takes_nothing(self):
        store({"BootCount": "5"})
        with open("/dev/full", "wb") as full:
            r = subprocess.run(sandbox.program("--mode", "show", "--format=json"), stdout=full,
                               stderr=subprocess.PIPE, timeout=60, env=ENV)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "Failed to write to standard output: No space left on device\n"))

    def test_nothing_is_shown_where_the_partition_is_not_mounted(self):
        # What the mount point holds then is not the device's record.
        for fmt in FORMATS:
            for output in ([], ["--output-file", OUT]):
                with self.subTest(fmt, output=output):
                    sandbox.reset()
                    store({"BootCount": "5"})
                    sandbox.unmount_partition()
                    inode = self.old_output()
                    before = tree()
                    self.assertEqual(show("--format", fmt, *output, uid=NOBODY), (1, "", NOT_MOUNTED))
                    self.assert_kept(OUT, OLD, inode)
                    self.assertEqual(tree(), before)

    def test_command_line(self):
        # Refused as GLib refuses a bad command line: 255, its message on
        # standard error, nothing done. Which combinations are refused, and
        # with which message, is the unit table's; here each message once,
        # the empty values as GLib hands them over, and GLib's own refusals.
        def only_for_show(option):
            return f"Option {option} is only for --mode show\n"

        unknown = "Unknown format '{}' for --format: text, json or prometheus\n"
        cases = (  # arguments, exit status, standard error
            (["--format=json"], 255, only_for_show("--format")),
            (["--output-file", OUT], 255, only_for_show("--output-file")),
            (["--mode", "update-usage-time", "--output-file=" + OUT], 255, only_for_show("--output-file")),
            (["-m", "show", "--format=xml", "--output-file", OUT], 255, unknown.format("xml")),
            (["-m", "show", "--format="], 255, unknown.format("")),
            (["-m", "show", "--output-file="], 255, "Option --output-file needs a file name\n"),
            (["-m", "show", "--format"], 255, "Missing argument for --format\n"),
            (["-m", "show", "--output-file"], 255, "Missing argument for --output-file\n"),
            (["-m", "show", "--bogus"], 255, "Unknown option --bogus\n"),
            # What is no mode does nothing, as everywhere.
            (["--mode", "SHOW"], 0, ""),
            (["--mode", "show "], 0, ""),
        )
        for args, status, err in cases:
            with self.subTest(args=args):
                sandbox.reset()
                sandbox.write(testkit.BOOT_COUNT, "5")
                before = tree()
                self.assertEqual(run(*args), (status, "", err))
                self.assertEqual(tree(), before)
                self.assertEqual(os.listdir(OUT_DIR), [])

    def test_help_names_the_options(self):
        status, out, _ = run("--help")
        self.assertEqual(status, 0)
        self.assertRegex(out, r"\n  --format=FORMAT +With --mode show: text \(the default\), json or prometheus\n")
        self.assertRegex(out, r"\n  --output-file=PATH +With --mode show: write to PATH atomically, not to standard output\n")


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
