"""The throwaway Debian roots that the boot tests start, of one Debian
release: made with mmdebstrap from this machine's own apt sources, their
suites named for that release, and cached outside the source tree, under a
name that is a digest of everything they are made of (the release, the
package list, mmdebstrap's options and version, the sources' text). A root
is built once; a change of any of these makes a new one, and a second run
finds it. Each is built in a temporary directory beside its final place and
renamed there when complete, so a broken or interrupted build is never taken
for a root. The tests never write into a cached root: they boot an overlay
over it.

The release is this machine's own (VERSION_CODENAME of /etc/os-release)
unless USAGE_STATISTICS_BOOT_RELEASE names another: the sources' suites of
this machine's release (bookworm, bookworm-updates, bookworm-security) are
then read as those of the other one (trixie, trixie-updates,
trixie-security). What a root holds is what a device of its release has:
a library is named as the release names it (Debian 13's 64-bit time_t
renamed libglib2.0-0 to libglib2.0-0t64 on armhf), and the device that
runs node_exporter has what the release's prometheus-node-exporter needs.
A root that keeps /usr apart is made only for a release that still has
one (Debian 12; Debian 13 finished merging /usr).

The armhf root, the device's architecture, is made and entered under
qemu-user: in a user namespace of its own (all IDs mapped to themselves, so
root stays root) with a binfmt_misc instance of its own, in which
qemu-arm-static runs every Arm program. The host's binfmt_misc is never
touched.

Run as a program (ctest's fixture boot.roots), it builds the roots that are
missing; `roots.py --foreign ARGV...` runs ARGV where Arm programs run;
`roots.py --release` prints the release.
Environment: USAGE_STATISTICS_BOOT_CACHE, where the roots are kept (default
below); USAGE_STATISTICS_BOOT_RELEASE, the release (by its code name).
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


def os_release(path="/etc/os-release"):
    """{field: value} of an os-release file."""
    fields = {}
    with open(path) as f:
        for line in f:
            name, eq, value = line.strip().partition("=")
            if eq:
                fields[name] = value.strip("\"'")
    return fields


# The Debian releases the boot tests know, by code name: their version, and
# whether a root of theirs may keep /usr apart (Debian 12 merges /usr by
# default, a device's image may not; Debian 13 has no split /usr).
RELEASES = {
    "bookworm": {"version": 12, "split_usr": True},
    "trixie": {"version": 13, "split_usr": False},
}
HOST_RELEASE = os_release().get("VERSION_CODENAME", "")
RELEASE = os.environ.get("USAGE_STATISTICS_BOOT_RELEASE") or HOST_RELEASE


def release_name(release=None):
    """"Debian 13 (trixie)", say."""
    release = release or RELEASE
    known = RELEASES.get(release)
    return f"Debian {known['version']} ({release})" if known else release


# What the package and the tests need, beside the essential packages. The
# package's own dependencies (dpkg-deb -f its .deb Depends) are named here
# too: should one be missing, dpkg says which when the test installs the
# package, and the root is remade with it. A package that a release renamed
# is a group of its names, the later first: apt installs those of them that
# are packages of the release (one: a name that is only provided, such as
# libglib2.0-0 on Debian 13 amd64, is none).
PACKAGES = [
    # PID 1, the bus, polkit
    "systemd", "systemd-sysv", "dbus", "dbus-bin", "polkitd",
    # the package's dependencies
    "libc6", ("libglib2.0-0t64", "libglib2.0-0"), "libsystemd0",
    # setpriv, to call as an unprivileged user
    "util-linux",
]

# The device that runs node_exporter (the collector's test, on the
# merged-/usr root): what the release's prometheus-node-exporter depends on
# (Debian 13's needs adduser, which its other packages no longer bring), and
# the release's .deb of it in FETCHED_IN_ROOT, which the test installs.
EXPORTER = "prometheus-node-exporter"
FETCHED_IN_ROOT = "/root/fetched"
EXPORTER_NEEDS = (f"?and(?not(?virtual),?or(?reverse-depends(?exact-name({EXPORTER})),"
                  f"?reverse-predepends(?exact-name({EXPORTER}))))")
FETCH_EXPORTER = (f'mkdir -p "$1{FETCHED_IN_ROOT}" && cd "$1{FETCHED_IN_ROOT}" && '
                  f'APT_CONFIG="$MMDEBSTRAP_APT_CONFIG" apt-get --quiet download {EXPORTER}')

NO_MERGED_USR_HOOK = "/usr/share/mmdebstrap/hooks/no-merged-usr"
ALL_KINDS = {
    "merged-usr": ["--include=" + EXPORTER_NEEDS, "--customize-hook=" + FETCH_EXPORTER],
    "split-usr": ["--hook-dir=" + NO_MERGED_USR_HOOK],
    "armhf": ["--arch=armhf"],
}


def split_usr_unsupported(release=None):
    """Why the release has no root that keeps /usr apart, or None."""
    release = release or RELEASE
    if RELEASES.get(release, {}).get("split_usr", False):
        return None
    return f"{release_name(release)} has no split /usr (it finished merging /usr)"


# The kinds of root the release has.
KINDS = {kind: opts for kind, opts in ALL_KINDS.items() if kind != "split-usr" or not split_usr_unsupported()}
# The roots of another architecture than the build machine's, made under qemu-user.
FOREIGN = {"armhf"}

QEMU_ARM = "/usr/bin/qemu-arm-static"
# What binfmt_misc knows an Arm (EABI, little-endian, 32-bit) executable by, as
# qemu-user-static's own entry has it.
ARM_MAGIC = r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00"
ARM_MASK = r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
BINFMT = "/proc/sys/fs/binfmt_misc"


def suite_for_release(suite, release):
    """A suite of this machine's release read as the same suite of `release`
    (bookworm-security as trixie-security); any other suite as it is."""
    if HOST_RELEASE and (suite == HOST_RELEASE or suite.startswith(HOST_RELEASE + "-")):
        return release + suite[len(HOST_RELEASE):]
    return suite


def sources_for_release(text, release):
    """An apt sources file's text (one-line .list or deb822 .sources) with
    its suites read for `release`; comments as they are."""
    lines = []
    for line in text.splitlines(keepends=True):
        body = line.rstrip("\n")
        end = line[len(body):]
        words = body.split()
        if words and words[0].lower() == "suites:":
            indent = body[:len(body) - len(body.lstrip())]
            body = indent + words[0] + " " + " ".join(suite_for_release(w, release) for w in words[1:])
        elif words and words[0] in ("deb", "deb-src"):
            # deb [options] URI suite component...: the options may hold spaces.
            at = 1
            if words[1].startswith("["):
                while not words[at].endswith("]"):
                    at += 1
                at += 1
            if at + 1 < len(words):
                words[at + 1] = suite_for_release(words[at + 1], release)
                body = " ".join(words)
        lines.append(body + end)
    return "".join(lines)


def apt_sources(release=None):
    """[(path, text)] of this machine's apt sources, in the order apt reads
    them, with their suites read for `release` (by default the tests')."""
    release = release or RELEASE
    paths = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")
                                               + glob.glob("/etc/apt/sources.list.d/*.sources"))
    sources = []
    for path in paths:
        if os.path.isfile(path):
            with open(path) as f:
                text = f.read()
            if text.strip():
                sources.append((path, sources_for_release(text, release)))
    return sources


def package_options():
    """--include options for PACKAGES: the plain names in one, each group
    of names in an apt pattern of its own that selects those of them the
    release has as packages."""
    plain = [p for p in PACKAGES if isinstance(p, str)]
    groups = [p for p in PACKAGES if not isinstance(p, str)]
    patterns = ["?and(?not(?virtual),?or(" + ",".join(f"?exact-name({name})" for name in group) + "))"
                for group in groups]
    return ["--include=" + ",".join(sorted(plain)), *("--include=" + p for p in patterns)]


def options(kind):
    return ["--variant=essential", *package_options(), *KINDS[kind]]


def mmdebstrap_version():
    r = subprocess.run(["mmdebstrap", "--version"], capture_output=True, text=True)
    return (r.stdout + r.stderr).strip()


def key(kind):
    made_of = {"suite": RELEASE, "options": options(kind), "mmdebstrap": mmdebstrap_version(),
               "sources": apt_sources()}
    return hashlib.sha256(json.dumps(made_of, sort_keys=True).encode()).hexdigest()[:16]


def path(kind):
    """Where the root of `kind` is, or is to be, cached."""
    return os.path.join(CACHE_DIR, f"{RELEASE}-{kind}-{key(kind)}")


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
    if RELEASE not in RELEASES:
        return (f"the boot tests know no Debian release {RELEASE!r} (USAGE_STATISTICS_BOOT_RELEASE, "
                f"or this machine's VERSION_CODENAME): they know {', '.join(RELEASES)}")
    # Needed only for a split-/usr root.
    if "split-usr" in KINDS and not os.path.isdir(NO_MERGED_USR_HOOK):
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
            # The sources as read for the release, in files of their own
            # kind (.list or .sources) for mmdebstrap to read.
            sources_dir = tempfile.mkdtemp(prefix="boot-root-sources.")
            sources = []
            for n, (source, text) in enumerate(apt_sources()):
                sources.append(os.path.join(sources_dir, f"{n}-{os.path.basename(source)}"))
                with open(sources[-1], "w") as f:
                    f.write(text)
            argv = ["mmdebstrap", "--mode=root", *options(kind), RELEASE, building, *sources]
            try:
                r = subprocess.run(foreign_argv(argv) if kind in FOREIGN else argv,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True)
            finally:
                shutil.rmtree(sources_dir, ignore_errors=True)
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
    print(f"roots of {release_name()}" + ("" if RELEASE == HOST_RELEASE else
                                          f", from the sources of this machine's {HOST_RELEASE}"))
    kinds = list(KINDS)
    skipped = split_usr_unsupported()
    if skipped:
        print(f"not building split-usr: {skipped}")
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
    if sys.argv[1:] == ["--release"]:
        print(RELEASE)
        sys.exit(0)
    sys.exit(main())
