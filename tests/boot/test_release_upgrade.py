"""A device upgraded from Debian 12 to Debian 13 the Debian way: a root of
this release (merged /usr) with the package that the release before built
(its units in /lib/systemd/system) installed as its image was, booted and
counted over an orderly reboot and a power cut; then, on the running
device, this release's build of a higher version installed over it by
dpkg, as apt does in the release upgrade; and booted again. Every count is
kept and goes on, the units and their enablement are those of before, each
unit file is there (the old package's /lib/systemd/system/X and the new
one's /usr/lib/systemd/system/X are one file on a merged root: dpkg must
not take the new one away with the old name), and dpkg's record of our
packages holds nothing under /lib, /bin or /sbin: all of it is under /usr.
See machine.py for the rig.

Environment, beside machine.py's: USAGE_STATISTICS_OTHER_RELEASE_PACKAGES,
a directory with the release before's .debs of the program and the
stand-ins (this machine's architecture); without it, or where the upgrade's
packages are not a build of the roots' release, the test is a skip."""

import glob
import os
import unittest

import machine
import packages
import roots
import testkit
from machine import ENABLED_UNITS, ENABLEMENT_LINKS, OUR_UNITS, COLLECTOR, COLLECTOR_TIMER
from testkit import BOOT_COUNT, BOOT_MARKER, REBOOT_COUNT, UNCLEAN_SHUTDOWN_COUNT, USAGE_TOTAL

OTHER = os.environ.get("USAGE_STATISTICS_OTHER_RELEASE_PACKAGES", "")
COUNTERS = [BOOT_COUNT, REBOOT_COUNT, UNCLEAN_SHUTDOWN_COUNT, USAGE_TOTAL]
UNITS = sorted(OUR_UNITS + [COLLECTOR, COLLECTOR_TIMER])
# The directories that merged /usr made links into /usr; nothing of a
# package of Debian 13 is recorded there.
ALIASED = ("/lib", "/bin", "/sbin")


def other_release_debs():
    """The release before's .debs of the program and the stand-ins, the
    program's first; or why there are none."""
    # The upgrade to Debian 13, where merged /usr is finished.
    if roots.RELEASES[roots.RELEASE]["version"] < 13:
        return None, f"{roots.release_name()} is the release upgraded from, not to (its roots are the tests')"
    if not OTHER:
        return None, ("no packages of the release before: USAGE_STATISTICS_OTHER_RELEASE_PACKAGES names "
                      "the directory of its .debs")
    found = []
    for name in (packages.NAME, packages.STAND_INS):
        debs = glob.glob(os.path.join(OTHER, f"{name}_*_{packages.NATIVE}.deb"))
        if len(debs) != 1:
            return None, f"{len(debs)} {name} .debs of {packages.NATIVE} in {OTHER}, not one"
        found += debs
    return found, None


def version_of(deb):
    return machine.run("dpkg-deb", "-f", deb, "Version").strip()


def unit_files(m):
    """{unit: (its enablement state, the file it is loaded from, whether that
    file is there)} of each of our units, as the running device has them."""
    found = {}
    for unit in UNITS:
        shown = m.show(unit, "UnitFileState", "FragmentPath", "LoadState")
        path = shown["FragmentPath"]
        there = bool(path) and m.run("test", "-f", path).returncode == 0
        found[unit] = (shown["LoadState"], shown["UnitFileState"], there)
    return found


def recorded(m, package):
    """The paths that dpkg's record gives for `package`."""
    return m.run("dpkg-query", "-L", package).stdout.splitlines()


class ReleaseUpgrade(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def setUpClass(cls):
        old, _ = other_release_debs()
        cls.old_version = version_of(old[0])
        m = cls.machine = machine.Machine("release-upgrade", "merged-usr", old)
        cls.addClassCleanup(m.stop)
        cls.failed = []
        cls.old_recorded = machine.run("dpkg-deb", "-c", old[0])

        # The device on the release before's package: a boot, an orderly
        # reboot, a boot, a power cut, and the boot that counts it.
        m.boot()
        cls.failed.append(m.failed_units())
        cls.first_reboot = m.shutdown("reboot")
        m.boot()
        cls.failed.append(m.failed_units())
        cls.power_cut = m.power_cut()
        m.boot()
        cls.before = {path: m.counter(path) for path in COUNTERS}
        cls.read_before = m.get_properties("BootCount", "RebootCount", "UncleanShutdownCount")
        cls.units_before = unit_files(m)
        cls.links_before = m.enablement_links()
        cls.failed.append(m.failed_units())

        # The release upgrade replaces it with this release's build.
        new = machine.debs("upgrade")
        cls.new_version = version_of(new[0])
        cls.upgrade = m.run("dpkg", "--install", *m.copy_in(new))
        cls.failed.append(m.failed_units())
        cls.after = {path: m.counter(path) for path in COUNTERS}
        cls.units_after = unit_files(m)
        cls.links_after = m.enablement_links()
        cls.versions = m.run("dpkg-query", "-W", "-f=${Package} ${Version} ${db:Status-Status}\n", packages.NAME,
                             packages.STAND_INS).stdout.splitlines()
        cls.audit = m.run("dpkg", "--audit")
        cls.recorded = {name: recorded(m, name) for name in (packages.NAME, packages.STAND_INS)}
        cls.second_reboot = m.shutdown("reboot")

        # The first boot on the new package.
        m.boot()
        cls.after_reboot = {path: m.counter(path) for path in COUNTERS}
        cls.armed = m.counter(BOOT_MARKER)
        cls.units_after_reboot = unit_files(m)
        cls.enabled = {unit: m.run("systemctl", "is-enabled", unit).stdout.strip() for unit in ENABLED_UNITS}
        cls.read_after = m.get_properties("BootCount", "RebootCount", "UncleanShutdownCount")
        cls.failed.append(m.failed_units())

    def test_the_old_package_kept_its_units_in_lib(self):
        # What makes the upgrade one across the move of the units to /usr.
        self.assertIn("./lib/systemd/system/", self.old_recorded)
        self.assertNotEqual(self.old_version, self.new_version)

    def test_the_old_package_counted(self):
        self.assertEqual((self.first_reboot, self.power_cut), (machine.REBOOTED, machine.KILLED))
        self.assertEqual({path: self.before[path] for path in COUNTERS[:3]},
                         {BOOT_COUNT: "3", REBOOT_COUNT: "1", UNCLEAN_SHUTDOWN_COUNT: "1"})
        self.assertGreater(int(self.before[USAGE_TOTAL]), 0)
        self.assertEqual(self.read_before, {"BootCount": 3, "RebootCount": 1, "UncleanShutdownCount": 1})

    def test_the_upgrade_installs_this_releases_package(self):
        self.assertEqual(self.upgrade.returncode, 0, self.upgrade.stdout + self.upgrade.stderr)
        self.assertEqual(sorted(self.versions), [f"{packages.NAME} {self.new_version} installed",
                                                 f"{packages.STAND_INS} {self.new_version} installed"])
        self.assertEqual((self.audit.returncode, self.audit.stdout), (0, ""))

    def test_the_counts_are_kept_and_go_on(self):
        # The upgrade restarts the timers, which may fold usage time: the
        # total never goes back.
        self.assertEqual({path: self.after[path] for path in COUNTERS[:3]},
                         {path: self.before[path] for path in COUNTERS[:3]})
        self.assertGreaterEqual(int(self.after[USAGE_TOTAL]), int(self.before[USAGE_TOTAL]))
        self.assertEqual({path: self.after_reboot[path] for path in COUNTERS[:3]},
                         {BOOT_COUNT: "4", REBOOT_COUNT: "2", UNCLEAN_SHUTDOWN_COUNT: "1"})
        self.assertGreater(int(self.after_reboot[USAGE_TOTAL]), int(self.before[USAGE_TOTAL]))
        self.assertEqual(self.read_after, {"BootCount": 4, "RebootCount": 2, "UncleanShutdownCount": 1})
        self.assertEqual(self.armed, "")

    def test_the_units_and_their_enablement_are_kept(self):
        self.assertEqual(self.links_before, ENABLEMENT_LINKS)
        self.assertEqual(self.links_after, ENABLEMENT_LINKS)
        for unit, (load, state, there) in self.units_before.items():
            with self.subTest(unit):
                self.assertEqual((load, there), ("loaded", True))
                self.assertEqual(self.units_after[unit], (load, state, there))
                self.assertEqual(self.units_after_reboot[unit], (load, state, there))
        self.assertEqual(self.enabled, {unit: "enabled" for unit in ENABLED_UNITS})

    def test_dpkg_records_nothing_of_ours_outside_usr(self):
        for name, paths in self.recorded.items():
            with self.subTest(name):
                self.assertIn("/usr/lib/systemd/system/usage-statistics-boot.service" if name == packages.NAME
                              else "/usr/lib", paths)
                self.assertEqual([p for p in paths if any(machine.under(p, top) for top in ALIASED)], [])


if __name__ == "__main__":
    machine.enter()
    testkit.skip_script(other_release_debs()[1] or machine.built_for_another_release("upgrade"))
    unittest.main()
