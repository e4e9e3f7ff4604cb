"""The Debian package that CPack makes from this build: its contents, its
control fields, and that the files in it name each other's installed paths.
A second build with USE_PLATFORM_LIBRARIES links a stand-in pair of "device"
libraries and must leave ours out of its package.

Environment: USAGE_STATISTICS_BUILD_DIR, USAGE_STATISTICS_SOURCE_DIR,
USAGE_STATISTICS_EXPECTED (the package's files, absolute, colon-separated),
USAGE_STATISTICS_DEB_ARCH, USAGE_STATISTICS_INSTALLED_BIN, USAGE_STATISTICS_LIBDIR,
USAGE_STATISTICS_PLATFORM_LIBS (our built nrvlog and tellu) and
USAGE_STATISTICS_CMAKE_ARGS (what configures a build like this one).
"""

import configparser
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["USAGE_STATISTICS_BUILD_DIR"]
SOURCE_DIR = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
EXPECTED = set(os.environ["USAGE_STATISTICS_EXPECTED"].split(":"))
ARCH = os.environ["USAGE_STATISTICS_DEB_ARCH"]
INSTALLED_BIN = os.environ["USAGE_STATISTICS_INSTALLED_BIN"]
LIBDIR = os.environ["USAGE_STATISTICS_LIBDIR"]
PLATFORM_LIBS = os.environ["USAGE_STATISTICS_PLATFORM_LIBS"].split(":")
CMAKE_ARGS = [a for a in os.environ["USAGE_STATISTICS_CMAKE_ARGS"].split(":") if a]

STAND_INS = {LIBDIR + "/libnrvlog.so", LIBDIR + "/libtellu.so.0", LIBDIR + "/libtellu.so.0.1.0"}
# All that the shipped programs and libraries may load: the C libraries the
# program is written against, and no C++ runtime. A sanitizer build (never
# shipped) brings its runtime's own needs.
MAY_LOAD = {"libc.so.6", "libglib-2.0.so.0", "libsystemd.so.0", "libnrvlog.so", "libtellu.so.0"}
SANITIZED = os.environ.get("USAGE_STATISTICS_SANITIZED") == "1"


def run(*argv, **kwargs):
    r = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if r.returncode != 0:
        raise AssertionError(f"{argv} failed ({r.returncode}):\n{r.stdout}\n{r.stderr}")
    return r.stdout


def make_package(build_dir, out_dir):
    """Runs cpack on `build_dir`; the path of the one .deb it made."""
    run("cpack", "-B", out_dir, cwd=build_dir)
    (deb,) = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
    return os.path.join(out_dir, deb)


def contents(deb):
    """{absolute path: symlink target or None} of the package's files (not its directories)."""
    files = {}
    for line in run("dpkg-deb", "-c", deb).splitlines():
        fields = line.split(None, 5)
        name = fields[5]
        target = None
        if " -> " in name:
            name, target = name.split(" -> ")
        if not name.endswith("/"):
            files[name[1:]] = target
    return files


def needed(binary):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", run("readelf", "-d", binary))


def ini(path):
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read(path)
    return parser


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.deb = make_package(BUILD_DIR, cls.dir + "/out")
        cls.root = cls.dir + "/root"
        run("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_contents(self):
        files = contents(self.deb)
        self.assertEqual(set(files), EXPECTED)
        self.assertEqual(files[LIBDIR + "/libtellu.so.0"], "libtellu.so.0.1.0")
        modes = {line.split()[5][1:]: line.split()[0] for line in run("dpkg-deb", "-c", self.deb).splitlines()}
        self.assertEqual(modes[INSTALLED_BIN], "-rwxr-xr-x")
        self.assertTrue(all(line.split()[1] == "root/root" for line in run("dpkg-deb", "-c", self.deb).splitlines()))

    def test_control(self):
        fields = dict(re.findall(r"^(\S+): (.*)$", run("dpkg-deb", "-f", self.deb), re.M))
        self.assertEqual((fields["Package"], fields["Architecture"]), ("usage-statistics", ARCH))
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        for library_package in ("libc6", "libglib2.0-0", "libsystemd0"):
            self.assertIn(library_package, depends)
        self.assertFalse([d for d in depends if "nrvlog" in d or "tellu" in d], depends)

    def test_lintian_finds_no_error(self):
        # Debian's own judgement of the package. Warnings stay: the stand-in
        # libraries are named as the platform's are, not as Debian would.
        r = subprocess.run(["lintian", "--no-tag-display-limit", self.deb], capture_output=True, text=True,
                           timeout=240)
        self.assertEqual([line for line in r.stdout.splitlines() if line.startswith("E: ")], [], r.stdout)

    @unittest.skipIf(SANITIZED, "a sanitizer build needs its runtime's libraries")
    def test_nothing_loads_a_cxx_runtime(self):
        elf = [p for p in EXPECTED if p == INSTALLED_BIN or (p.startswith(LIBDIR + "/") and
                                                             not os.path.islink(self.root + p))]
        self.assertGreaterEqual(len(elf), 3, elf)
        for path in elf:
            with self.subTest(path):
                self.assertLessEqual(set(needed(self.root + path)), MAY_LOAD)
        fields = dict(re.findall(r"^(\S+): (.*)$", run("dpkg-deb", "-f", self.deb), re.M))
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        self.assertFalse(depends & {"libstdc++6", "libgcc-s1"}, depends)

    def test_the_files_name_each_other_where_they_are_installed(self):
        self.assertLessEqual({"libnrvlog.so", "libtellu.so.0"}, set(needed(self.root + INSTALLED_BIN)))
        execs = []
        for path in EXPECTED:
            if path.endswith(".service"):
                for key, value in re.findall(r"^(Exec\w*)=(.*)$", open(self.root + path).read(), re.M):
                    execs.append((path, key, value))
        self.assertTrue(execs)
        for path, key, value in execs:
            with self.subTest(path=path, key=key):
                # The program is the binary, or a shell whose command runs it.
                self.assertIn(INSTALLED_BIN, value)
                self.assertTrue(os.access(self.root + value.split()[0], os.X_OK) or value.startswith("/bin/sh "))
        activation = [p for p in EXPECTED if "/dbus-1/system-services/" in p]
        self.assertEqual(len(activation), 1)
        service = ini(self.root + activation[0])["D-BUS Service"]
        self.assertEqual(service["Exec"], INSTALLED_BIN)
        self.assertIn(service["SystemdService"], {os.path.basename(p) for p in EXPECTED})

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
        self.assertFalse([f for f in os.listdir(build + "/platform") if ".so" in f]
                         if os.path.isdir(build + "/platform") else [], "stand-ins were built")
        deb = make_package(build, self.dir + "/platform-out")
        files = contents(deb)
        self.assertEqual(set(files), EXPECTED - STAND_INS)
        root = self.dir + "/platform-root"
        run("dpkg-deb", "-x", deb, root)
        self.assertLessEqual({"libnrvlog.so", "libtellu.so.0"}, set(needed(root + INSTALLED_BIN)))


if __name__ == "__main__":
    unittest.main()
