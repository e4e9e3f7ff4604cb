"""A device whose persistent partition is not there (merged /usr, the
packages installed as an image): booted first with no mount of it
configured, then with one that fails to mount (nofail), and last with the
partition mounted. Without it nothing is counted onto the root's filesystem
(its mount point stays empty, at boot, for the timer's tick and at the
shutdown), each unit that counts is skipped with the service manager's one
line saying why, none fails and no job of ours is left waiting; the bus
service answers at once, with its error. With the partition mounted, the
next boot and reboot are counted as on a new device. See machine.py for the
rig."""

import time
import unittest

import machine
import testkit
from machine import BOOT_UNIT, BUS_SERVICE, PARTITION_FAILING, PARTITION_MOUNTED, REBOOT_UNIT, SHUTDOWN_UNIT, TICK
from testkit import NOBODY, NOT_MOUNTED, PARTITION, SERVICE

COUNTING = [BOOT_UNIT, REBOOT_UNIT, SHUTDOWN_UNIT, TICK]
# On a merged-/usr root the partition mounts below /usr/lib.
MOUNT_UNIT = "usr-lib-persistent.mount"
# How long a read may take here at most: bus activation and the answer, with
# room for a loaded machine. Waiting for a start that never comes would take
# busctl's 25 seconds.
ANSWER_WITHIN = 2


# The service manager's line for a unit skipped for its condition (after the
# unit's name and description), as systemd 252 (Debian 12) and 257 (Debian
# 13) word it.
SKIPPED_252 = f" was skipped because of an unmet condition check (ConditionPathIsMountPoint={PARTITION})."
SKIPPED_257 = f" skipped, unmet condition check ConditionPathIsMountPoint={PARTITION}"


def skipped_line(systemd_version):
    return SKIPPED_257 if systemd_version >= 257 else SKIPPED_252


class NoPartition(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine("merged-usr", name="no-partition", partition=None)
        cls.skipped = skipped_line(machine.systemd_version("merged-usr"))
        cls.without = {}
        for case, entry in (("no mount", None), ("a failed mount", PARTITION_FAILING)):
            m.set_partition(entry)
            m.boot()
            seen = cls.without[case] = {}
            seen["mount"] = m.show(MOUNT_UNIT, "LoadState", "ActiveState")
            seen["units"] = {unit: m.show(unit, "ActiveState", "ConditionResult") for unit in COUNTING[:3]}
            seen["tick"] = m.run("systemctl", "start", TICK)
            seen["tick_state"] = m.show(TICK, "ActiveState", "ConditionResult")
            started = time.monotonic()
            seen["read"] = m.get_properties("BootCount", uid=NOBODY, timeout=ANSWER_WITHIN)
            seen["read_took"] = time.monotonic() - started
            seen["bus_service"] = m.show(BUS_SERVICE, "ActiveState")["ActiveState"]
            seen["root_call"] = m.call("UpdateUsageTime")
            seen["jobs"] = [line for line in m.run("systemctl", "list-jobs", "--no-legend", "--plain").stdout.splitlines()
                            if "usage-statistics" in line]
            seen["said"] = {unit: [machine.message(e) for e in m.journal("-b", m.boot_id, "-u", unit)]
                            for unit in COUNTING}
            seen["under_mount_point_running"] = m.under_mount_point()
            cls.failed.append(m.failed_units())
            seen["shutdown"] = m.shutdown("reboot")
            seen["under_mount_point"] = m.under_mount_point()
            seen["counts"] = m.counts()

        m.set_partition(PARTITION_MOUNTED)
        m.boot()
        cls.mounted_read = m.get_properties("BootCount", "RebootCount", uid=NOBODY)
        cls.failed.append(m.failed_units())
        cls.mounted_reboot = m.shutdown("reboot")
        cls.mounted_counts = m.counts()
        cls.mounted_under_mount_point = m.under_mount_point()

    def test_the_mount_is_missing_or_failed(self):
        self.assertEqual(self.without["no mount"]["mount"]["ActiveState"], "inactive")
        self.assertEqual(self.without["a failed mount"]["mount"], {"LoadState": "loaded", "ActiveState": "failed"})

    def test_the_units_that_count_are_skipped_and_say_why(self):
        for case, seen in self.without.items():
            with self.subTest(case):
                self.assertEqual(seen["units"], {unit: {"ActiveState": "inactive", "ConditionResult": "no"}
                                                 for unit in COUNTING[:3]})
                self.assertEqual((seen["tick"].returncode, seen["tick"].stderr), (0, ""))
                self.assertEqual(seen["tick_state"], {"ActiveState": "inactive", "ConditionResult": "no"})
                for unit in COUNTING:
                    said = seen["said"][unit]
                    self.assertEqual(len(said), 1, said)
                    self.assertTrue(said[0].startswith(unit + " ") and said[0].endswith(self.skipped), said)
                self.assertEqual(seen["jobs"], [])

    def test_nothing_is_counted_beneath_the_mount_point(self):
        for case, seen in self.without.items():
            with self.subTest(case):
                self.assertEqual(seen["under_mount_point_running"], [])
                self.assertEqual(seen["under_mount_point"], [])
                self.assertEqual(seen["shutdown"], machine.REBOOTED)
                self.assertEqual(seen["counts"], (None, None))

    def test_the_bus_service_answers_at_once_with_its_error(self):
        for case, seen in self.without.items():
            with self.subTest(case):
                self.assertEqual(seen["read"], f"Failed to get property BootCount on interface {SERVICE}: "
                                 f"{NOT_MOUNTED[1]}\n")
                self.assertLess(seen["read_took"], ANSWER_WITHIN, seen)
                self.assertEqual(seen["bus_service"], "active")
                self.assertEqual(testkit.error_of(seen["root_call"]), NOT_MOUNTED)

    def test_with_the_partition_mounted_counting_begins(self):
        self.assertEqual(self.mounted_read, {"BootCount": 1, "RebootCount": 0})
        self.assertEqual(self.mounted_reboot, machine.REBOOTED)
        self.assertEqual(self.mounted_counts, ("1", "1"))
        self.assertEqual(self.mounted_under_mount_point, [])


if __name__ == "__main__":
    machine.enter()
    unittest.main()
