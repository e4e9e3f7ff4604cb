"""The armhf packages, the device's, installed by the root's own dpkg on an
armhf Debian root, and each mode run there once with the persistent
partition mounted as a boot would mount it, all under qemu-user (in a
namespace of its own, see roots.py); not booted. See machine.py for the
rig."""

import os
import subprocess
import unittest

import machine
import packages
import roots
import testkit
from machine import ENV, INSTALLED_BIN
from testkit import BOOT_COUNT, REBOOT_COUNT, SNAPSHOT, USAGE_TOTAL


class Armhf(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        m = cls.machine = machine.Machine("armhf", "armhf")
        for path in ("/proc", "/dev"):
            machine.run("mount", "--rbind", path, m.root + path)
        inside = m.copy_in(machine.debs("armhf", arch="armhf"))
        cls.install = cls.chroot("dpkg", "--install", *inside)
        cls.installed = cls.chroot("dpkg-query", "-W", "-f=${Package} ${Architecture} ${db:Status-Status}\n",
                                   packages.NAME, packages.STAND_INS).stdout.splitlines()
        cls.links = m.enablement_links()
        cls.kind = subprocess.run(["file", "-b", m.root + INSTALLED_BIN], capture_output=True, text=True).stdout
        cls.version = cls.chroot(INSTALLED_BIN, "--version")
        # What the root's fstab would mount at boot; the modes count only there.
        machine.run("mount", "--bind", m.root + machine.PARTITION_BACKING, m.root + testkit.PARTITION)
        cls.modes = {}
        for mode in ("increment-boot-count", "increment-reboot-count", "update-usage-time"):
            cls.modes[mode] = cls.chroot(INSTALLED_BIN, "--mode", mode)
        cls.counters = {path: cls.read(path) for path in (BOOT_COUNT, REBOOT_COUNT, USAGE_TOTAL)}
        cls.snapshot = cls.read(SNAPSHOT)

    @classmethod
    def chroot(cls, *argv):
        return subprocess.run(roots.foreign_argv(["chroot", cls.machine.root, *argv]), capture_output=True,
                              text=True, env=ENV, stdin=subprocess.DEVNULL, timeout=600)

    @classmethod
    def read(cls, path):
        try:
            with open(cls.machine.root + path) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_the_armhf_packages_install(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout + self.install.stderr)
        self.assertEqual(sorted(self.installed), [f"{packages.NAME} armhf installed",
                                                  f"{packages.STAND_INS} armhf installed"])
        self.assertIn("ARM", self.kind)
        self.assertEqual(self.links, machine.ENABLEMENT_LINKS)

    def test_each_mode_runs_there(self):
        self.assertEqual((self.version.returncode, self.version.stdout),
                         (0, f"{packages.NAME} {packages.version()}\n"), self.version.stderr)
        for mode, r in self.modes.items():
            with self.subTest(mode):
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        self.assertEqual({path: text for path, text in self.counters.items() if path != USAGE_TOTAL},
                         {BOOT_COUNT: "1", REBOOT_COUNT: "1"})
        # The first usage update of a "boot" folds in the whole uptime and
        # takes it as the snapshot.
        self.assertIsNotNone(self.snapshot)
        self.assertEqual(self.counters[USAGE_TOTAL], self.snapshot)


def unsupported():
    reason = roots.foreign_unsupported()
    if not reason and not os.path.isdir(roots.path("armhf")):
        reason = "no armhf root: the fixture boot.roots builds it"
    return reason or machine.built_for_another_release("armhf", arch="armhf")


if __name__ == "__main__":
    machine.enter()
    # Skipped, saying why, where Arm programs cannot run.
    testkit.skip_script(unsupported())
    unittest.main()
