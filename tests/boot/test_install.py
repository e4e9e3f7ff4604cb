"""The packages installed into a running device that had none of it: the
install enables the counting units and starts the timer, and starts nothing
that would count (the boot unit would count a boot that did not happen, the
reboot and shutdown units work when they stop). The next boot is counted,
and the reboot after it, with no step by hand; the installation's own boot,
which nothing armed, is not counted as an unclean shutdown, nor is any
after it. See machine.py for the rig."""

import unittest

import machine
from machine import BOOT_UNIT, ENABLED_UNITS, OUR_UNITS, TIMER
from testkit import BOOT_MARKER, UNCLEAN_SHUTDOWN_COUNT


class Install(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine("merged-usr", install=False, name="install")
        m.boot()
        inside = m.copy_in(machine.debs())
        cls.install = m.run("dpkg", "--install", *inside)
        cls.links = m.enablement_links()
        cls.states = {unit: m.show(unit, "ActiveState", "UnitFileState") for unit in OUR_UNITS}
        cls.counts_after_install = m.counts()
        cls.system_after_install = m.run("systemctl", "is-system-running").stdout.strip()
        cls.failed.append(m.failed_units())
        # This boot's reboot is not counted: the reboot unit did not start with it.
        cls.first_reboot = m.shutdown("reboot")
        cls.counts_after_first_reboot = m.counts()

        m.boot()
        cls.counts_after_boot = m.counts()
        cls.unclean_after_boot = (m.counter(UNCLEAN_SHUTDOWN_COUNT), m.counter(BOOT_MARKER))
        cls.states_after_boot = {unit: m.show(unit, "ActiveState")["ActiveState"] for unit in ENABLED_UNITS}
        cls.target_after = m.show("multi-user.target", "After")["After"].split()
        cls.failed.append(m.failed_units())
        cls.second_reboot = m.shutdown("reboot")

        m.boot()
        cls.counts_after_second_reboot = m.counts()
        cls.unclean_after_second_reboot = (m.counter(UNCLEAN_SHUTDOWN_COUNT), m.counter(BOOT_MARKER))
        cls.failed.append(m.failed_units())

    def test_the_install_enables_the_counting_units(self):
        # deb-systemd-helper says which links it made, nothing else is said.
        self.assertEqual(self.install.returncode, 0, self.install.stderr)
        self.assertEqual([line for line in self.install.stderr.splitlines() if not line.startswith("Created symlink")],
                         [])
        self.assertEqual(self.links, machine.ENABLEMENT_LINKS)
        for unit in ENABLED_UNITS:
            self.assertEqual(self.states[unit]["UnitFileState"], "enabled", unit)

    def test_the_install_starts_the_timer_and_nothing_that_counts(self):
        self.assertEqual({unit: s["ActiveState"] for unit, s in self.states.items()},
                         {unit: "active" if unit == TIMER else "inactive" for unit in OUR_UNITS})
        self.assertEqual(self.counts_after_install, (None, None))
        self.assertEqual(self.system_after_install, "running")

    def test_multi_user_target_does_not_wait_for_the_boot_count(self):
        self.assertNotIn(BOOT_UNIT, self.target_after)
        self.assertIn("basic.target", self.target_after)

    def test_the_next_boots_are_counted(self):
        self.assertEqual(self.first_reboot, machine.REBOOTED)
        self.assertEqual(self.counts_after_first_reboot, (None, None))
        self.assertEqual(self.counts_after_boot, ("1", None))
        self.assertEqual(self.states_after_boot, {unit: "active" for unit in ENABLED_UNITS})
        self.assertEqual(self.second_reboot, machine.REBOOTED)
        self.assertEqual(self.counts_after_second_reboot, ("2", "1"))

    def test_no_unclean_shutdown_is_counted(self):
        # Each boot after the install is armed; none followed an armed one
        # that did not end in order.
        self.assertEqual(self.unclean_after_boot, (None, ""))
        self.assertEqual(self.unclean_after_second_reboot, (None, ""))


if __name__ == "__main__":
    machine.enter()
    unittest.main()
