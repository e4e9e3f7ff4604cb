"""The device's packages, armhf, booted whole on an emulated Arm machine:
Debian's Arm kernel, systemd as PID 1, the persistent partition a disk of
its own (see arm_vm.py for the rig). Four boots, each 15-35 s under
emulation, so each does several things:

1. the image's first boot: counted; the bus service started by bus
   activation and answering an unprivileged reader; none of our units on
   multi-user.target's critical chain; the sandbox's exposure as
   `systemd-analyze security` rates it on the device; an upgrade to the
   rebuild of a higher version (dpkg -i inside) keeping every count; the
   usage timer's first tick; then `systemctl reboot`;
2. the reboot counted; then `systemctl poweroff`;
3. the power-off not counted as a reboot, nor as unclean; then a power cut
   (qemu killed);
4. the power cut counted as an unclean shutdown; over all four boots no unit
   failed, no process was killed by the system call filter (SIGSYS), and
   nothing of ours logged a warning.
"""

import os
import re
import sys
import unittest

import arm_vm
import testkit
from testkit import BOOT_COUNT, NOBODY, REBOOT_COUNT, UNCLEAN_SHUTDOWN_COUNT, USAGE_TOTAL

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dist"))
import packages  # noqa: E402

BUS_SERVICE = "usage-statistics.service"
TICK = "usage-statistics-usage.service"
# The units that run the program, and the exposure `systemd-analyze
# security` may give each at most (the same limits as the offline check of
# the shipped units: the bus service needs AF_UNIX and the network namespace
# of the bus).
EXPOSURE_LIMIT = {"usage-statistics-boot.service": 0.7, "usage-statistics-reboot.service": 0.7,
                  "usage-statistics-shutdown.service": 0.7, TICK: 0.7, "usage-statistics-prometheus.service": 0.7,
                  BUS_SERVICE: 1.2}
# The journal's message ID of "<unit>: Failed with result '...'".
UNIT_FAILED = "d9b373ed55a64feb8242e02dbe79a49c"
# The usage timer's first tick comes a minute after boot.
TICK_TIMEOUT = 240


def debs(build):
    found = packages.debs(build, "armhf")
    if packages.NAME not in found:
        raise AssertionError(f"no {build} packages in {packages.OUT}: the fixture packages.build makes them")
    return [found[packages.NAME], found[packages.STAND_INS]]


class ArmBoot(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        upgrade = debs("armhf-upgrade")
        g = cls.guest = arm_vm.Guest("arm-boot-" + arm_vm.RELEASE, debs("armhf"), extra=upgrade)
        cls.addClassCleanup(g.discard)
        cls.timings = {"image": g.made_in}
        cls.failed, cls.states, cls.counts, cls.boot_ids = [], [], [], []

        # 1: the image's first boot.
        cls.next_boot(g)
        cls.bus = cls.get_properties(g)
        cls.critical_chain = g.run("systemd-analyze critical-chain --no-pager multi-user.target")
        cls.security = {unit: g.run(f"systemd-analyze security --no-pager {unit}") for unit in EXPOSURE_LIMIT}
        inside = " ".join("/root/packages/" + os.path.basename(path) for path in upgrade)
        cls.upgrade = g.run(f"dpkg --install {inside}")
        cls.version_after = g.run("dpkg-query -W -f='${Version}' " + packages.NAME).stdout
        cls.counts_after_upgrade = cls.read_counts(g)
        cls.bus_after_upgrade = cls.get_properties(g)
        cls.failed.append(cls.failed_units(g))
        testkit.wait_until(lambda: cls.ticked(g), TICK_TIMEOUT, "the usage timer's first tick", interval=2)
        cls.tick = g.show(TICK, "Result", "ExecMainStatus", "ExecMainExitTimestampMonotonic")
        cls.ended = [g.shutdown("reboot")]

        # 2: the reboot; 3: the power-off; 4: the power cut.
        cls.next_boot(g)
        cls.ended.append(g.shutdown("poweroff"))
        cls.next_boot(g)
        # What journald had not yet written out when the power was cut is
        # lost with the guest's memory, as on a device: the boot's journal
        # is read before the cut.
        before_cut = g.journal("-b", "0")
        g.power_cut()
        cls.next_boot(g)
        cursors = set()
        cls.journal = []
        for e in before_cut + g.journal():
            if e["__CURSOR"] not in cursors:
                cursors.add(e["__CURSOR"])
                cls.journal.append(e)
        cls.usage_total = g.read(USAGE_TOTAL)
        cls.ended.append(g.shutdown("poweroff"))

    @classmethod
    def next_boot(cls, g):
        cls.states.append(g.boot())
        cls.boot_ids.append(g.boot_id)
        cls.timings[f"boot {g.boots}"] = g.up_after
        cls.counts.append(cls.read_counts(g))
        cls.failed.append(cls.failed_units(g))

    @staticmethod
    def read_counts(g):
        return tuple(g.read(path) for path in (BOOT_COUNT, REBOOT_COUNT, UNCLEAN_SHUTDOWN_COUNT))

    @staticmethod
    def failed_units(g):
        return g.check("systemctl list-units --all --state=failed --plain --no-legend").split()

    @staticmethod
    def get_properties(g):
        # As the unprivileged user: the bus starts the service for the call.
        r = g.run(f"setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups busctl get-property "
                  f"{testkit.SERVICE} {testkit.OBJECT} {testkit.SERVICE} BootCount RebootCount")
        return r.stdout + r.stderr

    @staticmethod
    def ticked(g):
        return g.show(TICK, "ExecMainExitTimestampMonotonic")["ExecMainExitTimestampMonotonic"] != "0"

    def test_each_boot_starts_up(self):
        self.assertEqual(self.states, ["running"] * 4)
        self.assertEqual(self.failed, [[]] * len(self.failed))

    def test_boots_and_reboots_are_counted(self):
        # First boot; after a reboot; after a power-off (no reboot, nothing
        # unclean); after a power cut (unclean).
        self.assertEqual(self.counts, [("1", None, None), ("2", "1", None), ("3", "1", None), ("4", "1", "1")])
        self.assertEqual(self.ended, ["reboot", "poweroff", "poweroff"])

    def test_bus_activation_answers(self):
        self.assertEqual(self.bus, "i 1\ni 0\n")

    def test_none_of_our_units_on_the_critical_chain(self):
        self.assertEqual(self.critical_chain.returncode, 0, self.critical_chain.stderr)
        self.assertIn("multi-user.target", self.critical_chain.stdout)
        self.assertNotIn("usage-statistics", self.critical_chain.stdout)

    def test_exposure_on_the_device(self):
        for unit, limit in EXPOSURE_LIMIT.items():
            with self.subTest(unit):
                r = self.security[unit]
                m = re.search(r"Overall exposure level for \S+: (\d+\.\d)", r.stdout)
                self.assertIsNotNone(m, r.stdout + r.stderr)
                self.assertLessEqual(float(m.group(1)), limit)

    def test_an_upgrade_keeps_the_counts(self):
        self.assertEqual(self.upgrade.returncode, 0, self.upgrade.stdout + self.upgrade.stderr)
        self.assertEqual(self.version_after, packages.version() + packages.UPGRADE_SUFFIX)
        self.assertEqual(self.counts_after_upgrade, self.counts[0])
        self.assertEqual(self.bus_after_upgrade, "i 1\ni 0\n")

    def test_the_usage_timer_ticks(self):
        self.assertEqual({k: self.tick[k] for k in ("Result", "ExecMainStatus")},
                         {"Result": "success", "ExecMainStatus": "0"})

    def test_no_unit_failed_and_no_sigsys(self):
        messages = [(e.get("_SYSTEMD_UNIT") or e.get("UNIT") or "", str(e.get("MESSAGE", "")))
                    for e in self.journal]
        self.assertEqual([m for e, m in zip(self.journal, messages) if e.get("MESSAGE_ID") == UNIT_FAILED], [])
        self.assertEqual([m for m in messages if re.search(r"SIGSYS|status=31/SYS|sig=31\b", m[1])], [])
        # The journal read is that of the four boots (and, at times, entries
        # that the cut tore in the journal's file, whose boot ID reads as
        # zeros, or as one of the boots' IDs with its tail zeroed).
        def torn(boot_id):
            kept = boot_id.rstrip("0")
            return len(kept) < len(boot_id) and (not kept or any(b.startswith(kept) for b in self.boot_ids))
        read = {e.get("_BOOT_ID") for e in self.journal}
        self.assertEqual(sorted(b for b in read if b in self.boot_ids or not torn(b)), sorted(self.boot_ids))

    def test_no_warnings_of_ours(self):
        ours = [e for e in self.journal if "usage-statistics" in (e.get("_SYSTEMD_UNIT") or e.get("UNIT") or "")
                and int(e.get("PRIORITY", 6)) <= 4]
        self.assertEqual([str(e.get("MESSAGE")) for e in ours], [])

    def test_the_usage_total_grows(self):
        # The first tick came a minute into the first boot; each orderly
        # shutdown folds in the time since.
        self.assertGreaterEqual(int(self.usage_total or 0), 60, self.usage_total)

    @classmethod
    def tearDownClass(cls):
        print(f"{arm_vm.RELEASE} guest: " + ", ".join(f"{k} {v:.0f} s" for k, v in cls.timings.items()),
              file=sys.stderr)


if __name__ == "__main__":
    testkit.skip_script(arm_vm.unsupported())
    unittest.main()
