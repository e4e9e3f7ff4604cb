"""The shipped systemd units and tmpfiles entry, checked with systemd's own
tools offline: no service manager is needed, and nothing outside a temporary
directory is touched.

What the sandbox lets each unit do (the paths it can write, its sockets and
network) is tried in a booted root: tests/boot/test_sandbox.py.

Environment: USAGE_STATISTICS_UNITS (the configured unit files, colon-separated),
USAGE_STATISTICS_TMPFILES, USAGE_STATISTICS_INSTALLED_BIN (the binary's path on
the device, as the units name it), USAGE_STATISTICS_BIN (the built binary),
and the build's paths, which testkit reads.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from testkit import PARTITION, RUN_DIR, SNAPSHOT, STATE_DIR, TEXTFILE, TEXTFILE_DIR

UNITS = {os.path.basename(p): p for p in os.environ["USAGE_STATISTICS_UNITS"].split(":")}
TMPFILES = os.environ["USAGE_STATISTICS_TMPFILES"]
INSTALLED_BIN = os.environ["USAGE_STATISTICS_INSTALLED_BIN"]
BUILT_BIN = os.environ["USAGE_STATISTICS_BIN"]
COLLECTOR = "usage-statistics-prometheus.service"

# What each service runs, and when: {setting: [command lines after the
# binary]}. The program's are the last commands of their setting.
COMMANDS = {
    "usage-statistics.service": {"ExecStart": [""]},
    # The boot's one step (its count, the unclean-shutdown count's check,
    # the arming), and the disarm, which runs after a failed start too.
    "usage-statistics-boot.service": {"ExecStart": [" --mode count-boot"],
                                      "ExecStopPost": [" --mode record-orderly-shutdown"]},
    "usage-statistics-reboot.service": {"ExecStop": [" --mode increment-reboot-count"]},
    "usage-statistics-usage.service": {"ExecStart": [" --mode update-usage-time"]},
    "usage-statistics-shutdown.service": {"ExecStop": [" --mode update-usage-time"]},
    COLLECTOR: {"ExecStart": [" --mode show --format=prometheus --output-file=" + TEXTFILE]},
}
# The units that count, and so only where the partition is mounted.
COUNTING = sorted(name for name in COMMANDS if name not in ("usage-statistics.service", COLLECTOR))
# Those that run only where the partition is mounted: the units that count,
# and the one that shows the counts to node_exporter.
NEED_THE_PARTITION = COUNTING + [COLLECTOR]

# Highest overall exposure that `systemd-analyze security` may give (measured:
# 1.2 for the bus service, which needs AF_UNIX and the host's network
# namespace for the bus; 0.7 for the one-shots).
EXPOSURE_LIMIT = {"usage-statistics.service": 1.2}
ONE_SHOT_EXPOSURE_LIMIT = 0.7


def settings(path):
    """{key: [values]} of a unit file; sections are not told apart."""
    result = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and line[0] not in "#;[" and "=" in line:
                key, value = line.split("=", 1)
                result.setdefault(key, []).append(value)
    return result


def run(*argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def mount_units():
    """The partition's mount units, as the service manager names them on a
    root that keeps /usr apart and on a merged-/usr one."""
    return [run("systemd-escape", "--path", "--suffix=mount", path, check=True).stdout.strip()
            for path in (PARTITION, "/usr" + PARTITION)]


class Units(unittest.TestCase):
    def setUp(self):
        # The units name the binary where the package puts it; verify wants
        # it to exist, so the copies that it checks name the built one.
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        for name, path in UNITS.items():
            with open(path) as f:
                text = f.read().replace(INSTALLED_BIN, BUILT_BIN)
            with open(os.path.join(self.dir, name), "w") as f:
                f.write(text)

    def test_every_service_runs_its_mode(self):
        self.assertEqual(sorted(n for n in UNITS if n.endswith(".service")), sorted(COMMANDS))
        for name, commands in COMMANDS.items():
            for key, args in commands.items():
                with self.subTest(name, setting=key):
                    values = settings(UNITS[name])[key]
                    ours = values[-len(args):]
                    for value, arg in zip(ours, args):
                        self.assertRegex(value, re.escape(INSTALLED_BIN + arg) + "($|;)")
                    self.assertEqual([v for v in values if INSTALLED_BIN in v], ours)
            with self.subTest(name, setting="none other"):
                s = settings(UNITS[name])
                self.assertEqual([k for k in ("ExecStart", "ExecStop", "ExecStopPost") if k in s and k not in commands],
                                 [])

    def test_verify_is_clean(self):
        # Unknown keys and bad values are only warnings: any output fails.
        paths = [os.path.join(self.dir, n) for n in sorted(UNITS)]
        r = run("systemd-analyze", "--man=no", "verify", *paths, cwd=self.dir)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_verify_catches_a_missing_binary(self):
        # Proves that the check above looks at the command paths at all.
        path = os.path.join(self.dir, "usage-statistics-boot.service")
        with open(UNITS["usage-statistics-boot.service"]) as f:
            text = f.read().replace(INSTALLED_BIN, self.dir + "/missing")
        with open(path, "w") as f:
            f.write(text)
        r = run("systemd-analyze", "--man=no", "verify", path, cwd=self.dir)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("is not executable", r.stderr)

    def test_security_exposure(self):
        for name in COMMANDS:
            with self.subTest(name):
                r = run("systemd-analyze", "security", "--offline=true", "--no-pager",
                        os.path.join(self.dir, name), cwd=self.dir)
                m = re.search(r"Overall exposure level for \S+: (\d+\.\d)", r.stdout)
                self.assertIsNotNone(m, r.stdout + r.stderr)
                self.assertLessEqual(float(m.group(1)), EXPOSURE_LIMIT.get(name, ONE_SHOT_EXPOSURE_LIMIT))

    def test_shutdown_work_is_ordered_before_the_unmount(self):
        # Work done at shutdown is done in ExecStop= of a unit that stays
        # active (a unit *started* at shutdown would race the unmount), and
        # its order after the partition's mount puts its stop before the
        # unmount. Each is stopped by the shutdown: its default dependencies
        # say so, written out where multi-user.target is not to wait for it.
        for name in ("usage-statistics-boot.service", "usage-statistics-reboot.service",
                     "usage-statistics-shutdown.service"):
            with self.subTest(name):
                s = settings(UNITS[name])
                self.assertEqual(s["Type"], ["oneshot"])
                self.assertEqual(s["RemainAfterExit"], ["yes"])
                self.assertEqual(s["DefaultDependencies"], ["no"])
                self.assertEqual((s["Conflicts"], s["Before"][0]), (["shutdown.target"], "shutdown.target"))
                self.assertIn("basic.target", " ".join(s["After"]).split())
        self.assertIn("reboot.target", settings(UNITS["usage-statistics-reboot.service"])["ExecStop"][-1])
        # The boot is disarmed after the other two have done their work:
        # they are started after the boot unit, so stopped before it.
        self.assertEqual(settings(UNITS["usage-statistics-boot.service"])["Before"][1].split(),
                         ["usage-statistics-reboot.service", "usage-statistics-shutdown.service"])

    def test_only_a_mounted_partition_is_counted_on(self):
        # The units that count are skipped where the partition is not
        # mounted; the bus service starts whatever the partition does (it
        # answers with an error then). None needs the mount, so a failed
        # mount fails none of them, and each is ordered after it by the name
        # it has on either kind of root, which keeps the stops at shutdown
        # before the unmount. The bus service comes after the boot's count,
        # which makes the state directory at boot.
        mounts = mount_units()
        for name in COMMANDS:
            with self.subTest(name):
                s = settings(UNITS[name])
                after = " ".join(s["After"]).split()
                for mount in mounts:
                    self.assertIn(mount, after)
                needs = " ".join(s.get("Requires", []) + s.get("BindsTo", []) + s.get("Requisite", [])).split()
                self.assertEqual([u for u in needs if u.endswith(".mount")], [])
                self.assertNotIn("RequiresMountsFor", s)
                condition = s.get("ConditionPathIsMountPoint")
                self.assertEqual(condition, [PARTITION] if name in NEED_THE_PARTITION else None)
        self.assertIn("usage-statistics-boot.service", settings(UNITS["usage-statistics.service"])["After"])

    def test_the_units_that_count_make_the_state_directory(self):
        # Only the state directory is writable to the program, and only if
        # it exists when the program's command starts: each unit that counts
        # makes it, outside the sandbox (its command runs here with the state
        # directory moved below a temporary one), as the commands before the
        # program's run.
        for name in COUNTING:
            # The setting of the program's first write: the disarm of the
            # boot unit's stop only removes, and where the directory is
            # gone there is nothing to remove.
            key = next(iter(COMMANDS[name]))
            with self.subTest(name):
                s = settings(UNITS[name])
                self.assertEqual(s["ReadWritePaths"], ["-" + STATE_DIR])
                before = s.get("ExecStartPre", []) if key == "ExecStart" else s[key][:-len(COMMANDS[name][key])]
                self.assertEqual(len(before), 1, before)
                self.assertTrue(before[0].startswith("+"), before)
                root = os.path.join(self.dir, "root-of-" + name)
                command = before[0][1:].replace(STATE_DIR, root + STATE_DIR)
                r = run("sh", "-c", f"umask {s['UMask'][0]}; exec {command}")
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertEqual(oct(os.stat(root + STATE_DIR).st_mode & 0o7777), "0o755")

    def test_bus_service_stops_before_the_bus(self):
        # Stopped after the bus, it could no longer hand its name back.
        self.assertIn("dbus.service", settings(UNITS["usage-statistics.service"])["After"])

    def test_reboot_is_counted_only_on_a_reboot(self):
        # The ExecStop= command with a stand-in systemctl that lists the
        # queued job of the shutdown under way, and a stand-in binary.
        command = settings(UNITS["usage-statistics-reboot.service"])["ExecStop"][-1]
        self.assertTrue(command.startswith("/bin/sh -c '") and command.endswith("'"), command)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        record = os.path.join(self.dir, "ran")
        with open(bin_dir + "/systemctl", "w") as f:
            # list-jobs [--options] PATTERN...: the job if its unit matches.
            f.write('#!/bin/sh\nfor a; do [ "$a" = "${JOB%% *}" ] && echo "7 $JOB waiting"; done; exit 0\n')
        with open(bin_dir + "/usage-statistics", "w") as f:
            f.write(f'#!/bin/sh\necho "$@" >> {record}\n')
        for name in ("systemctl", "usage-statistics"):
            os.chmod(os.path.join(bin_dir, name), 0o755)
        script = command[len("/bin/sh -c '"):-1].replace(INSTALLED_BIN, bin_dir + "/usage-statistics")
        for job, counted in (("reboot.target start", True), ("kexec.target start", True),
                             ("poweroff.target start", False), ("halt.target start", False), ("", False)):
            with self.subTest(job=job):
                if os.path.exists(record):
                    os.unlink(record)
                r = run("/bin/sh", "-c", script,
                        env=dict(os.environ, JOB=job, PATH=bin_dir + ":" + os.environ["PATH"]))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.path.exists(record), counted)
                if counted:
                    with open(record) as f:
                        self.assertEqual(f.read(), "--mode increment-reboot-count\n")

    def test_timer(self):
        s = settings(UNITS["usage-statistics-usage.timer"])
        self.assertEqual((s["OnBootSec"], s["OnUnitActiveSec"]), (["1min"], ["5min"]))
        self.assertNotIn("Unit", s)  # so it starts usage-statistics-usage.service

    def test_the_collector_writes_node_exporters_directory_only(self):
        # Every five minutes, at the usage fold's ticks and after it: the
        # file has the total of the same tick. It runs only where
        # node_exporter is installed (its textfile directory is there), and
        # writes there, and in the state directory only to give a counter of
        # mode 0000 its mode back; no run directory.
        timer = settings(UNITS["usage-statistics-prometheus.timer"])
        self.assertEqual((timer["OnBootSec"], timer["OnUnitActiveSec"], timer["AccuracySec"]),
                         (["1min"], ["5min"], settings(UNITS["usage-statistics-usage.timer"])["AccuracySec"]))
        self.assertNotIn("Unit", timer)
        s = settings(UNITS[COLLECTOR])
        self.assertIn("usage-statistics-usage.service", " ".join(s["After"]).split())
        self.assertEqual(s["ConditionPathIsDirectory"], [TEXTFILE_DIR])
        self.assertEqual(os.path.dirname(TEXTFILE), TEXTFILE_DIR)
        self.assertEqual(s["ReadWritePaths"], [f"{TEXTFILE_DIR} -{STATE_DIR}"])

    def test_tmpfiles_makes_the_run_directory_only(self):
        # Nothing on the persistent partition: installed into an image, the
        # package must leave its mount point empty.
        r = run("systemd-tmpfiles", "--create", "--root=" + self.dir, TMPFILES)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        st = os.stat(self.dir + RUN_DIR)
        self.assertEqual((oct(st.st_mode & 0o7777), st.st_uid, st.st_gid), ("0o755", 0, 0))
        self.assertFalse(os.path.lexists(self.dir + PARTITION))
        # A cleaning run (as systemd-tmpfiles-clean.timer does) keeps a snapshot.
        with open(self.dir + SNAPSHOT, "w") as f:
            f.write("42")
        os.utime(self.dir + SNAPSHOT, (0, 0))
        r = run("systemd-tmpfiles", "--clean", "--root=" + self.dir, TMPFILES)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(self.dir + SNAPSHOT))


if __name__ == "__main__":
    unittest.main()
