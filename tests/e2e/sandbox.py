"""A private mount namespace in which the program runs at its real, fixed paths.

Every end-to-end test runs as PID 1 of its own PID and mount namespace (ctest
starts it through `unshare`, see CMakeLists.txt): the kernel ends every process
of the namespace when the test ends, and nothing mounted here is seen outside.
`reset()` puts throwaway tmpfs storage over /run and over /lib/persistent, so
the host's files are never touched; `unmount_partition()` takes the latter
away again, as on a device whose partition is not mounted. /lib/persistent
does not exist on the host (on Debian /lib is a link to /usr/lib), so
/usr/lib gets a tmpfs-backed overlay first, in which the mount point can be
made.
"""

import os
import shlex
import subprocess
import sys
import unittest

# The state paths as CMake names them for the program, handed over in the
# environment (by ctest; by scripts/demo and bench/run from the build's
# generated/paths.env).
PARTITION = os.environ["USAGE_STATISTICS_PERSISTENT_DIR"]
STATE_DIR = os.environ["USAGE_STATISTICS_STATE_DIR"]
RUN_DIR = os.environ["USAGE_STATISTICS_RUN_DIR"]
BOOT_COUNT = STATE_DIR + "/boot-count"
REBOOT_COUNT = STATE_DIR + "/reboot-count"
USAGE_TOTAL = STATE_DIR + "/uptime"
UNCLEAN_SHUTDOWN_COUNT = STATE_DIR + "/unclean-shutdown-count"
SNAPSHOT = RUN_DIR + "/uptime-snapshot"
# The unclean-shutdown count's marker of an armed boot, and the flag of a
# boot that has been checked.
BOOT_MARKER = STATE_DIR + "/boot-in-progress"
BOOT_CHECKED = RUN_DIR + "/boot-checked"
# The store's lock, beside the counters.
LOCK = STATE_DIR + "/.lock"

# ctest's SKIP_RETURN_CODE for the end-to-end tests (CMakeLists.txt).
SKIPPED = 77

# A private tmpfs for the sandbox's own files. Not /tmp: the source and build
# trees may well live there, and the tests must still see them.
SCRATCH = "/dev/shm"

# The binary under test; for a cross build, the emulator that runs it.
BINARY = os.environ["USAGE_STATISTICS_BIN"]
EMULATOR = shlex.split(os.environ.get("USAGE_STATISTICS_EMULATOR", ""))


def _sanitized():
    with open(BINARY, "rb") as f:
        return b"__asan_init" in f.read()


# A sanitizer build brings memory checks of its own, which valgrind cannot run
# beside, and reserves address space that a resource limit would take away.
SANITIZED = _sanitized()

# Runs a command as root without any capability, as the shipped units run the
# program (CapabilityBoundingSet= empty): only the file modes decide.
WITHOUT_CAPABILITIES = ["setpriv", "--bounding-set=-all", "--inh-caps=-all"]


def program(*args):
    """The argument vector that runs the binary under test with `args`."""
    return EMULATOR + [BINARY, *args]


def preloaded(library):
    """The environment that loads `library` into the program under test: under
    the emulator into the emulated program, never into qemu itself."""
    if EMULATOR:
        return {"QEMU_SET_ENV": "LD_PRELOAD=" + library}
    return {"LD_PRELOAD": library}


def _mount(*args):
    subprocess.run(["mount", *args], check=True)


def _umount(path):
    subprocess.run(["umount", "-l", path], check=False, stderr=subprocess.DEVNULL)


def _in_private_namespace():
    return os.getpid() == 1


def enter():
    """Called once per test process, before anything touches a fixed path."""
    if not _in_private_namespace():
        raise SystemExit("end-to-end tests must run as PID 1 of a private namespace (run them through ctest)")
    # Nothing mounted below may propagate back to the host.
    _mount("--make-rprivate", "/")
    _mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", SCRATCH)
    os.makedirs(SCRATCH + "/upper")
    os.makedirs(SCRATCH + "/work")
    _mount("-t", "overlay", "overlay", "-o",
           f"lowerdir=/usr/lib,upperdir={SCRATCH}/upper,workdir={SCRATCH}/work", "/usr/lib")
    _mount("-t", "proc", "proc", "/proc")
    reset()


def reset(persistent_options="mode=0755"):
    """Fresh, empty storage over /lib/persistent and /run."""
    for path in (PARTITION, "/run"):
        _umount(path)
    # A test may have taken the mount point away.
    os.makedirs(PARTITION, exist_ok=True)
    _mount("-t", "tmpfs", "-o", persistent_options, "tmpfs", PARTITION)
    _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")


def unmount_partition():
    """The mount point as a device has it whose partition is not mounted: a
    directory of the root's filesystem (here the overlay's), emptied."""
    while subprocess.run(["mountpoint", "-q", PARTITION]).returncode == 0:
        _umount(PARTITION)
    subprocess.run(["rm", "-rf", "--one-file-system", PARTITION], check=True)
    os.makedirs(PARTITION)


def bind_partition():
    """The partition as the boot tests' devices have it: a directory of the
    root's own filesystem, bind-mounted at the mount point. Its path."""
    unmount_partition()
    backing = os.path.dirname(os.path.realpath(PARTITION)) + "/persistent-backing"
    subprocess.run(["rm", "-rf", backing], check=True)
    os.makedirs(backing)
    _mount("--bind", backing, PARTITION)
    return backing


def mount_tmpfs(path, options):
    """A tmpfs of its own at `path` (a small one, say, to fill it up)."""
    os.makedirs(path, exist_ok=True)
    _mount("-t", "tmpfs", "-o", options, "tmpfs", path)


def remount(path, options):
    _mount("-o", "remount," + options, path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())
    os.chmod(path, mode)


def sparse(path, data, size=2 << 30):
    """`data` at the start of a file of `size` bytes (2 GiB), the rest a hole."""
    write(path, data)
    os.truncate(path, size)


def uptime():
    """The kernel's uptime in whole seconds, rounded down (sysinfo, which the
    program asks, rounds up)."""
    with open("/proc/uptime") as f:
        return int(float(f.read().split()[0]))


class _Result(unittest.TextTestResult):
    """unittest's own result, which also notes whether anything ran: a test,
    or a part of one, that did not skip."""

    ran = False

    def addSuccess(self, test):
        self.ran = True
        super().addSuccess(test)

    def addSubTest(self, test, subtest, err):
        # Called for a part that passed or failed, never for one that skipped.
        self.ran = True
        super().addSubTest(test, subtest, err)

    def addExpectedFailure(self, test, err):
        self.ran = True
        super().addExpectedFailure(test, err)


class _Runner(unittest.TextTestRunner):
    resultclass = _Result


def run_tests():
    """Runs the script's tests as unittest.main() does, and exits with what
    ctest is to count: 1 when one failed, SKIPPED when nothing ran because
    every test skipped (unittest would exit 0, and ctest count them as
    passed), else 0."""
    result = unittest.main(testRunner=_Runner, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if not result.ran:
        for reason in sorted({reason for _, reason in result.skipped}):
            print("SKIP: " + reason)
        sys.exit(SKIPPED)
    sys.exit(0)
