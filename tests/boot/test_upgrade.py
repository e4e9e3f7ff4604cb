"""An upgrade to a rebuild of a higher version while the bus service runs and
is called without a pause: every call is answered, the bus service hands
over to the new binary (it no longer runs the deleted one), nothing that
counts is restarted, and the counts are kept and go on. See machine.py for
the rig."""

import subprocess
import unittest

import machine
import packages
from machine import BOOT_UNIT, BUS_SERVICE, ENV, INSTALLED_BIN
from testkit import OBJECT, SERVICE

STOP_CALLING = "/run/stop-calling"
# Calls one after the other until told to stop, each on a connection of its
# own; one line for each: its exit status and what it printed.
CALLER = (f"while [ ! -e {STOP_CALLING} ]; do "
          f"out=$(busctl --timeout=20 get-property {SERVICE} {OBJECT} {SERVICE} BootCount 2>&1); "
          "echo \"$? $out\"; done")


def service_binary(m):
    """(MainPID, the target of its /proc/PID/exe, whether that is the
    installed file, what it says to --version) of the running bus service."""
    pid = m.show(BUS_SERVICE, "MainPID")["MainPID"]
    exe = m.run("readlink", f"/proc/{pid}/exe").stdout.strip()
    same = m.run("sh", "-c", f"[ /proc/{pid}/exe -ef {INSTALLED_BIN} ]").returncode == 0
    version = m.run(f"/proc/{pid}/exe", "--version").stdout.strip()
    return pid, exe, same, version


class Upgrade(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine("merged-usr", name="upgrade")
        m.boot()
        cls.read_before = m.get_properties("BootCount", "RebootCount")
        cls.before = service_binary(m)
        cls.boot_unit_before = m.show(BOOT_UNIT, "ActiveState", "ExecMainStartTimestampMonotonic")
        cls.counts_before = m.counts()

        inside = m.copy_in(machine.debs("upgrade"))
        caller = subprocess.Popen(["nsenter", f"--target={m.pid1}", "--all", "--", "sh", "-c", CALLER],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=ENV)
        try:
            cls.upgrade = m.run("dpkg", "--install", *inside)
        finally:
            m.run("touch", STOP_CALLING)
            cls.calls = caller.communicate(timeout=60)[0].splitlines()
        cls.after = service_binary(m)
        cls.read_after = m.get_properties("BootCount", "RebootCount")
        cls.boot_unit_after = m.show(BOOT_UNIT, "ActiveState", "ExecMainStartTimestampMonotonic")
        cls.counts_after = m.counts()
        cls.versions = m.run("dpkg-query", "-W", "-f=${Package} ${Version}\n", packages.NAME,
                             packages.STAND_INS).stdout.splitlines()
        cls.handover = [machine.message(e) for e in m.journal("-b", m.boot_id, "-u", BUS_SERVICE)]
        cls.failed.append(m.failed_units())
        cls.reboot = m.shutdown("reboot")

        m.boot()
        cls.counts_after_reboot = m.counts()
        cls.failed.append(m.failed_units())

    def test_the_upgrade_installs_the_higher_version(self):
        self.assertEqual(self.upgrade.returncode, 0, self.upgrade.stdout + self.upgrade.stderr)
        new = packages.version() + packages.UPGRADE_SUFFIX
        self.assertEqual(sorted(self.versions), [f"{packages.NAME} {new}", f"{packages.STAND_INS} {new}"])

    def test_every_call_during_the_upgrade_is_answered(self):
        self.assertGreater(len(self.calls), 10, self.calls)
        self.assertEqual({line for line in self.calls}, {"0 i 1"}, self.calls)

    def test_the_bus_service_runs_the_new_binary_after_an_orderly_end(self):
        pid, exe, same, version = self.before
        self.assertEqual((exe, same, version), (INSTALLED_BIN, True, f"{packages.NAME} {packages.version()}"))
        new_pid, exe, same, version = self.after
        self.assertNotEqual(new_pid, pid)
        self.assertEqual((exe, same, version),
                         (INSTALLED_BIN, True, f"{packages.NAME} {packages.version()}{packages.UPGRADE_SUFFIX}"))
        # The old one handed its name over and ended as it does when idle.
        self.assertIn("usage-statistics.service: Deactivated successfully.", self.handover)

    def test_the_counts_are_kept_and_nothing_counting_is_restarted(self):
        self.assertEqual(self.read_before, {"BootCount": 1, "RebootCount": 0})
        self.assertEqual(self.read_after, self.read_before)
        self.assertEqual(self.counts_after, self.counts_before)
        self.assertEqual(self.boot_unit_after, self.boot_unit_before)
        self.assertEqual(self.boot_unit_after["ActiveState"], "active")
        self.assertEqual(self.reboot, machine.REBOOTED)
        self.assertEqual(self.counts_after_reboot, ("2", "1"))


if __name__ == "__main__":
    machine.enter()
    unittest.main()
