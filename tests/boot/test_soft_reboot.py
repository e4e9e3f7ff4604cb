"""Soft reboots (`systemctl soft-reboot`, systemd 254 and later: the userspace
starts again, the kernel, its boot ID and /run stay), on a device with merged
/usr whose image was made with the packages installed into it: each is
counted in the soft-reboot count and neither as a boot nor as a reboot; a
restart of the boot unit counts nothing; an orderly reboot, a power cut and
another soft reboot then each count as they should, a power cut after a soft
reboot once; the usage time goes on through a soft reboot, never counted
twice; a boot step that fails after its counts (its unit's start fails) still
has its boot disarmed, so the orderly reboot after it is no unclean end; and
the counts add up: boots = 1 + reboots + power-offs + unclean ends. Skipped
where the root's systemd has no soft reboot. See machine.py for the rig."""

import os
import re
import subprocess
import time
import unittest

import machine
import roots
import testkit
from machine import BOOT_UNIT, UNIT_FAILED, describe, unit_of
from testkit import (BOOT_CHECKED, BOOT_COUNT, BOOT_MARKER, REBOOT_COUNT, SOFT_REBOOT_COUNT, UNCLEAN_SHUTDOWN_COUNT,
                     USAGE_TOTAL)

KIND = "merged-usr"
# A start that fails after the step has made its counts, as a step does
# that fails once its count is renamed into place.
FAILING_START = "[Service]\nExecStartPost=/bin/false\n"
FAILING_DROP_IN = "/etc/systemd/system/" + BOOT_UNIT + ".d/fail-after-the-count.conf"


def systemd_version(root):
    out = machine.run("dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W", "-f=${Version}", "systemd")
    m = re.match(r"\d+", out)
    return int(m.group(0)) if m else 0


class SoftReboot(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def counts(cls):
        m = cls.machine
        return tuple(m.counter(path) for path in (BOOT_COUNT, REBOOT_COUNT, UNCLEAN_SHUTDOWN_COUNT,
                                                  SOFT_REBOOT_COUNT))

    @classmethod
    def soft_reboot(cls):
        m = cls.machine

        def ask(*argv):
            # A process that enters the container while the soft reboot
            # stops everything may hang there: cut short, and asked again.
            try:
                r = subprocess.run(["nsenter", f"--target={m.pid1}", "--all", "--", *argv], capture_output=True,
                                   text=True, env=machine.ENV, stdin=subprocess.DEVNULL, timeout=5)
            except subprocess.TimeoutExpired:
                return None
            return r.stdout.strip() if r.returncode == 0 else None

        before = ask("systemctl", "show", "-p", "SoftRebootsCount", "--value")

        def done():
            now = ask("systemctl", "show", "-p", "SoftRebootsCount", "--value")
            if now is None or now == before:
                return None
            return ask("systemctl", "is-system-running") in ("running", "degraded")

        m.run("systemctl", "soft-reboot")
        time.sleep(1)
        testkit.wait_until(done, 60, "the soft reboot")
        cls.failed.append(m.failed_units())

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine(KIND, name="soft-reboot")
        cls.steps = {}
        m.boot()
        cls.steps["the image's first boot"] = cls.counts()

        cls.soft_reboot()
        cls.steps["a soft reboot"] = cls.counts()
        cls.armed_after_soft_reboot = m.counter(BOOT_MARKER)
        cls.record = m.read(BOOT_CHECKED)
        # Folded now, the usage time is at most the kernel's uptime: the
        # interval before the soft reboot was not counted again.
        cls.fold = m.run(machine.INSTALLED_BIN, "--mode", "update-usage-time")
        cls.usage = (int(m.counter(USAGE_TOTAL) or 0), m.uptime())
        cls.restart = m.run("systemctl", "restart", BOOT_UNIT)
        cls.steps["a restart of the boot unit"] = cls.counts()
        cls.failed.append(m.failed_units())

        m.shutdown("reboot")
        m.boot()
        cls.steps["an orderly reboot"] = cls.counts()
        m.power_cut()
        m.boot()
        cls.steps["a power cut"] = cls.counts()
        cls.soft_reboot()
        cls.steps["another soft reboot"] = cls.counts()
        m.power_cut()
        m.boot()
        cls.steps["a power cut after a soft reboot"] = cls.counts()
        cls.failed.append(m.failed_units())

        # A power cut, then a boot whose step fails after it has counted.
        m.power_cut()
        os.makedirs(os.path.dirname(m.root + FAILING_DROP_IN))
        with open(m.root + FAILING_DROP_IN, "w") as f:
            f.write(FAILING_START)
        m.boot()
        cls.failed_boot = m.boot_id
        cls.steps["a boot whose step fails after its counts"] = cls.counts()
        cls.failing_unit = m.show(BOOT_UNIT, "ActiveState")["ActiveState"]
        os.unlink(m.root + FAILING_DROP_IN)
        m.run("systemctl", "daemon-reload")
        m.shutdown("reboot")
        m.boot()
        cls.steps["the orderly reboot after it"] = cls.counts()
        cls.failed.append(m.failed_units())
        cls.read = m.get_properties("SoftRebootCount", "BootCount", "UncleanShutdownCount")

    def test_each_step_counts_what_it_is(self):
        # Boots, reboots, unclean ends, soft reboots.
        self.assertEqual(self.steps, {
            "the image's first boot": ("1", None, None, None),
            "a soft reboot": ("1", None, None, "1"),
            "a restart of the boot unit": ("1", None, None, "1"),
            "an orderly reboot": ("2", "1", None, "1"),
            "a power cut": ("3", "1", "1", "1"),
            "another soft reboot": ("3", "1", "1", "2"),
            "a power cut after a soft reboot": ("4", "1", "2", "2"),
            "a boot whose step fails after its counts": ("5", "1", "3", "2"),
            "the orderly reboot after it": ("6", "2", "3", "2"),
        })
        self.assertEqual(self.armed_after_soft_reboot, "")
        # The unit's sandbox let the step read the kernel's boot ID and ask
        # the manager for its soft-reboot count.
        self.assertRegex(self.record, r"^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12} s1 checked\n$")
        self.assertEqual((self.restart.returncode, self.restart.stderr), (0, ""))
        self.assertEqual(self.failing_unit, "failed")

    def test_the_counts_add_up(self):
        boots, reboots, unclean, _ = (int(n) for n in self.steps["the orderly reboot after it"])
        # No power-off or halt in this device's life.
        self.assertEqual(boots, 1 + reboots + 0 + unclean)

    def test_the_usage_time_goes_on_through_a_soft_reboot(self):
        self.assertEqual((self.fold.returncode, self.fold.stdout), (0, ""))
        total, uptime = self.usage
        self.assertLessEqual(total, uptime + 1)
        self.assertGreater(total, 0)

    def test_the_count_is_read_over_the_bus(self):
        self.assertEqual(self.read, {"SoftRebootCount": 2, "BootCount": 6, "UncleanShutdownCount": 3})

    def test_no_unit_of_ours_ever_failed(self):
        # But the boot unit of the boot made to fail.
        entries = self.machine.journal("-u", "usage-statistics*")
        failed = [e for e in entries if e.get("MESSAGE_ID") == UNIT_FAILED]
        self.assertEqual([(unit_of(e), e.get("_BOOT_ID")) for e in failed], [(BOOT_UNIT, self.failed_boot)],
                         describe(failed))
        # Those looked at before each shutdown are none of the failed boot's.
        self.assertEqual(self.failed, [[]] * len(self.failed))

    def test_no_warnings_about_our_units(self):
        # But those of the start made to fail.
        entries = [e for e in self.machine.journal("-u", "usage-statistics*", "-p", "warning")
                   if e.get("_BOOT_ID") != self.failed_boot]
        self.assertEqual(describe(machine.warning_entries(entries)), "")


if __name__ == "__main__":
    machine.enter()
    version = systemd_version(roots.path(KIND))
    testkit.skip_script(f"the root's systemd {version} has no soft reboot (254 and later have)"
                        if version < 254 else None)
    unittest.main()
