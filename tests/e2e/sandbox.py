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

Here too what the end-to-end tests share of the program run in the sandbox:
`run()` runs it to its end, `tree()` and `number()` look at what it left,
`failing()` puts a failing medium beneath a directory.
"""

import contextlib
import os
import re
import resource
import shlex
import stat
import subprocess
import sys
import time
import unittest

import testkit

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


# The environment of a run: standard output is never the journal's stream.
ENV = {k: v for k, v in os.environ.items() if k != "JOURNAL_STREAM"}

# Each increment mode, its counter file and the line with which its failure
# ends; the lines that end the other modes' failures.
INCREMENTS = (
    ("increment-boot-count", testkit.BOOT_COUNT, "Failed to update boot count"),
    ("increment-reboot-count", testkit.REBOOT_COUNT, "Failed to update reboot count"),
)
USAGE_FAILED = "Failed to update the total usage time"
CHECK_FAILED = "Failed to check for an unclean shutdown"
RECORD_FAILED = "Failed to record the orderly shutdown"


def run(*args, wrapper=(), limits=None, timeout=60):
    """Runs the binary with `args`: (status, stdout, stderr). `wrapper` goes
    before it; `limits` are resource limits {RLIMIT_*: value} for it."""
    def set_limits():
        for which, value in (limits or {}).items():
            resource.setrlimit(which, (value, value))
    r = subprocess.run([*wrapper, *program(*args)], capture_output=True, timeout=timeout, env=ENV,
                       preexec_fn=set_limits if limits else None)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def lines(*messages):
    """`messages` as the program prints them, a line each."""
    return "".join(m + "\n" for m in messages)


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
    for path in (testkit.PARTITION, "/run"):
        _umount(path)
    # A test may have taken the mount point away.
    os.makedirs(testkit.PARTITION, exist_ok=True)
    _mount("-t", "tmpfs", "-o", persistent_options, "tmpfs", testkit.PARTITION)
    _mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")


def unmount_partition():
    """The mount point as a device has it whose partition is not mounted: a
    directory of the root's filesystem (here the overlay's), emptied."""
    while subprocess.run(["mountpoint", "-q", testkit.PARTITION]).returncode == 0:
        _umount(testkit.PARTITION)
    subprocess.run(["rm", "-rf", "--one-file-system", testkit.PARTITION], check=True)
    os.makedirs(testkit.PARTITION)


def bind_partition():
    """The partition as the boot tests' devices have it: a directory of the
    root's own filesystem, bind-mounted at the mount point. Its path."""
    unmount_partition()
    backing = os.path.dirname(os.path.realpath(testkit.PARTITION)) + "/persistent-backing"
    subprocess.run(["rm", "-rf", backing], check=True)
    os.makedirs(backing)
    _mount("--bind", backing, testkit.PARTITION)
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


# ----- The program's state, looked at -----

# The roots of everything the program writes.
ROOTS = (testkit.PARTITION, "/run")


def tree():
    """Every entry under the state roots: type, mode and contents."""
    entries = {}
    for root in ROOTS:
        for parent, dirs, files in os.walk(root):
            for name in dirs + files:
                path = os.path.join(parent, name)
                st = os.lstat(path)
                body = read(path) if stat.S_ISREG(st.st_mode) else None
                entries[path] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), body)
    return entries


def number(path):
    """The value a counter file holds, None without one; anything but a whole
    number (an empty or torn file) fails the test."""
    if not os.path.exists(path):
        return None
    text = read(path).decode()
    if not re.fullmatch(r"-?[0-9]+", text):
        raise AssertionError(f"{path} holds {text!r}")
    return int(text)


def store(texts):
    """The counters' files with `texts` ({bus name: contents}); the others absent."""
    for name, text in texts.items():
        write(testkit.COUNTERS[name], text)


# ----- A failing medium -----

# A FUSE file system that fails chosen calls (faultfs.c); "" where it is not
# built (no libfuse3 for this architecture).
FAULTFS = os.environ.get("USAGE_STATISTICS_FAULTFS", "")


def _fuse_mounted(path):
    # As the kernel names it: on a merged /usr, /lib/persistent is /usr/lib/persistent.
    path = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path and " - fuse.faultfs " in line for line in f)


def needs_faultfs(test):
    """Skips `test` where FAULTFS cannot be used."""
    test = unittest.skipUnless(os.path.exists("/dev/fuse"), "no /dev/fuse here")(test)
    unbuilt = "the fault-injecting file system is not built (no libfuse3 for this architecture)"
    return unittest.skipUnless(FAULTFS, unbuilt)(test)


@contextlib.contextmanager
def failing(directory, *faults):
    """The block runs with `directory` behind FAULTFS, which fails each of
    `faults` ("CALL:/PATH:N", the N-th call of CALL on PATH as seen from the
    directory) with EIO and passes everything else through."""
    with subprocess.Popen([*EMULATOR, FAULTFS, *("--fail=" + f for f in faults), directory],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as daemon:
        deadline = time.monotonic() + 30
        while not _fuse_mounted(directory):
            if daemon.poll() is not None:
                raise unittest.SkipTest("FUSE cannot mount here: " + daemon.stderr.read().strip())
            if time.monotonic() > deadline:
                daemon.kill()
                raise AssertionError("faultfs did not mount " + directory)
            time.sleep(0.01)
        try:
            yield
        finally:
            subprocess.run(["umount", directory], check=True)
            daemon.wait(30)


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
    ctest is to count: 1 when one failed, testkit.SKIPPED when nothing ran
    because every test skipped (unittest would exit 0, and ctest count them
    as passed), else 0."""
    result = unittest.main(testRunner=_Runner, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if not result.ran:
        for reason in sorted({reason for _, reason in result.skipped}):
            print("SKIP: " + reason)
        sys.exit(testkit.SKIPPED)
    sys.exit(0)
