"""A device with Debian 12's merged /usr (/lib is a link to usr/lib, so its
persistent partition is the mount unit usr-lib-persistent.mount), whose
image was made with the packages installed into it while it did not run
(the packages enabled their units themselves, and counted nothing), from an
empty partition on: the first boot counts, the statistics are read through
bus activation, the access policy decides with the real polkitd, the bus
service leaves when idle, the timer's first tick folds the usage time in,
and a reboot, a power-off (with the bus service running) and a halt follow.
See machine.py for the rig."""

import unittest

import machine
import testkit
from machine import BUS_SERVICE, TICK
from testkit import BOOT_COUNT, NOBODY, PARTITION, SNAPSHOT, USAGE_TOTAL

# Until the timer's first tick and the idle exit, a minute after the boot
# and a minute after the last call.
A_MINUTE_AND_MORE = 120


def seconds(monotonic_usec):
    return int(monotonic_usec) / 1e6


class MergedUsr(machine.BootChecks, unittest.TestCase):
    # /lib is a link to usr/lib.
    partition_mount_point = "/usr" + PARTITION
    refusals = 1

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine("merged-usr")
        cls.boot_counts = []

        # The first boot, on an empty partition.
        cls.partition_before = m.state_files()
        cls.links_before = m.enablement_links()
        m.boot()
        cls.boot_counts.append(m.counter(BOOT_COUNT))
        cls.boot_count_mode = m.counter_mode(BOOT_COUNT)
        cls.mount = m.show(cls.partition_mount_point, "Id", "ActiveState", "Where")
        cls.after = {unit: m.show(unit, "After")["After"].split() for unit in machine.OUR_SERVICES}
        cls.before_activation = m.show(BUS_SERVICE, "ActiveState")["ActiveState"]
        cls.read = m.get_properties("BootCount", "RebootCount", "UsageTime", uid=NOBODY)
        cls.after_activation = m.show(BUS_SERVICE, "ActiveState")["ActiveState"]
        uptime_before = m.uptime()
        cls.root_call = m.call("UpdateUsageTime")
        cls.root_call_window = (uptime_before, m.uptime())
        cls.total_after_root_call = m.counter(USAGE_TOTAL)
        cls.nobody_call = m.call("UpdateUsageTime", uid=NOBODY)
        cls.total_after_nobody_call = m.counter(USAGE_TOTAL)
        cls.polkit = m.show("polkit.service", "ActiveState")["ActiveState"]

        def ticked():
            return m.show(TICK, "ExecMainExitTimestampMonotonic")["ExecMainExitTimestampMonotonic"] != "0"

        testkit.wait_until(ticked, A_MINUTE_AND_MORE, "the timer's first tick", interval=1)
        cls.tick = m.show(TICK, "Result", "ExecMainStartTimestampMonotonic", "ExecMainExitTimestampMonotonic")
        cls.tick_total = m.counter(USAGE_TOTAL)
        cls.tick_snapshot = m.read(SNAPSHOT)
        testkit.wait_until(lambda: m.show(BUS_SERVICE, "ActiveState")["ActiveState"] != "active",
                           A_MINUTE_AND_MORE, "the bus service's idle exit", interval=1)
        cls.idle_exit = m.show(BUS_SERVICE, "ActiveState", "Result", "ExecMainStatus")
        cls.idle_exit_boot = m.boot_id
        cls.failed.append(m.failed_units())
        cls.shutdowns.append(machine.Shutdown(m, "reboot"))

        # The second boot ends with the bus service running.
        m.boot()
        cls.boot_counts.append(m.counter(BOOT_COUNT))
        cls.read_before_poweroff = m.get_properties("RebootCount", uid=NOBODY)
        cls.failed.append(m.failed_units())
        cls.shutdowns.append(machine.Shutdown(m, "poweroff"))

        m.boot()
        cls.boot_counts.append(m.counter(BOOT_COUNT))
        cls.failed.append(m.failed_units())
        cls.shutdowns.append(machine.Shutdown(m, "halt"))

    def test_the_image_build_enabled_the_counting_units(self):
        self.assertEqual(self.links_before, machine.ENABLEMENT_LINKS)

    def test_each_boot_is_counted(self):
        self.assertEqual(self.partition_before, [])
        self.assertEqual(self.boot_counts, ["1", "2", "3"])
        self.assertEqual(self.boot_count_mode, 0o644)

    def test_an_unprivileged_read_starts_the_service_by_bus_activation(self):
        self.assertEqual((self.before_activation, self.after_activation), ("inactive", "active"))
        self.assertEqual(self.read, {"BootCount": 1, "RebootCount": 0, "UsageTime": 0})
        self.assertEqual(self.read_before_poweroff, {"RebootCount": 1})

    def test_root_may_update_the_usage_time_and_nobody_may_not(self):
        self.assertIsNone(self.root_call.error, self.root_call)
        total = self.root_call.value
        # The kernel rounds the uptime that the program reads up to the second.
        low, high = self.root_call_window
        self.assertTrue(int(low) <= total <= int(high) + 1, (self.root_call, self.root_call_window))
        self.assertEqual(self.total_after_root_call, str(total))
        # Refused by the real polkitd, which the bus started for the service's
        # question; the line the service logs for it is one of the journal's
        # warnings (BootChecks).
        self.assertEqual(testkit.error_of(self.nobody_call), testkit.ACCESS_DENIED)
        self.assertEqual(self.polkit, "active")
        self.assertEqual(self.total_after_nobody_call, str(total))

    def test_the_idle_exit_is_a_success(self):
        self.assertEqual(self.idle_exit, {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0"})
        said = [machine.message(e) for e in self.machine.journal("-b", self.idle_exit_boot, "-u", BUS_SERVICE)]
        self.assertIn(testkit.IDLE_MESSAGE, said)

    def test_the_first_tick_folds_in_the_usage_time(self):
        self.assertEqual(self.tick["Result"], "success")
        start, end = (seconds(self.tick[p]) for p in ("ExecMainStartTimestampMonotonic",
                                                         "ExecMainExitTimestampMonotonic"))
        self.assertGreaterEqual(start, 60)
        # Total and snapshot are the uptime at the tick: the partition was
        # empty, and the earlier call's snapshot was taken off again. The
        # tick's times are on the monotonic clock, within a second of the
        # uptime.
        self.assertIsNotNone(self.tick_snapshot)
        total, snapshot = int(self.tick_total), int(self.tick_snapshot)
        self.assertEqual(total, snapshot)
        self.assertTrue(int(start) - 2 <= total <= int(end) + 2, (self.tick, total, snapshot))


if __name__ == "__main__":
    machine.enter()
    unittest.main()
