"""Removal, then purge, of the packages on a running device whose bus service
runs and whose timer waits: after the removal no unit has failed, the system
is running (not degraded), the bus service and the timer are gone; after
the purge nothing of the packages is left but the counters, which are the
device's lifetime record, and the next boot is clean. See machine.py for the
rig."""

import os
import unittest

import machine
import packages
from machine import BUS_SERVICE, COPIES, OUR_UNITS, PARTITION_BACKING, TIMER
from testkit import BOOT_COUNT, LOCK, PARTITION, RUN_DIR, SERVICE, STATE_DIR, USAGE_TOTAL

# Names that only files of ours carry, and the state directories'.
OURS = ("usage-statistics", "UsageStatistics", "libnrvlog", "libtellu",
        os.path.basename(STATE_DIR), os.path.basename(RUN_DIR))


def ours(root):
    """The paths in `root` (seen from outside, so not the container's /run) whose
    names are ours, but for the copies of the packages."""
    found = []
    for directory, dirs, files in os.walk(root):
        inside = directory[len(root):] or "/"
        if inside == COPIES:
            dirs[:] = []
            continue
        for name in dirs + files:
            if any(word in name for word in OURS):
                found.append(os.path.join(inside, name))
    return sorted(found)


class RemovePurge(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine("merged-usr", name="remove-purge")
        m.boot()
        cls.read = m.get_properties("BootCount")
        # The timer waits for its first tick (a minute after boot); the bus
        # service runs.
        cls.before = {unit: m.show(unit, "ActiveState")["ActiveState"] for unit in (BUS_SERVICE, TIMER)}

        cls.remove = m.run("dpkg", "--remove", packages.NAME, packages.STAND_INS)
        cls.after_remove = cls.system(m)
        cls.units_after_remove = {unit: m.show(unit, "ActiveState", "LoadState") for unit in OUR_UNITS}
        cls.name_after_remove = m.run("busctl", "status", SERVICE)
        cls.counters_after_remove = m.state_files()
        cls.failed.append(m.failed_units())

        cls.purge = m.run("dpkg", "--purge", packages.NAME, packages.STAND_INS)
        cls.after_purge = cls.system(m)
        # dpkg knows nothing of a purged package (not even its config files).
        cls.status = m.run("dpkg-query", "-W", "-f=${db:Status-Status}\n", packages.NAME,
                           packages.STAND_INS).stdout.split()
        cls.left = ours(m.root)
        cls.counters_after = m.state_files()
        cls.failed.append(m.failed_units())
        cls.reboot = m.shutdown("reboot")

        m.boot()
        cls.after_reboot = cls.system(m)
        cls.count_after_reboot = m.counter(BOOT_COUNT)
        cls.failed.append(m.failed_units())

    @staticmethod
    def system(m):
        """Every failed unit of the system, and its state."""
        failed = m.run("systemctl", "--failed", "--plain", "--no-legend").stdout.split("\n")
        return [line for line in failed if line.strip()], m.run("systemctl", "is-system-running").stdout.strip()

    def test_the_removal_leaves_the_system_running(self):
        self.assertEqual(self.before, {BUS_SERVICE: "active", TIMER: "active"})
        self.assertEqual(self.remove.returncode, 0, self.remove.stdout + self.remove.stderr)
        self.assertEqual(self.after_remove, ([], "running"))
        # Stopped before their files went, none is left loaded: not the timer,
        # which would fail to trigger, nor the bus service, which would run
        # without its bus policy.
        self.assertEqual(self.units_after_remove,
                         {unit: {"ActiveState": "inactive", "LoadState": "not-found"} for unit in OUR_UNITS})
        self.assertNotEqual(self.name_after_remove.returncode, 0, self.name_after_remove.stdout)

    def test_the_purge_leaves_nothing_but_the_counters(self):
        self.assertEqual(self.purge.returncode, 0, self.purge.stdout + self.purge.stderr)
        self.assertEqual(self.after_purge, ([], "running"))
        self.assertEqual(self.status, [])
        # The state directory on the partition and the root's mount point of
        # it (made by the rig); the enablement links, the package's state and
        # every file of it are gone.
        self.assertEqual(self.left, [PARTITION_BACKING + STATE_DIR[len(PARTITION):]])
        # In it, the counters and their lock, as the removal left them: the
        # shutdown unit folded the usage time in as it stopped.
        self.assertEqual(self.counters_after_remove, [LOCK, BOOT_COUNT, USAGE_TOTAL])
        self.assertEqual(self.counters_after, self.counters_after_remove)

    def test_the_next_boot_is_clean_and_counts_nothing(self):
        self.assertEqual(self.read, {"BootCount": 1})
        self.assertEqual(self.reboot, machine.REBOOTED)
        self.assertEqual(self.after_reboot, ([], "running"))
        self.assertEqual(self.count_after_reboot, "1")


if __name__ == "__main__":
    machine.enter()
    unittest.main()
