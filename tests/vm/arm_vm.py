"""The device booted whole: the armhf packages on an emulated 32-bit Arm
machine (qemu-system-arm, `virt`, Cortex-A15, TCG: there is no KVM for Arm
here), Debian's own Arm kernel and systemd, the root and the persistent
partition each a virtio disk of its own.

What is cached, per release, under a digest of what made it (the release,
the package list, the hooks below, mmdebstrap's version, the apt sources'
text), in USAGE_STATISTICS_BOOT_CACHE beside roots.py's roots: an armhf root
made by mmdebstrap under qemu-user (roots.py's namespace with a binfmt_misc
of its own) with Debian's `armmp-lpae` kernel, and that root's kernel and
initrd beside it. The initrd is made with the few modules a virtio guest
needs (MODULES=list): Debian 13's MODULES=most lacks virtio_blk, and
mkinitramfs under qemu-user takes minutes with it.

Per run, only what is the device's own: the packages installed into an
overlay over the cached root by the root's own dpkg (under qemu-user, as an
image builder installs them into a root that does not run), that overlay
written into a fresh ext4 image (mkfs.ext4 -d), and a fresh 64 MB ext4
image for the persistent partition, which the root's fstab mounts by its
label (virtio-mmio disks are numbered in the reverse of their order on the
command line; labels do not care).

The host drives the guest through an agent of the rig's own: a unit in the
cached root reads commands from a virtio-serial port and answers each with
its status and output; the serial console goes to a file, whose last lines
a boot that fails is reported with. A power cut is SIGKILL to qemu.

qemu never outlives its driver: it is started with PR_SET_PDEATHSIG, killed
at exit, and its pid file (in the run's directory, which is fixed per
scenario) lets the next run find and end a guest that an interrupted one
left running before it touches the disks.

Run as a program (ctest's fixture vm.images), it builds the cached root of
the release if it is missing. Environment: USAGE_STATISTICS_BOOT_RELEASE
(the guest's Debian release, by default the host's), USAGE_STATISTICS_BOOT_CACHE,
USAGE_STATISTICS_VM_DIR (where the runs' disks go; default below).
"""

import base64
import ctypes
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot"))
import roots  # noqa: E402
import testkit  # noqa: E402

QEMU = "qemu-system-arm"
ARCH = "armhf"
# A run's disks: a 2 GiB sparse root and the partition, on disk, not in the
# shared memory of the machine.
RUN_BASE = os.environ.get("USAGE_STATISTICS_VM_DIR") or "/var/tmp/usage-statistics-vm"
ROOT_LABEL = "us-vm-root"
PARTITION_LABEL = "us-persistent"
ROOT_SIZE = "2G"
PARTITION_SIZE = "64M"
# The machine the field's devices are closest to that qemu emulates well;
# 2 vCPUs: 4 were more than twice as slow on the same host cores.
MACHINE = ["-M", "virt", "-cpu", "cortex-a15", "-smp", "2", "-m", "1024", "-accel", "tcg,thread=multi"]
# panic=1: a kernel that panics, and an initrd that cannot find the root,
# reboot at once, which ends qemu (-no-reboot) rather than wait at a shell.
CMDLINE = f"root=LABEL={ROOT_LABEL} rootwait rw console=ttyAMA0 panic=1"
# The virtio-serial port the agent listens on, as udev names it in the guest.
AGENT_PORT = "usage-statistics-agent"

# Seconds: from qemu's start to the agent's "ready" (a first boot does
# ldconfig's and the journal's extra work), to start-up's end, to qemu's end
# after an orderly shutdown, for one command inside.
BOOT_TIMEOUT = 240
STARTUP_TIMEOUT = 240
SHUTDOWN_TIMEOUT = 180
COMMAND_TIMEOUT = 300

ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "SYSTEMD_PAGER": "", "SYSTEMD_COLORS": "0"}

# What the guest needs beside the essential packages: PID 1, the bus and
# polkit (and so the libraries the package links), udev for the disks'
# labels and the agent's port, the kernel and its initrd's tools, setpriv;
# and systemd-timesyncd, a small Debian service whose CPU time at boot the
# benchmark sets beside ours. No library is named, so that the list holds on
# a release whose libraries have other names (Debian 13's t64 ones).
PACKAGES = sorted(["systemd", "systemd-sysv", "udev", "dbus", "polkitd", "util-linux", "kmod",
                   "initramfs-tools", "linux-image-armmp-lpae", "systemd-timesyncd"])

# The modules the guest's initrd needs to find its root, and nothing else.
INITRD_MODULES = ["virtio_mmio", "virtio_blk", "ext4"]

AGENT = "/usr/local/sbin/usage-statistics-vm-agent"
AGENT_UNIT = "usage-statistics-vm-agent.service"
# One command a line, "ID BASE64-OF-A-SH-SCRIPT"; one answer a line,
# "ID STATUS BASE64-OF-STDOUT BASE64-OF-STDERR". bash, base64 and timeout
# are essential packages' own.
AGENT_SCRIPT = r"""#!/bin/bash
# udev names the port once its module is loaded.
port=/dev/virtio-ports/""" + AGENT_PORT + r"""
for i in $(seq 600); do [ -e $port ] && break; sleep 0.1; done
exec 3<>$port
echo "ready $(cat /proc/sys/kernel/random/boot_id)" >&3
while read -r id script <&3; do
  printf %s "$script" | base64 -d >/run/vm-agent.sh
  timeout """ + str(COMMAND_TIMEOUT - 10) + r""" sh /run/vm-agent.sh </dev/null >/run/vm-agent.out 2>/run/vm-agent.err
  status=$?
  echo "$id $status $(base64 -w0 /run/vm-agent.out) $(base64 -w0 /run/vm-agent.err)" >&3
done
"""
AGENT_UNIT_TEXT = f"""[Unit]
Description=The test rig's agent

[Service]
ExecStart={AGENT}

[Install]
WantedBy=multi-user.target
"""

# Made before the kernel's package is unpacked: mkinitramfs reads them when
# the kernel's postinst makes the initrd.
ESSENTIAL_HOOK = ("mkdir -p \"$1/etc/initramfs-tools/conf.d\" \"$1/usr/share/initramfs-tools/modules.d\" && "
                  "echo MODULES=list > \"$1/etc/initramfs-tools/conf.d/usage-statistics-vm\" && "
                  f"printf '%s\\n' {' '.join(INITRD_MODULES)} "
                  "> \"$1/usr/share/initramfs-tools/modules.d/usage-statistics-vm\"")


# The guest's release is the boot tests' own choice (this machine's by default).
RELEASE = roots.RELEASE


def sources():
    """[(name, text)] of the apt sources for RELEASE: the machine's own, the
    host's release's suites renamed where the guest's differs."""
    return [(os.path.basename(path), text) for path, text in roots.apt_sources(RELEASE)]


def options():
    return ["--variant=essential", "--include=" + ",".join(PACKAGES), "--essential-hook=" + ESSENTIAL_HOOK]


def key():
    made_of = {"release": RELEASE, "arch": ARCH, "options": options(), "agent": [AGENT_SCRIPT, AGENT_UNIT_TEXT],
               "mmdebstrap": roots.mmdebstrap_version(), "sources": sources()}
    return hashlib.sha256(json.dumps(made_of, sort_keys=True).encode()).hexdigest()[:16]


def cached():
    """Where the release's image (root/, vmlinuz, initrd.img) is, or is to be, cached."""
    return os.path.join(roots.CACHE_DIR, f"vm-{ARCH}-{RELEASE}-{key()}")


def unsupported():
    """Why this machine cannot boot the Arm guest, or None."""
    if os.geteuid() != 0:
        return "the Arm guest's tests need root"
    if not shutil.which(QEMU):
        return f"{QEMU} is not installed (scripts/install-deps installs it)"
    for tool in ("mmdebstrap", "mkfs.ext4", "dpkg", "unshare"):
        if not shutil.which(tool):
            return f"{tool} is not installed (scripts/install-deps installs it)"
    r = subprocess.run(["dpkg", "--print-foreign-architectures"], capture_output=True, text=True)
    if ARCH not in r.stdout.split():
        return f"dpkg has no {ARCH} foreign architecture (dpkg --add-architecture {ARCH})"
    if not roots.apt_sources():
        return "this machine has no apt sources"
    return roots.foreign_unsupported()


def build():
    """The cached image of RELEASE, built first if it is missing; (path, seconds spent)."""
    final = cached()
    os.makedirs(roots.CACHE_DIR, exist_ok=True)
    with open(final + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isdir(final):
            return final, 0.0
        for stale in glob.glob(os.path.join(roots.CACHE_DIR, f".{os.path.basename(final)}.*")):
            shutil.rmtree(stale, ignore_errors=True)
        started = time.monotonic()
        building = tempfile.mkdtemp(dir=roots.CACHE_DIR, prefix=f".{os.path.basename(final)}.")
        try:
            os.chmod(building, 0o755)
            root = building + "/root"
            os.mkdir(root, 0o755)
            lists = []
            for name, text in sources():
                lists.append(os.path.join(building, name))
                with open(lists[-1], "w") as f:
                    f.write(text)
            argv = ["mmdebstrap", "--mode=root", f"--arch={ARCH}", *options(), RELEASE, root, *lists]
            r = subprocess.run(roots.foreign_argv(argv), stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=3600)
            if r.returncode != 0:
                raise RuntimeError(f"mmdebstrap failed to build the {RELEASE} {ARCH} guest's root "
                                   f"({r.returncode}):\n{r.stdout[-4000:]}{r.stderr[-8000:]}")
            finish_root(root)
            for name in ("vmlinuz", "initrd.img"):
                shutil.copy(boot_file(root, name), os.path.join(building, name))
            for path in lists:
                os.unlink(path)
            os.rename(building, final)
        except BaseException:
            shutil.rmtree(building, ignore_errors=True)
            raise
        return final, time.monotonic() - started


def boot_file(root, name):
    """The root's kernel or initrd (Debian's links at / or /boot name them)."""
    for link in (f"{root}/{name}", f"{root}/boot/{name}"):
        if os.path.lexists(link):
            target = os.readlink(link) if os.path.islink(link) else link
            return os.path.join(os.path.dirname(link), target) if not target.startswith("/") else root + target
    found = sorted(glob.glob(f"{root}/boot/{name}-*"))
    if not found:
        raise RuntimeError(f"the {RELEASE} guest's root has no {name}: the kernel's package did not install one")
    return found[-1]


def finish_root(root):
    """What the cached root holds beside the packages: the agent and its
    unit, enabled; the initrd checked for the modules the boot needs; and the
    work that a first boot would otherwise do done (the journal's catalogue,
    the stamps of ConditionNeedsUpdate=), as an image builder does."""
    os.makedirs(os.path.dirname(root + AGENT), exist_ok=True)
    with open(root + AGENT, "w") as f:
        f.write(AGENT_SCRIPT)
    os.chmod(root + AGENT, 0o755)
    with open(f"{root}/etc/systemd/system/{AGENT_UNIT}", "w") as f:
        f.write(AGENT_UNIT_TEXT)
    wants = root + "/etc/systemd/system/multi-user.target.wants"
    os.makedirs(wants, exist_ok=True)
    os.symlink(f"/etc/systemd/system/{AGENT_UNIT}", f"{wants}/{AGENT_UNIT}")
    initrd = boot_file(root, "initrd.img")
    listing = foreign(root, "lsinitramfs", initrd[len(root):])
    builtin = "".join(open(path).read() for path in glob.glob(root + "/lib/modules/*/modules.builtin"))
    for module in INITRD_MODULES:
        pattern = rf"/{module}\.ko(\.[a-z]+)?$"
        if not re.search(pattern, listing.stdout, re.M) and not re.search(pattern, builtin, re.M):
            raise RuntimeError(f"the {RELEASE} guest's initrd has no {module}: the root could not be found at "
                               f"boot:\n{listing.stdout[-2000:]}{listing.stderr}")
    foreign(root, "journalctl", "--update-catalog")
    for stamp in ("/etc/.updated", "/var/.updated"):
        with open(root + stamp, "w") as f:
            f.write(f"TIMESTAMP_NSEC={os.stat(root + '/usr').st_mtime_ns}\n")
        os.utime(root + stamp, ns=(os.stat(root + "/usr").st_atime_ns, os.stat(root + "/usr").st_mtime_ns))
    with open(root + "/etc/hostname", "w") as f:
        f.write("device\n")


def foreign(root, *argv, check=True):
    """ARGV chrooted into the armhf root, under qemu-user."""
    r = subprocess.run(roots.foreign_argv(["chroot", root, *argv]), capture_output=True, text=True, env=ENV,
                       stdin=subprocess.DEVNULL, timeout=900)
    if check and r.returncode != 0:
        raise RuntimeError(f"{argv} in the {RELEASE} guest's root failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r


# ----- A run's device -----

def end_stale_guest(directory):
    """Ends the qemu that an earlier, interrupted run in `directory` left
    running (its pid file names it; its command line must name the
    directory, so a pid used again by another process is left alone)."""
    try:
        with open(os.path.join(directory, "qemu.pid")) as f:
            pid = int(f.read().strip() or 0)
    except (FileNotFoundError, ValueError):
        return
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if directory.encode() not in f.read():
                return
        os.kill(pid, signal.SIGKILL)
    except (FileNotFoundError, ProcessLookupError):
        return
    testkit.wait_until(lambda: not os.path.exists(f"/proc/{pid}") or _zombie(pid), 30,
                       f"the stale guest {pid} to end")


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def _die_with_parent():
    # The kernel sends SIGKILL to qemu when its driver ends, however it ends.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Guest:
    """One emulated device: a fresh root image with `debs` installed as an
    image builder installs them, and a fresh persistent partition; both live
    across its boots, as a device's storage does. `extra` are files copied
    into the root at /root/packages (for an upgrade by hand inside);
    `files`, {path: text, or "->target" for a link} written into the root."""

    def __init__(self, name, debs, extra=(), cmdline=CMDLINE, files=None):
        self.cmdline = cmdline
        self.files = files or {}
        self.image = cached()
        if not os.path.isdir(self.image):
            raise AssertionError(f"no cached {RELEASE} guest image at {self.image}: the fixture vm.images builds it")
        self.dir = os.path.join(RUN_BASE, name)
        os.makedirs(RUN_BASE, exist_ok=True)
        end_stale_guest(self.dir)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.qemu = None
        self.boots = 0
        self.root_image = self.dir + "/root.img"
        self.partition_image = self.dir + "/persistent.img"
        started = time.monotonic()
        self._make_root(debs, extra)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-L", PARTITION_LABEL, self.partition_image, PARTITION_SIZE],
                       check=True, capture_output=True)
        self.made_in = time.monotonic() - started

    def _make_root(self, debs, extra):
        over = self.dir + "/overlay"
        merged = over + "/root"
        for d in ("upper", "work", "root"):
            os.makedirs(os.path.join(over, d))
        testkit.run("mount", "-t", "overlay", "overlay", "-o",
                    f"lowerdir={self.image}/root,upperdir={over}/upper,workdir={over}/work", merged)
        try:
            inside = []
            os.makedirs(merged + "/root/packages", exist_ok=True)
            for path in [*debs, *extra]:
                shutil.copy(path, merged + "/root/packages")
                inside.append("/root/packages/" + os.path.basename(path))
            for path in ("/proc", "/dev"):
                testkit.run("mount", "--rbind", path, merged + path)
            try:
                # None: a bare guest, with nothing of ours.
                r = foreign(merged, "dpkg", "--install", *inside[:len(debs)], check=False) if debs else None
            finally:
                for path in ("/dev", "/proc"):
                    testkit.run("umount", "-R", merged + path)
            self.install = r
            if r and r.returncode != 0:
                raise AssertionError(f"dpkg --install in the {RELEASE} guest's root failed ({r.returncode}):\n"
                                     f"{r.stdout}{r.stderr}")
            for path, text in self.files.items():
                if text.startswith("->"):
                    os.makedirs(os.path.dirname(merged + path), exist_ok=True)
                    os.symlink(text[2:], merged + path)
                    continue
                with open(merged + path, "w") as f:
                    f.write(text)
            with open(merged + "/etc/machine-id", "w") as f:
                f.write(uuid.uuid4().hex + "\n")
            os.makedirs(merged + "/var/log/journal", exist_ok=True)
            os.makedirs(merged + testkit.PARTITION, exist_ok=True)
            with open(merged + "/etc/fstab", "w") as f:
                f.write(f"LABEL={ROOT_LABEL} / ext4 defaults 0 0\n"
                        f"LABEL={PARTITION_LABEL} {testkit.PARTITION} ext4 defaults 0 0\n")
            testkit.run("mkfs.ext4", "-q", "-F", "-L", ROOT_LABEL, "-d", merged, self.root_image, ROOT_SIZE)
        finally:
            testkit.run("umount", merged)
            shutil.rmtree(over, ignore_errors=True)

    # ----- Booting and shutting down -----

    def boot(self):
        """Starts qemu and waits for the agent, then for the end of start-up:
        the state `systemctl is-system-running --wait` gives. A guest that
        does not come up fails with the console's last lines."""
        self.boots += 1
        self.console_path = f"{self.dir}/console-{self.boots}.log"
        self.agent_path = f"{self.dir}/agent.sock"
        for path in (self.agent_path, self.dir + "/qemu.pid"):
            if os.path.exists(path):
                os.unlink(path)
        argv = [QEMU, *MACHINE, "-nodefaults", "-display", "none", "-no-reboot",
                "-kernel", f"{self.image}/vmlinuz", "-initrd", f"{self.image}/initrd.img", "-append", self.cmdline,
                "-drive", f"if=none,id=persistent,format=raw,file={self.partition_image}",
                "-device", "virtio-blk-device,drive=persistent",
                "-drive", f"if=none,id=root,format=raw,file={self.root_image}",
                "-device", "virtio-blk-device,drive=root",
                "-chardev", f"socket,id=agent,path={self.agent_path},server=on,wait=off",
                "-device", "virtio-serial-device", "-device", f"virtserialport,chardev=agent,name={AGENT_PORT}",
                "-chardev", f"file,id=console,path={self.console_path}", "-serial", "chardev:console",
                "-pidfile", self.dir + "/qemu.pid"]
        self.started = time.monotonic()
        with open(self.dir + "/qemu.err", "w") as errors:
            self.qemu = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                                         preexec_fn=_die_with_parent)
        try:
            self.agent = testkit.wait_until(self._connect, 30, "qemu's agent socket", interval=0.1)
            self.agent.settimeout(BOOT_TIMEOUT)
            self.buffer = b""
            ready = self._line(BOOT_TIMEOUT, "the guest's agent")
            self.boot_id = ready.split()[1].replace("-", "")
            self.ready_after = time.monotonic() - self.started
            r = self.run("systemctl is-system-running --wait", timeout=STARTUP_TIMEOUT)
        except BaseException as e:
            self.stop()
            raise AssertionError(f"boot {self.boots} of the {RELEASE} guest failed: {e}\n"
                                 f"its console's last lines:\n{self.console_tail()}") from e
        self.state = r.stdout.strip()
        self.up_after = time.monotonic() - self.started
        return self.state

    def _connect(self):
        if self.qemu.poll() is not None:
            raise AssertionError(f"qemu ended ({self.qemu.returncode}): {self.qemu_errors()}")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(self.agent_path)
        except (FileNotFoundError, ConnectionRefusedError):
            s.close()
            return None
        return s

    def _line(self, timeout, what):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out after {timeout} s waiting for {what}")
            self.agent.settimeout(min(left, 1.0))
            try:
                chunk = self.agent.recv(1 << 16)
            except socket.timeout:
                if self.qemu.poll() is not None:
                    raise AssertionError(f"qemu ended ({self.qemu.returncode}) while waiting for {what}")
                continue
            if not chunk:
                raise AssertionError(f"the agent's socket closed while waiting for {what}")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def run(self, script, timeout=COMMAND_TIMEOUT):
        """Runs the sh `script` inside the running guest, as root:
        a CompletedProcess."""
        ident = uuid.uuid4().hex[:8]
        self.agent.sendall(f"{ident} {base64.b64encode(script.encode()).decode()}\n".encode())
        while True:
            line = self._line(timeout, f"the guest's answer to {script!r}")
            fields = line.split(" ")
            if fields[0] == ident:
                break
        status, out, err = int(fields[1]), *(base64.b64decode(x).decode(errors="replace") for x in fields[2:4])
        return subprocess.CompletedProcess(script, status, out, err)

    def check(self, script, timeout=COMMAND_TIMEOUT):
        """run(), whose failure is an AssertionError; its standard output."""
        r = self.run(script, timeout)
        if r.returncode != 0:
            raise AssertionError(f"{script!r} in the guest failed ({r.returncode}):\n{r.stdout}{r.stderr}")
        return r.stdout

    def shutdown(self, verb):
        """`systemctl verb` (reboot, poweroff) inside, then qemu's end: how
        the kernel said it ended ("reboot", "poweroff"), from the console."""
        try:
            self.run(f"systemctl {verb}", timeout=60)
        except AssertionError:
            # The guest may end before the agent's answer is out: qemu's end
            # below is what counts.
            pass
        try:
            self.qemu.wait(SHUTDOWN_TIMEOUT)
        except subprocess.TimeoutExpired:
            tail = self.console_tail()
            self.stop()
            raise AssertionError(f"the guest did not end within {SHUTDOWN_TIMEOUT} s of systemctl {verb}; "
                                 f"its console's last lines:\n{tail}")
        self._ended()
        return self.ended_by()

    def power_cut(self):
        """Ends the guest as a power cut ends a device: qemu killed, nothing
        written after what the guest had written to its disks."""
        self.qemu.kill()
        self.qemu.wait(30)
        self._ended()

    def stop(self):
        """Ends a guest that a failed test left running."""
        if self.qemu:
            self.qemu.kill()
            self.qemu.wait(30)
            self._ended()

    def discard(self):
        """Ends the guest and removes its disks (the consoles' logs stay, for
        a failure's story): a run's disks are half a gigabyte."""
        self.stop()
        for path in (self.root_image, self.partition_image):
            if os.path.exists(path):
                os.unlink(path)

    def _ended(self):
        self.qemu = None
        if getattr(self, "agent", None):
            self.agent.close()
        self.agent = None

    def ended_by(self):
        text = self.console()
        if "reboot: Restarting system" in text:
            return "reboot"
        if "reboot: Power down" in text:
            return "poweroff"
        return None

    def console(self):
        try:
            with open(self.console_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def console_tail(self, lines=40):
        return "\n".join(self.console().splitlines()[-lines:])

    def qemu_errors(self):
        with open(self.dir + "/qemu.err", errors="replace") as f:
            return f.read().strip()

    # ----- Inside -----

    def read(self, path):
        """A file inside, or None when it cannot be read."""
        r = self.run(f"cat '{path}'")
        return r.stdout if r.returncode == 0 else None

    def show(self, unit, *properties):
        out = self.check(f"systemctl show -p {','.join(properties)} '{unit}'")
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def journal(self, *args):
        """Entries of the guest's journal (journalctl's JSON), over all its boots."""
        quoted = " ".join("'" + a.replace("'", "'\\''") + "'" for a in args)
        out = self.check(f"journalctl -o json --no-pager {quoted}")
        return [json.loads(line) for line in out.splitlines() if line.strip()]


def main():
    testkit.skip_script(unsupported())
    root, seconds = build()
    print(f"{RELEASE} {ARCH} guest: {root} " + (f"(built in {seconds:.0f} s)" if seconds else "(cached)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
