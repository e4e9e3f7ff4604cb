"""Boots that end without an orderly shutdown, on a device with merged /usr
whose image was made with the packages installed into it: the image's first
boot counts no unclean shutdown (nothing had armed it) and arms the running
boot, keeping multi-user.target's critical chain free of our units; a power
cut (SIGKILL to the container's PID 1: no unit stops) is counted at the next
boot, and two in a row twice; within one boot a restart of the boot unit, an
isolate and the boot's check run twice by hand count nothing more; the count
is read over the bus; a reset that stops no unit (`systemctl --force --force
reboot`) is counted, and the orderly reboot after it is not. See machine.py
for the rig."""

import unittest

import machine
from machine import BOOT_UNIT, INSTALLED_BIN
from testkit import BOOT_MARKER, NOBODY, UNCLEAN_SHUTDOWN_COUNT


class PowerCut(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine("merged-usr", name="power-cut")
        m.boot()
        cls.first_boot = (m.counter(UNCLEAN_SHUTDOWN_COUNT), m.counter(BOOT_MARKER))
        cls.critical_chain = m.run("systemd-analyze", "critical-chain", "multi-user.target")
        cls.failed.append(m.failed_units())

        cls.cuts = []
        for _ in range(2):
            status = m.power_cut()
            m.boot()
            cls.cuts.append((status, m.counter(UNCLEAN_SHUTDOWN_COUNT), m.counter(BOOT_MARKER)))
            cls.failed.append(m.failed_units())

        # Within the boot after the second cut.
        cls.restart = m.run("systemctl", "restart", BOOT_UNIT)
        cls.after_restart = (m.counter(UNCLEAN_SHUTDOWN_COUNT), m.counter(BOOT_MARKER),
                             m.show(BOOT_UNIT, "ActiveState")["ActiveState"])
        cls.isolate = m.run("systemctl", "isolate", "multi-user.target")
        cls.by_hand = [m.run(INSTALLED_BIN, "--mode", "check-unclean-shutdown") for _ in range(2)]
        cls.after_by_hand = m.counter(UNCLEAN_SHUTDOWN_COUNT)
        cls.read = m.get_properties("UncleanShutdownCount", uid=NOBODY)
        cls.failed.append(m.failed_units())

        cls.forced_status = m.forced("reboot")
        m.boot()
        cls.after_forced = m.counter(UNCLEAN_SHUTDOWN_COUNT)
        cls.failed.append(m.failed_units())
        cls.reboot_status = m.shutdown("reboot")
        cls.armed_after_reboot = m.counter(BOOT_MARKER)

        m.boot()
        cls.after_reboot = (m.counter(UNCLEAN_SHUTDOWN_COUNT), m.counter(BOOT_MARKER))
        cls.failed.append(m.failed_units())

    def test_the_images_first_boot_counts_none_and_is_armed(self):
        self.assertEqual(self.first_boot, (None, ""))

    def test_the_boot_unit_is_off_the_critical_chain(self):
        self.assertEqual(self.critical_chain.returncode, 0, self.critical_chain.stderr)
        self.assertIn("multi-user.target", self.critical_chain.stdout)
        self.assertNotIn("usage-statistics", self.critical_chain.stdout)

    def test_each_power_cut_is_counted_at_the_next_boot(self):
        # A container whose PID 1 is killed ends with that signal's status.
        self.assertEqual(self.cuts, [(machine.KILLED, "1", ""), (machine.KILLED, "2", "")])

    def test_nothing_more_is_counted_within_a_boot(self):
        self.assertEqual((self.restart.returncode, self.restart.stderr), (0, ""))
        # Its stop disarmed the boot, its start armed it again.
        self.assertEqual(self.after_restart, ("2", "", "active"))
        self.assertEqual((self.isolate.returncode, self.isolate.stderr), (0, ""))
        self.assertEqual([(r.returncode, r.stdout, r.stderr) for r in self.by_hand], [(0, "", "")] * 2)
        self.assertEqual(self.after_by_hand, "2")

    def test_the_count_is_read_over_the_bus(self):
        self.assertEqual(self.read, {"UncleanShutdownCount": 2})

    def test_a_reset_that_stops_nothing_is_counted_and_an_orderly_reboot_is_not(self):
        self.assertEqual(self.forced_status, machine.REBOOTED)
        self.assertEqual(self.after_forced, "3")
        self.assertEqual(self.reboot_status, machine.REBOOTED)
        self.assertIsNone(self.armed_after_reboot)
        self.assertEqual(self.after_reboot, ("3", ""))


if __name__ == "__main__":
    machine.enter()
    unittest.main()
