"""The throwaway Debian 12 roots that the boot tests start: made with
mmdebstrap from this machine's own apt sources and cached outside the source
tree, under a name that is a digest of everything they are made of (the
package list, mmdebstrap's options and version, the sources' text). A root
is built once; a change of any of these makes a new one, and a second run
finds it. Each is built in a temporary directory beside its final place and
renamed there when complete, so a broken or interrupted build is never taken
for a root. The tests never write into a cached root: they boot an overlay
over it.

The armhf root, the device's architecture, is made and entered under
qemu-user: in a user namespace of its own (all IDs mapped to themselves, so
root stays root) with a binfmt_misc instance of its own, in which
qemu-arm-static runs every Arm program. The host's binfmt_misc is never
touched.

Run as a program (ctest's fixture boot.roots), it builds the roots that are
missing; `roots.py --foreign ARGV...` runs ARGV where Arm programs run.
Environment: USAGE_STATISTICS_BOOT_CACHE, where the roots are kept (default
below).
"""

import concurrent.futures
import ctypes
import fcntl
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CACHE_DIR = os.environ.get("USAGE_STATISTICS_BOOT_CACHE") or "/var/cache/usage-statistics/boot-roots"

# ctest's SKIP_RETURN_CODE for the boot tests.
SKIP = 77

SUITE = "bookworm"

# What the package and the tests need, beside the essential packages. The
# package's own dependencies (dpkg-deb -f its .deb Depends) are named here
# too: should one be missing, dpkg says which when the test installs the
# package, and the root is remade with it.
PACKAGES = sorted([
    # PID 1, the bus, polkit
    "systemd", "systemd-sysv", "dbus", "dbus-bin", "polkitd",
    # the package's dependencies
    "libc6", "libglib2.0-0", "libsystemd0",
    # setpriv, to call as an unprivileged user
    "util-linux",
])

# Debian 12 merges /usr by default (/lib is a link to usr/lib, so the
# partition's mount point is /usr/lib/persistent); a device's image may not.
NO_MERGED_USR_HOOK = "/usr/share/mmdebstrap/hooks/no-merged-usr"
KINDS = {
    "merged-usr": [],
    "split-usr": ["--hook-dir=" + NO_MERGED_USR_HOOK],
    "armhf": ["--arch=armhf"],
}
# The roots of another architecture than the build machine's, made under qemu-user.
FOREIGN = {"armhf"}

QEMU_ARM = "/usr/bin/qemu-arm-static"
# What binfmt_misc knows an Arm (EABI, little-endian, 32-bit) executable by, as
# qemu-user-static's own entry has it.
ARM_MAGIC = r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00"
ARM_MASK = r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
BINFMT = "/proc/sys/fs/binfmt_misc"


def apt_sources():
    """[(path, text)] of this machine's apt sources, in the order apt reads them."""
    paths = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")
                                               + glob.glob("/etc/apt/sources.list.d/*.sources"))
    sources = []
    for path in paths:
        if os.path.isfile(path):
            with open(path) as f:
                text = f.read()
            if text.strip():
                sources.append((path, text))
    return sources


def options(kind):
    return ["--variant=essential", "--include=" + ",".join(PACKAGES), *KINDS[kind]]


def mmdebstrap_version():
    r = subprocess.run(["mmdebstrap", "--version"], capture_output=True, text=True)
    return (r.stdout + r.stderr).strip()


def key(kind):
    made_of = {"suite": SUITE, "options": options(kind), "mmdebstrap": mmdebstrap_version(),
               "sources": apt_sources()}
    return hashlib.sha256(json.dumps(made_of, sort_keys=True).encode()).hexdigest()[:16]


def path(kind):
    """Where the root of `kind` is, or is to be, cached."""
    return os.path.join(CACHE_DIR, f"{kind}-{key(kind)}")


def foreign_argv(argv):
    """ARGV, to be run where Arm programs run (see run_foreign)."""
    return [sys.executable, "-B", os.path.abspath(__file__), "--foreign", *argv]


def run_foreign(argv):
    """Execs ARGV in a user namespace whose binfmt_misc runs Arm programs with
    qemu-arm-static (its F flag opens the emulator now, so it runs in any
    root). The parent, still root of the host's namespace, maps every ID of
    the new one to itself, which the child could not do for itself."""
    libc = ctypes.CDLL(None, use_errno=True)
    ready_read, ready_write = os.pipe()
    mapped_read, mapped_write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            if libc.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
                raise OSError(ctypes.get_errno(), "unshare")
            # Its PID as /proc knows it, which need not be the PID namespace's.
            os.write(ready_write, os.readlink("/proc/self").encode() + b"\n")
            if os.read(mapped_read, 1) != b"x":
                raise OSError("the ID maps were not written")
            subprocess.run(["mount", "--make-rprivate", "/"], check=True)
            subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT], check=True)
            with open(BINFMT + "/register", "w") as f:
                f.write(f":qemu-arm:M::{ARM_MAGIC}:{ARM_MASK}:{QEMU_ARM}:F")
            os.execvp(argv[0], argv)
        except BaseException as e:
            print(f"roots.py --foreign: {e}", file=sys.stderr)
        os._exit(126)
    os.close(ready_write)
    os.close(mapped_read)
    try:
        with os.fdopen(ready_read) as ready:
            proc_pid = ready.readline().strip()
        if proc_pid:
            for name in ("uid_map", "gid_map"):
                with open(f"/proc/{proc_pid}/{name}", "w") as f:
                    f.write("0 0 4294967295")
            os.write(mapped_write, b"x")
    finally:
        os.close(mapped_write)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def foreign_unsupported():
    """Why this machine cannot run Arm programs in a namespace of their own, or None."""
    if not os.access(QEMU_ARM, os.X_OK):
        return f"{QEMU_ARM} is not installed (scripts/install-deps boot installs qemu-user-static)"
    if not shutil.which("arch-test"):
        return "arch-test is not installed (scripts/install-deps boot installs it)"
    with open("/proc/filesystems") as f:
        if "binfmt_misc" not in f.read().split():
            return "the kernel has no binfmt_misc"
    r = subprocess.run(foreign_argv(["/bin/true"]), capture_output=True, text=True)
    if r.returncode != 0:
        return ("the kernel gives a user namespace no binfmt_misc of its own (Linux 6.7 and later do): "
                + r.stderr.strip())
    return None


def unsupported():
    """Why this machine cannot boot the test's containers, or None."""
    if os.geteuid() != 0:
        return "the boot tests need root"
    for tool in ("systemd-nspawn", "mmdebstrap", "nsenter", "unshare", "journalctl", "dpkg"):
        if not shutil.which(tool):
            return f"{tool} is not installed (scripts/install-deps installs it)"
    if not os.path.exists("/proc/self/ns/time"):
        return "the kernel has no time namespaces"
    with open("/proc/filesystems") as f:
        if "overlay" not in f.read().split():
            return "the kernel has no overlayfs"
    if not os.path.isdir(NO_MERGED_USR_HOOK):
        return "mmdebstrap has no " + NO_MERGED_USR_HOOK
    if not apt_sources():
        return "this machine has no apt sources"
    return None


def build(kind):
    """The cached root of `kind`, built first if it is missing; (path, seconds spent building)."""
    final = path(kind)
    os.makedirs(CACHE_DIR, exist_ok=True)
    # One builder per root; another one waits, then finds it built.
    with open(final + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isdir(final):
            return final, 0.0
        # What an interrupted build of this root left.
        for stale in glob.glob(os.path.join(CACHE_DIR, f".{os.path.basename(final)}.*")):
            shutil.rmtree(stale, ignore_errors=True)
        started = time.monotonic()
        building = tempfile.mkdtemp(dir=CACHE_DIR, prefix=f".{os.path.basename(final)}.")
        try:
            # The root's own mode: mkdtemp's 0700 would lock every user but root out of /.
            os.chmod(building, 0o755)
            argv = ["mmdebstrap", "--mode=root", *options(kind), SUITE, building, *[p for p, _ in apt_sources()]]
            r = subprocess.run(foreign_argv(argv) if kind in FOREIGN else argv,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError(f"mmdebstrap failed to build the {kind} root ({r.returncode}):\n"
                                   f"{r.stdout}{r.stderr}")
            os.rename(building, final)
        except BaseException:
            shutil.rmtree(building, ignore_errors=True)
            raise
        return final, time.monotonic() - started


def main():
    reason = unsupported()
    if reason:
        print("SKIP: " + reason)
        return SKIP
    kinds = list(KINDS)
    foreign_reason = foreign_unsupported()
    if foreign_reason:
        print(f"not building {', '.join(sorted(FOREIGN))}: {foreign_reason}")
        kinds = [kind for kind in kinds if kind not in FOREIGN]
    with concurrent.futures.ThreadPoolExecutor(len(kinds)) as pool:
        for kind, (root, seconds) in zip(kinds, pool.map(build, kinds)):
            print(f"{kind}: {root} " + (f"(built in {seconds:.0f} s)" if seconds else "(cached)"))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--foreign"]:
        sys.exit(run_foreign(sys.argv[2:]))
    sys.exit(main())
