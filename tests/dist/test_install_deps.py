"""scripts/install-deps: the demo's group is what scripts/demo uses, no more
(none of the cross toolchain, the emulator, the packaging or the boot
tests'), and no less; every group is known; and the words that name a
different package in each release name this release's.

Environment: USAGE_STATISTICS_SOURCE_DIR.
"""

import os
import re
import subprocess
import unittest

import testkit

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
             "/usr/bin/setpriv", "/usr/bin/mount"]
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
    """The packages that hold `path` (a full path, under /usr where merged
    /usr has it, or a file name in a pkg-config directory of the build
    machine), without their architectures."""
    if "/" not in path:
        multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip()
        path = f"/usr/lib/{multiarch}/pkgconfig/{path}"
    return {name.split(":")[0] for name in testkit.packages_holding(path)}


def depends(package):
    """The packages that `package` depends on directly (any alternative)."""
    r = subprocess.run(["dpkg-query", "-W", "-f=${Depends},${Pre-Depends}", package], capture_output=True, text=True)
    return {word.split(":")[0] for word in re.findall(r"[a-z0-9][a-z0-9+.-]+(?::\w+)?", re.sub(r"\([^)]*\)", "",
                                                                                            r.stdout))}


def essential(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Essential}", package], capture_output=True, text=True)
    return r.stdout.strip() == "yes"


def multiarch(arch=None):
    argv = ["dpkg-architecture", "-qDEB_HOST_MULTIARCH"] + (["-a" + arch] if arch else [])
    return subprocess.run(argv, capture_output=True, text=True, check=True).stdout.strip()


def clang_builtins():
    """The compiler-rt library of the clang on PATH (which its sanitizers'
    and libFuzzer's runtime come with), or None without clang."""
    r = subprocess.run(["clang", "--rtlib=compiler-rt", "-print-libgcc-file-name"], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


class InstallDeps(unittest.TestCase):
    def test_each_release_gets_its_own_packages(self):
        # What the word resolves to on this machine, against the package
        # that holds the file it is there for: the runtime of the clang
        # that is installed (not of another release's), a library by its
        # 64-bit time_t name where the release renamed it, systemd.pc
        # wherever the release has put it.
        cases = [
            (["@clang-runtime"], clang_builtins()),
            (["libglib2.0-0"], f"/usr/lib/{multiarch()}/libglib-2.0.so.0"),
            (["libglib2.0-0:armhf"], f"/usr/lib/{multiarch('armhf')}/libglib-2.0.so.0"),
            (["package"], "/usr/share/pkgconfig/systemd.pc"),
        ]
        for words, path in cases:
            with self.subTest(words=words, path=path):
                holders = owner(path) if path and os.path.exists(path) else set()
                if not holders:
                    self.skipTest(f"{path or 'clang'} is not installed here")
                self.assertTrue(holders & {p.split(":")[0] for p in group(*words)}, f"{path} comes with {holders}")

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
        # What dpkg-buildpackage asks for before it builds anything.
        self.assertIn("build-essential", group("package"))
        self.assertIn("qemu-user-static", group("boot"))
        self.assertTrue(group("bench"))


if __name__ == "__main__":
    unittest.main()
