"""The Debian packages as dpkg-buildpackage makes them (the fixture
packages.build, packages.py): for the build machine and cross-built for
armhf, their contents and control fields, that the files in them name each
other's installed paths, what the program may load, the hardening of the
binaries, lintian's judgement, and that two builds are byte for byte the
same. A build with USE_PLATFORM_LIBRARIES links a stand-in pair of "device"
libraries and must install none of ours.

Environment: USAGE_STATISTICS_PACKAGES (the fixture's output),
USAGE_STATISTICS_SOURCE_DIR, USAGE_STATISTICS_EXPECTED (the program's files,
absolute, colon-separated, with @LIBDIR@ for the multiarch library
directory), USAGE_STATISTICS_INSTALLED_BIN, USAGE_STATISTICS_PLATFORM_LIBS
(this build's nrvlog and tellu), USAGE_STATISTICS_CMAKE_ARGS (what configures
a build like this one).
"""

import configparser
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import packages
import testkit
from packages import NAME, NATIVE, PLATFORM, STAND_INS
from testkit import needed, run

OUT = os.environ["USAGE_STATISTICS_PACKAGES"]
SOURCE_DIR = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
EXPECTED = set(os.environ["USAGE_STATISTICS_EXPECTED"].split(":"))
INSTALLED_BIN = os.environ["USAGE_STATISTICS_INSTALLED_BIN"]
PLATFORM_LIBS = os.environ["USAGE_STATISTICS_PLATFORM_LIBS"].split(":")
CMAKE_ARGS = [a for a in os.environ["USAGE_STATISTICS_CMAKE_ARGS"].split(":") if a]

# The build directory of each architecture's packages (packages.py).
ARCHES = {NATIVE: "native", "armhf": "armhf"}
# The stand-ins, in the multiarch library directory.
STAND_IN_FILES = {"@LIBDIR@/libnrvlog.so", "@LIBDIR@/libtellu.so.0", "@LIBDIR@/libtellu.so.0.1.0"}
# What debhelper adds to each package: its copyright, its changelog and its
# lintian overrides.
DOCS = {"/usr/share/doc/{}/copyright", "/usr/share/doc/{}/changelog.gz", "/usr/share/lintian/overrides/{}"}
# All that the shipped programs and libraries may load: the C libraries the
# program is written against, and no C++ runtime. On armhf the stack
# protector's guard lives in the dynamic loader, which is then named too.
MAY_LOAD = {"libc.so.6", "libglib-2.0.so.0", "libsystemd.so.0", "libnrvlog.so", "libtellu.so.0",
            "ld-linux-armhf.so.3"}


def libdir(arch):
    return "/usr/lib/" + run("dpkg-architecture", "-a" + arch, "-qDEB_HOST_MULTIARCH").strip()


def library_packages(arch):
    """The packages of the C libraries that the program links, for `arch`, as
    this release names them: those that hold them on the build machine (the
    build's own libraries, from whose shlibs the dependencies come)."""
    names = []
    for soname in ("libc.so.6", "libglib-2.0.so.0", "libsystemd.so.0"):
        holders = [p for p in testkit.packages_holding(f"{libdir(arch)}/{soname}")
                   if p.partition(":")[2] in ("", arch)]
        if len(holders) != 1:
            raise AssertionError(f"{libdir(arch)}/{soname} is held by {holders or 'no package'}")
        names.append(holders[0].partition(":")[0])
    return names


def executables(arch):
    """The shipped program and libraries of `arch`, as installed."""
    lib = libdir(arch)
    return INSTALLED_BIN, lib + "/libnrvlog.so", lib + "/libtellu.so.0.1.0"


def contents(deb):
    """{absolute path: (mode, owner, symlink target or None)} of the package's files (not its directories)."""
    files = {}
    for line in run("dpkg-deb", "-c", deb).splitlines():
        fields = line.split(None, 5)
        name, target = fields[5], None
        if " -> " in name:
            name, target = name.split(" -> ")
        if not name.endswith("/"):
            files[name[1:]] = (fields[0], fields[1], target)
    return files


def control(deb):
    return dict(re.findall(r"^(\S+): (.*)$", run("dpkg-deb", "-f", deb), re.M))


def relations(field):
    """A Depends-like field as [[alternative, ...], ...], each without its version."""
    return [[alternative.split()[0] for alternative in group.split("|")] for group in field.split(", ")]


def ini(path):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path)
    return parser


class Packages(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.debs = {arch: packages.debs(name, arch) for arch, name in ARCHES.items()}
        # Each architecture's two packages, unpacked together as on a device.
        cls.roots = {}
        for arch, debs in cls.debs.items():
            root = cls.roots[arch] = os.path.join(cls.dir, arch)
            for package in (NAME, STAND_INS):
                if package in debs:
                    run("dpkg-deb", "-x", debs[package], root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def each_arch(self):
        """[(arch, {package: .deb})], each architecture's four packages."""
        for debs in self.debs.values():
            self.assertEqual(set(debs), {NAME, STAND_INS, NAME + "-dbgsym", STAND_INS + "-dbgsym"},
                             f"the fixture packages.build makes them in {OUT}")
        return self.debs.items()

    def test_contents(self):
        for arch, debs in self.each_arch():
            with self.subTest(arch=arch):
                lib = libdir(arch)
                program = contents(debs[NAME])
                self.assertEqual(set(program), EXPECTED - STAND_IN_FILES | {p.format(NAME) for p in DOCS})
                stand_ins = contents(debs[STAND_INS])
                self.assertEqual(set(stand_ins), {p.replace("@LIBDIR@", lib) for p in STAND_IN_FILES}
                                 | {p.format(STAND_INS) for p in DOCS})
                self.assertEqual(stand_ins[lib + "/libtellu.so.0"][2], "libtellu.so.0.1.0")
                self.assertEqual(program[INSTALLED_BIN][0], "-rwxr-xr-x")
                for files in (program, stand_ins):
                    self.assertEqual({owner for _, owner, _ in files.values()}, {"root/root"})

    def test_control(self):
        version = packages.version()
        for arch, debs in self.each_arch():
            with self.subTest(arch=arch):
                fields = control(debs[NAME])
                self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]), (NAME, version, arch))
                # A daemon, used over the bus: one of any architecture serves
                # every other; the libraries are installed side by side.
                self.assertEqual(fields.get("Multi-Arch"), "foreign")
                self.assertEqual(control(debs[STAND_INS]).get("Multi-Arch"), "same")
                depends = relations(fields["Depends"])
                # The stand-ins only as one alternative, of this very build; the
                # platform's own package satisfies the other.
                self.assertIn([STAND_INS, PLATFORM], depends)
                self.assertIn(f"{STAND_INS} (= {version}) | {PLATFORM}", fields["Depends"])
                self.assertFalse([group for group in depends if group != [STAND_INS, PLATFORM]
                                  and {STAND_INS, PLATFORM} & set(group)], depends)
                # Each library by the name of its package in this release
                # (libglib2.0-0t64 since Debian 13's 64-bit time_t).
                for library_package in library_packages(arch):
                    self.assertIn([library_package], depends)
                # Installing it is all a device needs for its statistics to
                # reach a fleet's Prometheus; without it, nothing is done.
                self.assertIn(["prometheus-node-exporter"], relations(fields["Suggests"]))
                # Never together with the platform's libraries, whose files they are.
                stand_ins = control(debs[STAND_INS])
                self.assertEqual((stand_ins["Version"], stand_ins["Conflicts"]), (version, PLATFORM))
                self.assertNotIn("Provides", stand_ins)
                for package in (NAME, STAND_INS):
                    self.assertEqual(control(debs[package + "-dbgsym"])["Depends"], f"{package} (= {version})")

    def test_lintian_pedantic_finds_nothing(self):
        # Debian's own judgement, every tag shown: what remains is overridden
        # in debian/*.lintian-overrides, each with its reason.
        targets = [glob.glob(os.path.join(OUT, name, "*.changes")) for name in ARCHES.values()]
        targets.append(glob.glob(os.path.join(OUT, "source", "*.dsc")))
        for found in targets:
            self.assertEqual(len(found), 1, targets)
            with self.subTest(found[0]):
                # The source follows the latest Policy that the first
                # platform's lintian knows (Debian 13's); an older
                # release's lintian knows no such version and says so, as
                # it would of a backport.
                r = subprocess.run(["lintian", "--pedantic", "--display-info", "--display-experimental",
                                    "--tag-display-limit", "0", "--suppress-tags", "newer-standards-version",
                                    found[0]],
                                   capture_output=True, text=True, timeout=240)
                self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def test_every_lintian_override_says_why(self):
        # Those of the package and its source, and those that debian/rules
        # adds for one release (debian/*.lintian-overrides.*).
        for path in glob.glob(os.path.join(SOURCE_DIR, "debian", "*lintian-overrides*")):
            with open(path) as f:
                lines = f.read().splitlines()
            for i, line in enumerate(lines):
                if line and not line.startswith("#"):
                    # The comment above it, or above the overrides it is one of.
                    above = [l for l in lines[:i] if not l or l.startswith("#")]
                    with self.subTest(path=path, override=line):
                        self.assertTrue(above and above[-1].startswith("# "), "no reason above it")

    def test_two_builds_are_the_same(self):
        # From two copies of the source at other paths, one with the tests
        # and one without: the same bytes.
        first, second = packages.debs("native"), packages.debs("native-again")
        self.assertEqual(set(first), set(second))
        self.assertEqual(len(first), 4)
        for package, path in first.items():
            with self.subTest(package):
                with open(path, "rb") as a, open(second[package], "rb") as b:
                    self.assertTrue(a.read() == b.read(), f"{path} and {second[package]} differ")

    def test_built_with_every_hardening_and_without_werror(self):
        for arch, debs in self.each_arch():
            with self.subTest(arch=arch):
                root = self.roots[arch]
                for path in executables(arch):
                    with self.subTest(path):
                        dynamic = run("readelf", "-d", root + path)
                        self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW")
                        self.assertIn("GNU_RELRO", run("readelf", "-lW", root + path))
                        symbols = run("readelf", "--dyn-syms", "-W", root + path)
                        self.assertIn("__stack_chk_fail", symbols)
                        if path == INSTALLED_BIN:
                            self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags:.*\bPIE\b")
                            self.assertRegex(symbols, r"__\w+_chk@")  # fortified calls
                        self.assertIn("stripped", run("file", "-b", root + path).strip().split(", "))
        # The package build turns no warning into an error.
        for name in ARCHES.values():
            with open(os.path.join(OUT, name, "build.log")) as f:
                compiles = [line for line in f if " -c " in line and "src/main.cpp" in line]
            self.assertTrue(compiles, name)
            for line in compiles:
                self.assertNotRegex(line, r"-Werror(\s|$)")
                self.assertIn("-D_FORTIFY_SOURCE=2", line)

    def test_nothing_loads_a_cxx_runtime(self):
        for arch, debs in self.each_arch():
            with self.subTest(arch=arch):
                root = self.roots[arch]
                for path in executables(arch):
                    with self.subTest(path):
                        self.assertLessEqual(set(needed(root + path)), MAY_LOAD)
                for package in (NAME, STAND_INS):
                    depends = {group[0] for group in relations(control(debs[package])["Depends"])}
                    self.assertFalse(depends & {"libstdc++6", "libgcc-s1"}, depends)

    def test_the_files_name_each_other_where_they_are_installed(self):
        for arch, _debs in self.each_arch():
            with self.subTest(arch=arch):
                root = self.roots[arch]
                self.assertLessEqual({"libnrvlog.so", "libtellu.so.0"}, set(needed(root + INSTALLED_BIN)))
                execs = {}
                for path in EXPECTED:
                    if path.endswith(".service"):
                        with open(root + path) as f:
                            unit = f.read()
                        for key, value in re.findall(r"^(Exec\w*)=(.*)$", unit, re.M):
                            # ExecStartPre= runs before ExecStart=, as one sequence.
                            execs.setdefault((path, key.removesuffix("Pre")), []).append(value)
                self.assertTrue(execs)
                for (path, key), values in execs.items():
                    with self.subTest(path=path, key=key):
                        # The program's one command ends a sequence: the
                        # binary, or a shell whose command runs it. One
                        # before it is a tool of the system's (the state
                        # directory's mkdir).
                        first = next((i for i, value in enumerate(values) if INSTALLED_BIN in value), len(values) - 1)
                        self.assertEqual(len(values) - first, 1)
                        for value in values[first:]:
                            self.assertIn(INSTALLED_BIN, value)
                            self.assertTrue(os.access(root + value.split()[0], os.X_OK) or value.startswith("/bin/sh "))
                        for value in values[:first]:
                            self.assertNotIn(INSTALLED_BIN, value)
                            self.assertTrue(value.lstrip("+").startswith("/bin/"), value)
                activation = [p for p in EXPECTED if "/dbus-1/system-services/" in p]
                self.assertEqual(len(activation), 1)
                service = ini(root + activation[0])["D-BUS Service"]
                self.assertEqual(service["Exec"], INSTALLED_BIN)
                self.assertIn(service["SystemdService"], {os.path.basename(p) for p in EXPECTED})

    def test_the_packaged_program_tells_its_version(self):
        root = self.roots[NATIVE]
        r = subprocess.run([root + INSTALLED_BIN, "--version"], capture_output=True, text=True,
                           env={"LD_LIBRARY_PATH": root + libdir(NATIVE)})
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"{NAME} {packages.version()}\n", ""))
        upgrade = packages.debs("upgrade", NATIVE)
        self.assertEqual(control(upgrade[NAME])["Version"], packages.version() + packages.UPGRADE_SUFFIX)
        self.assertEqual(subprocess.run(["dpkg", "--compare-versions", control(upgrade[NAME])["Version"], "gt",
                                         packages.version()]).returncode, 0)

    def test_device_libraries_replace_the_stand_ins(self):
        # A "device" that has its own nrvlog and tellu: here, copies of ours.
        device = self.dir + "/device"
        os.makedirs(device + "/include")
        os.makedirs(device + "/lib")
        for header in ("nrvlog/include/nrvlog.h", "tellu/include/tellu.h"):
            shutil.copy(os.path.join(SOURCE_DIR, "platform", header), device + "/include")
        nrvlog, tellu = PLATFORM_LIBS
        shutil.copy(nrvlog, device + "/lib/libnrvlog.so")
        shutil.copy(tellu, device + "/lib/libtellu.so.0")
        os.symlink("libtellu.so.0", device + "/lib/libtellu.so")
        build = self.dir + "/platform-build"
        run("cmake", "-S", SOURCE_DIR, "-B", build, *CMAKE_ARGS,
            "-DUSE_PLATFORM_LIBRARIES=ON", "-DUSAGE_STATISTICS_TESTS=OFF", "-DCMAKE_PREFIX_PATH=" + device)
        run("cmake", "--build", build, "-j4")
        self.assertFalse(os.path.isdir(build + "/platform") and [f for f in os.listdir(build + "/platform")
                                                                  if ".so" in f], "stand-ins were built")
        root = self.dir + "/platform-root"
        run("cmake", "--install", build, env=dict(os.environ, DESTDIR=root))
        installed = {os.path.join(d, f)[len(root):] for d, _, files in os.walk(root) for f in files}
        self.assertFalse({p for p in installed if "libnrvlog" in p or "libtellu" in p}, installed)
        self.assertLessEqual({"libnrvlog.so", "libtellu.so.0"}, set(needed(root + INSTALLED_BIN)))


if __name__ == "__main__":
    # Where the fixture could not build them, nothing here can run: skipped,
    # saying why (ctest runs a test even when its fixture's setup skipped).
    testkit.skip_script(packages.unsupported())
    unittest.main()
