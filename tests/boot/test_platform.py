"""A device that has the platform: a package of the platform's own ships
libnrvlog.so and libtellu.so.0 (built here from the stand-ins' sources,
with a mark of its own: its logging library says on standard error that it
was loaded) and provides the virtual package that the program's package
asks for. The program's package installs beside it without force, the
stand-ins cannot be installed with it, and the program, in every unit,
loads the platform's libraries. See machine.py for the rig."""

import os
import shutil
import subprocess
import unittest

import machine
import packages
from machine import BOOT_UNIT, BUS_SERVICE, ENV, SCRATCH, run
from testkit import BOOT_COUNT

SOURCE_DIR = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
PLATFORM_PACKAGE = "test-platform-libraries"
MARK = "the test platform's libnrvlog.so is loaded"

MARKER_SOURCE = f"""
#include <unistd.h>
__attribute__((constructor)) static void announce(void) {{
    static const char line[] = "{MARK}\\n";
    (void)!write(2, line, sizeof line - 1);
}}
"""


def platform_package(directory):
    """The platform's package for the build machine: its .deb."""
    tree = os.path.join(directory, "tree")
    libdir = "/usr/lib/" + run("gcc", "-print-multiarch").strip()
    os.makedirs(tree + libdir)
    os.makedirs(tree + "/DEBIAN")
    with open(directory + "/marker.c", "w") as f:
        f.write(MARKER_SOURCE)
    platform = os.path.join(SOURCE_DIR, "platform")
    cflags = ["-O2", "-fPIC", "-shared", "-D_FILE_OFFSET_BITS=64"]
    run("gcc", *cflags, "-I", platform + "/nrvlog/include", *run("pkg-config", "--cflags", "glib-2.0").split(),
        "-Wl,-soname,libnrvlog.so", "-o", tree + libdir + "/libnrvlog.so", platform + "/nrvlog/nrvlog.c",
        directory + "/marker.c", *run("pkg-config", "--libs", "glib-2.0").split())
    run("gcc", *cflags, "-I", platform + "/tellu/include",
        *run("pkg-config", "--cflags", "glib-2.0", "libsystemd").split(), "-Wl,-soname,libtellu.so.0",
        "-o", tree + libdir + "/libtellu.so.0", platform + "/tellu/tellu.c",
        *run("pkg-config", "--libs", "glib-2.0", "libsystemd").split())
    with open(tree + "/DEBIAN/control", "w") as f:
        # Numbered below the stand-ins' libtellu.so.0.1.0: nothing chooses by number.
        f.write(f"Package: {PLATFORM_PACKAGE}\nVersion: 0.0.1\nArchitecture: {packages.NATIVE}\n"
                f"Maintainer: Platform <platform@example.invalid>\nProvides: {packages.PLATFORM}\n"
                "Depends: libc6, libglib2.0-0, libsystemd0\nSection: libs\nPriority: optional\n"
                "Description: a device platform's logging and access-policy libraries, for a test\n")
    with open(tree + "/DEBIAN/triggers", "w") as f:
        f.write("activate-noawait ldconfig\n")
    deb = os.path.join(directory, PLATFORM_PACKAGE + ".deb")
    run("dpkg-deb", "--root-owner-group", "--build", tree, deb)
    return deb


def loaded_libraries(m, pid):
    """The platform libraries that process `pid` inside has mapped, and the
    package each belongs to."""
    maps = m.read(f"/proc/{pid}/maps") or ""
    paths = sorted({line.split()[-1] for line in maps.splitlines()
                    if "libnrvlog" in line or "libtellu" in line})
    return {path: m.run("dpkg-query", "-S", path).stdout.split(":")[0] for path in paths}


class Platform(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def setUpClass(cls):
        directory = os.path.join(SCRATCH, "platform-package")
        os.makedirs(directory)
        deb = platform_package(directory)
        m = cls.start_machine("merged-usr", install=False, name="platform")
        m.install_image([deb])
        program, stand_ins = machine.debs()
        # No force: the platform package provides what the program needs.
        cls.install = subprocess.run(["dpkg", "--root=" + m.root, "--install", program], capture_output=True,
                                     text=True, env=ENV)
        cls.stand_ins = subprocess.run(["dpkg", "--root=" + m.root, "--install", stand_ins], capture_output=True,
                                       text=True, env=ENV)
        cls.installed = run("dpkg-query", "--root=" + m.root, "-W", "-f=${Package} ${db:Status-Status}\n").split("\n")

        m.boot()
        cls.count = m.counter(BOOT_COUNT)
        cls.call = m.call("UpdateUsageTime")
        cls.loaded = loaded_libraries(m, m.show(BUS_SERVICE, "MainPID")["MainPID"])
        cls.marks = {unit: [machine.message(e) for e in m.journal("-b", m.boot_id, "-u", unit)].count(MARK)
                     for unit in (BUS_SERVICE, BOOT_UNIT)}
        cls.failed.append(m.failed_units())
        shutil.rmtree(directory)

    def test_installs_beside_the_platform_without_force(self):
        self.assertEqual(self.install.returncode, 0, self.install.stdout + self.install.stderr)
        self.assertIn(f"{packages.NAME} installed", self.installed)
        self.assertIn(f"{PLATFORM_PACKAGE} installed", self.installed)

    def test_the_stand_ins_cannot_join_it(self):
        self.assertNotEqual(self.stand_ins.returncode, 0)
        self.assertIn("conflicts with", self.stand_ins.stdout + self.stand_ins.stderr)
        self.assertFalse([line for line in self.installed if line.startswith(packages.STAND_INS + " ")])

    def test_the_program_loads_the_platforms_libraries(self):
        self.assertEqual(self.count, "1")
        self.assertIsNone(self.call.error, self.call)
        libdir = "/usr/lib/" + run("gcc", "-print-multiarch").strip()
        self.assertEqual(self.loaded, {libdir + "/libnrvlog.so": PLATFORM_PACKAGE,
                                       libdir + "/libtellu.so.0": PLATFORM_PACKAGE})
        # The boot unit runs the program once: the boot's one step.
        self.assertEqual(self.marks, {BUS_SERVICE: 1, BOOT_UNIT: 1})


if __name__ == "__main__":
    machine.enter()
    unittest.main()
