"""A device whose root keeps /usr apart (its persistent partition is the mount
unit lib-persistent.mount), with the counter files that the earlier
implementation left on devices: mode 0000, and a stale temporary file
beside each. Only a release that has a split /usr has such a device
(Debian 12): on Debian 13 the test is a skip. Over three boots: the old counts are kept and read, the bus
goes away under a running bus service, and the state directories are
removed while the system runs, before a timer's tick and again before a
reboot: the units that count make the state directory again before they
write (the sandbox lets them write it only, and only if it is there when
their command starts). See machine.py for the rig."""

import unittest

import machine
import roots
import testkit
from machine import BUS_SERVICE, TICK
from testkit import (BOOT_COUNT, BOOT_MARKER, LOCK, NOBODY, PARTITION, REBOOT_COUNT, RUN_DIR, SNAPSHOT,
                     USAGE_TOTAL)

# What the earlier implementation left: its counts, in files of mode 0000.
OLD_COUNTS = {BOOT_COUNT: 41, REBOOT_COUNT: 7, USAGE_TOTAL: 1000}


class SplitUsr(machine.BootChecks, unittest.TestCase):
    partition_mount_point = PARTITION
    refusals = 0

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine("split-usr")
        for path, count in OLD_COUNTS.items():
            m.put_counter(path, str(count), 0o000)
            m.put_counter(path + ".tmp", str(count)[:1], 0o000)

        # The first boot with the old files; it ends with the bus service running.
        m.boot()
        cls.mount = m.show(cls.partition_mount_point, "Id", "ActiveState", "Where")
        cls.after = {unit: m.show(unit, "After")["After"].split() for unit in machine.OUR_SERVICES}
        cls.first_boot = (m.counter(BOOT_COUNT), m.counter_mode(BOOT_COUNT))
        cls.old_read = m.get_properties("BootCount", "RebootCount", "UsageTime", uid=NOBODY)
        cls.failed.append(m.failed_units())
        cls.shutdowns.append(machine.Shutdown(m, "reboot"))

        # The second boot: the old files' first writes are behind, the bus is
        # restarted under the bus service, and the state directories go.
        m.boot()
        cls.rewritten = {path: (m.counter(path), m.counter_mode(path)) for path in OLD_COUNTS}
        cls.files_after_rewrite = m.state_files()
        cls.read_before_bus_restart = m.get_properties("BootCount", uid=NOBODY)
        cls.bus_restart = m.run("systemctl", "restart", "dbus.service")
        # The service manager may have stopped it already: its name is gone.
        m.run("systemctl", "stop", BUS_SERVICE)
        cls.bus_restart_end = m.show(BUS_SERVICE, "ActiveState", "Result", "ExecMainStatus")
        # Activated anew on the new bus, it runs until this boot's shutdown.
        cls.read_after_bus_restart = m.get_properties("BootCount", uid=NOBODY)
        cls.bus_restart_boot = m.boot_id

        cls.removal = m.run("rm", "-rf", RUN_DIR, PARTITION + "/var/lib")
        cls.removed = (m.state_files(), m.read(SNAPSHOT))
        cls.tick = m.run("systemctl", "start", TICK)
        cls.tick_end = m.show(TICK, "Result", "ExecMainStatus")
        cls.after_tick = (m.counter(USAGE_TOTAL), m.read(SNAPSHOT))
        # The reboot's two stops each make it again before they write.
        cls.second_removal = m.run("rm", "-rf", PARTITION + "/var/lib")
        cls.failed.append(m.failed_units())
        cls.shutdowns.append(machine.Shutdown(m, "reboot"))

        m.boot()
        cls.counts_after_removal = m.counts()
        cls.failed.append(m.failed_units())
        cls.shutdowns.append(machine.Shutdown(m, "poweroff"))

    def test_counter_files_of_mode_0000_keep_their_counts(self):
        # 41 boots, 7 reboots and 1000 seconds before: this boot is the 42nd.
        self.assertEqual(self.first_boot, ("42", 0o644))
        self.assertEqual(self.old_read, {"BootCount": 42, "RebootCount": 7, "UsageTime": 1000})
        # The reboot and the shutdown wrote the other two; the boot after
        # counted on.
        self.assertEqual(self.rewritten[BOOT_COUNT], ("43", 0o644))
        self.assertEqual(self.rewritten[REBOOT_COUNT], ("8", 0o644))
        total, mode = self.rewritten[USAGE_TOTAL]
        self.assertEqual(mode, 0o644)
        self.assertGreater(int(total), 1000)
        # Every stale temporary file was used and renamed over its counter;
        # beside the counters only the store's lock is there, and the marker
        # of the running boot.
        self.assertEqual(self.files_after_rewrite, sorted([LOCK, BOOT_MARKER, *OLD_COUNTS]))

    def test_the_bus_service_ends_in_order_after_a_bus_restart(self):
        self.assertEqual(self.bus_restart.returncode, 0, self.bus_restart.stderr)
        # Bus activation answers on the new bus as on the old one.
        self.assertIsInstance(self.read_before_bus_restart, dict, self.read_before_bus_restart)
        self.assertEqual(self.read_after_bus_restart, self.read_before_bus_restart)
        self.assertEqual(self.bus_restart_end, {"ActiveState": "inactive", "Result": "success",
                                                "ExecMainStatus": "0"})
        entries = self.machine.journal("-b", self.bus_restart_boot, "-u", BUS_SERVICE)
        self.assertEqual(machine.describe(machine.warning_entries(entries)), "")

    def test_state_directories_removed_while_running_are_made_again(self):
        self.assertEqual(self.removal.returncode, 0, self.removal.stderr)
        self.assertEqual(self.removed, ([], None))
        self.assertEqual(self.tick_end, {"Result": "success", "ExecMainStatus": "0"})
        self.assertEqual((self.tick.returncode, self.tick.stderr), (0, ""))
        # The total starts again from nothing: the uptime of the tick, which
        # is the snapshot too.
        total, snapshot = self.after_tick
        self.assertIsNotNone(total)
        self.assertEqual(total, snapshot)
        # Removed again, the reboot after, and the boot after that, count
        # from nothing (the shutdown's fold too: BootChecks).
        self.assertEqual(self.second_removal.returncode, 0, self.second_removal.stderr)
        self.assertEqual(self.counts_after_removal, ("1", "1"))


if __name__ == "__main__":
    machine.enter()
    testkit.skip_script(roots.split_usr_unsupported())
    unittest.main()
