"""scripts/install-deps: the demo's group is what scripts/demo uses, no more
(none of the cross toolchain, the emulator, the packaging or the boot
tests'), and no less; and every group is known.

Environment: USAGE_STATISTICS_SOURCE_DIR.
"""

import os
import re
import subprocess
import unittest

SOURCE_DIR = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
INSTALL_DEPS = os.path.join(SOURCE_DIR, "scripts", "install-deps")

# What the demo runs and builds with, beside the essential packages: its
# build (CMake, make, the C and C++ compilers, pkg-config and the two
# libraries' development files), its script's interpreter, the bus and
# polkit it starts, the tools it calls them with, and its sandbox's.
DEMO_USES = ["/usr/bin/cmake", "/usr/bin/make", "/usr/bin/gcc", "/usr/bin/g++", "/usr/bin/pkg-config",
             "glib-2.0.pc", "libsystemd.pc", "/usr/bin/python3", "/usr/bin/dbus-daemon", "/usr/bin/dbus-send",
             "/usr/bin/busctl", "/usr/lib/polkit-1/polkitd",
             "/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf", "/usr/bin/unshare",
             "/usr/bin/setpriv", "/bin/mount"]
# What only the tests, the packages or the benchmark need.
NOT_FOR_THE_DEMO = re.compile(r".*:armhf|crossbuild-essential-.*|qemu-.*|binfmt-support|lintian|debhelper|"
                              r"mmdebstrap|systemd-container|valgrind|strace|clang|libclang-rt-.*|libgtest-dev|"
                              r"googletest|linux-perf|dpkg-dev")


def group(*names):
    r = subprocess.run([INSTALL_DEPS, "--list", *names], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"install-deps --list {' '.join(names)} failed ({r.returncode}): {r.stderr}")
    return r.stdout.split()


def owner(path):
    """The package that holds `path` (a full path, or a file name in a
    pkg-config directory of the build machine), without its architecture."""
    if "/" not in path:
        multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip()
        path = f"/usr/lib/{multiarch}/pkgconfig/{path}"
    r = subprocess.run(["dpkg-query", "-S", path], capture_output=True, text=True)
    if r.returncode != 0 and re.match(r"/(bin|sbin|lib)/", path):
        # Debian 13's packages have moved these into /usr (Debian 12's ship
        # them at / and reach them through the merged-/usr links).
        r = subprocess.run(["dpkg-query", "-S", "/usr" + path], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return {name.split(":")[0] for name in r.stdout.split(": ")[0].split(", ")}


def depends(package):
    """The packages that `package` depends on directly (any alternative)."""
    r = subprocess.run(["dpkg-query", "-W", "-f=${Depends},${Pre-Depends}", package], capture_output=True, text=True)
    return {word.split(":")[0] for word in re.findall(r"[a-z0-9][a-z0-9+.-]+(?::\w+)?", re.sub(r"\([^)]*\)", "",
                                                                                            r.stdout))}


def essential(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Essential}", package], capture_output=True, text=True)
    return r.stdout.strip() == "yes"


class InstallDeps(unittest.TestCase):
    def test_the_demo_installs_no_test_tool(self):
        demo = group("demo")
        self.assertTrue(demo)
        self.assertEqual([p for p in demo if NOT_FOR_THE_DEMO.fullmatch(p)], [])

    def test_the_demo_group_is_what_the_demo_uses(self):
        demo = set(group("demo"))
        # Each used file comes with a package of the group, or with one that
        # such a package depends on, or with an essential one...
        needed_by = {}
        for path in DEMO_USES:
            packages = owner(path)
            with self.subTest(path):
                self.assertTrue(packages, f"{path} is not installed on this machine (scripts/install-deps)")
                ours = {p for p in packages if p in demo or essential(p)}
                if not ours:
                    ours = {p for d in demo for p in packages if p in depends(d)}
                self.assertTrue(ours, f"{path} comes with {packages}, outside the demo's group")
                needed_by[path] = ours
        # ...and each package of the group brings something the demo uses.
        providing = set().union(*needed_by.values())
        for package in demo:
            with self.subTest(package):
                self.assertTrue(package in providing or depends(package) & providing,
                                f"{package} brings nothing that the demo uses")

    def test_the_demo_asks_for_its_group(self):
        with open(os.path.join(SOURCE_DIR, "scripts", "demo")) as f:
            self.assertRegex(f.read(), r'scripts/install-deps"? demo\n')

    def test_every_group_lists_packages(self):
        everything = set(group("test"))
        for name in ("demo", "package", "boot"):
            with self.subTest(name):
                self.assertLessEqual(set(group(name)), everything)
        self.assertIn("crossbuild-essential-armhf", group("package"))
        self.assertIn("qemu-user-static", group("boot"))
        self.assertTrue(group("bench"))


if __name__ == "__main__":
    unittest.main()
