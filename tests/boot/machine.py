"""A throwaway device booted with systemd-nspawn: an overlay over a cached root
(roots.py) with this build's packages installed as an image builder installs
them (dpkg --root, into a root that is not running: the packages enable
their units themselves), systemd as its PID 1, and its persistent partition
a mount of its own, which systemd mounts at boot from /etc/fstab and
unmounts at shutdown (or, for a scenario of a device without it, no mount
or one that fails).

Each boot test runs as PID 1 of a private PID and mount namespace (ctest
starts it through `unshare`, see CMakeLists.txt): the overlays, the scratch
tmpfs and every container end with it, and the cached root stays as it was
built. The container's clocks start near 0, as a device's do at power-on:
each boot gets a time namespace of its own whose offsets take the host's
uptime away.

Environment: USAGE_STATISTICS_PACKAGES (where the fixture packages.build left
the packages, see tests/dist/packages.py), or USAGE_STATISTICS_BOOT_DEBS
(packages made elsewhere: the program's and the stand-ins' .deb,
colon-separated); and the build's paths, which testkit reads.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

import roots
import testkit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dist"))
import packages  # noqa: E402

# Where the package puts the program (debhelper builds for /usr) and the
# units: a Debian 12 build in /lib, a Debian 13 one in /usr/lib, each where
# its release's systemd.pc says (on a merged-/usr root the two are one).
INSTALLED_BIN = "/usr/bin/usage-statistics"
UNIT_DIRS = ["/usr/lib/systemd/system", "/lib/systemd/system"]

# Our units, by what they do: the bus service (bus activation starts it, it
# needs no enabling); the units that count, which the package enables; and
# the one the timer starts.
BUS_SERVICE = "usage-statistics.service"
BOOT_UNIT = "usage-statistics-boot.service"
REBOOT_UNIT = "usage-statistics-reboot.service"
SHUTDOWN_UNIT = "usage-statistics-shutdown.service"
TIMER = "usage-statistics-usage.timer"
TICK = "usage-statistics-usage.service"
ENABLED_UNITS = [BOOT_UNIT, REBOOT_UNIT, SHUTDOWN_UNIT, TIMER]
# The timer that writes the statistics for node_exporter (enabled too), and
# the unit that it starts, which does nothing where node_exporter is not
# installed.
COLLECTOR_TIMER = "usage-statistics-prometheus.timer"
COLLECTOR = "usage-statistics-prometheus.service"
# The links that enable them, in /etc/systemd/system.
ENABLEMENT_LINKS = sorted(["multi-user.target.wants/" + BOOT_UNIT, "multi-user.target.wants/" + REBOOT_UNIT,
                           "multi-user.target.wants/" + SHUTDOWN_UNIT, "timers.target.wants/" + TIMER,
                           "timers.target.wants/" + COLLECTOR_TIMER])
OUR_UNITS = ENABLED_UNITS + [BUS_SERVICE, TICK]
# Those that run the program, and so need the partition.
OUR_SERVICES = [unit for unit in OUR_UNITS if unit.endswith(".service")]

# A directory of the root that stands for the partition's block device: the
# fstab entry bind-mounts it at the mount point.
PARTITION_BACKING = "/var/lib/persistent-partition"
# The root's fstab entry for the partition: the partition mounted, as on a
# device; and a partition that fails to mount (in a container systemd's fstab
# generator ignores block devices, so a tmpfs with an option it refuses plays
# the failing one), which the boot goes on without.
PARTITION_MOUNTED = f"{PARTITION_BACKING} {testkit.PARTITION} none bind 0 0"
PARTITION_FAILING = f"tmpfs {testkit.PARTITION} tmpfs nofail,bad-option 0 0"
# What the service manager logs where the partition's mount point has
# something in it before the mount: what was there is hidden by the mount.
MOUNTED_OVER = "to mount over is not empty"

# nspawn's exit status when the container asked for a reboot, and when its
# PID 1 was killed.
REBOOTED = 133
KILLED = 1

# Private tmpfs for the containers' overlays and logs.
SCRATCH = "/dev/shm"
# Where a test puts packages that it installs into a running root.
COPIES = "/root/packages"

ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C", "SYSTEMD_PAGER": "", "SYSTEMD_COLORS": "0"}


def run(*argv, **options):
    """testkit.run() in the environment of the machines' tools."""
    return testkit.run(*argv, env=ENV, **options)


def enter():
    """Called once per test process, before any container is made. Skips the
    whole test (ctest's SKIP_RETURN_CODE) on a machine that cannot boot one."""
    testkit.skip_script(roots.unsupported())
    if os.getpid() != 1:
        raise SystemExit("boot tests must run as PID 1 of a private namespace (run them through ctest)")
    run("mount", "--make-rprivate", "/")
    # This namespace's processes, and nspawn's runtime files kept to it.
    run("mount", "-t", "proc", "proc", "/proc")
    for path in ("/run", SCRATCH):
        run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", path)


def systemd_version(kind="merged-usr"):
    """The major version of the systemd that the cached root of `kind` has
    (252 in Debian 12, 257 in Debian 13): a few of its lines are worded by
    version."""
    r = run("dpkg-query", "--admindir=" + roots.path(kind) + "/var/lib/dpkg", "-W", "-f=${Version}", "systemd")
    return int(re.match(r"\d+", r).group())


def built_for_another_release(build, arch=packages.NATIVE):
    """Why the fixture's `build` (packages.py) is not one of the roots'
    release, or None: the release it was built on, as its .buildinfo's
    base-files gives it (base-files 12.x is Debian 12's). A package built
    on Debian 12 may depend on libraries that Debian 13 renamed (armhf's
    64-bit time_t), and one of Debian 13 is what a Debian 13 device gets."""
    found = glob.glob(os.path.join(packages.OUT, build, f"{packages.NAME}_*_{arch}.buildinfo"))
    if not found:
        return None
    with open(found[0]) as f:
        built_on = re.search(r"\bbase-files \(= (\d+)\.", f.read())
    wanted = roots.RELEASES[roots.RELEASE]["version"]
    if built_on and int(built_on.group(1)) != wanted:
        return (f"the {build} packages were built on Debian {built_on.group(1)}, not for the roots' "
                f"{roots.release_name()}: their build of that release is needed")
    return None


def debs(build="native", arch=packages.NATIVE):
    """The .debs to install, the program's first: the given ones, or those of
    the fixture's `build` (packages.py)."""
    given = os.environ.get("USAGE_STATISTICS_BOOT_DEBS")
    if given and build == "native":
        found = given.split(":")
    else:
        built = packages.debs(build, arch)
        if packages.NAME not in built:
            raise AssertionError(f"no {build} packages in {packages.OUT}: the fixture packages.build makes them")
        found = [built[packages.NAME], built[packages.STAND_INS]]
    return found


def _cgroup_hierarchies():
    """[(mount point, this process's cgroup in it)] of the hierarchies in which
    a service manager keeps track of processes: cgroup2 alone, or on a hybrid
    host both the unified one and the name=systemd one."""
    with open("/proc/self/cgroup") as f:
        ours = dict(line.rstrip("\n").split(":", 2)[1:] for line in f)
    if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
        return [("/sys/fs/cgroup", ours[""])]
    found = []
    if os.path.exists("/sys/fs/cgroup/unified/cgroup.controllers") and "" in ours:
        found.append(("/sys/fs/cgroup/unified", ours[""]))
    if os.path.isdir("/sys/fs/cgroup/systemd") and "name=systemd" in ours:
        found.append(("/sys/fs/cgroup/systemd", ours["name=systemd"]))
    return found


def _join_cgroups(paths):
    for path in paths:
        with open(path + "/cgroup.procs", "w") as f:
            f.write(str(os.getpid()))


def _remove_cgroup(path):
    for parent, dirs, _ in os.walk(path, topdown=False):
        for d in dirs:
            try:
                os.rmdir(os.path.join(parent, d))
            except OSError:
                pass
    try:
        os.rmdir(path)
    except OSError:
        pass


# A probe that runs in place of a unit's command, under the unit's own
# sandbox (Machine.probe()). Its argument 1 is the run directory, 2 the name
# of the file it makes in every directory it may write; one line for each
# thing it could do. `true` is a regular built-in: a redirection that fails
# fails the command, and does not end the shell.
PROBE = "/usr/local/libexec/sandbox-probe"
PROBE_SCRIPT = r"""#!/bin/sh
run_dir=$1 marker=$2
[ -d "$run_dir" ] && echo "run-dir-at-start"
echo "net $(readlink /proc/self/ns/net)"
find / \( -path /proc -o -path /sys \) -prune -o -type d -print 2>/dev/null |
while IFS= read -r d; do
  if true 2>/dev/null >"$d/$marker"; then echo "writable $d"; fi
done
# Every address family the kernel may know, with a datagram socket; what the
# sandbox refuses fails with EAFNOSUPPORT.
perl -e 'for my $f (0..45) { if (socket(my $s, $f, 2, 0)) { print "socket $f\n" }
                             elsif (!$!{EAFNOSUPPORT}) { print "socket $f $!\n" } }'
"""
# Where each probe's output goes.
PROBE_OUTPUT = "/run/sandbox-probe"
AF_UNIX = 1
# File systems whose contents go with the boot.
VOLATILE = {"tmpfs", "ramfs", "hugetlbfs", "mqueue", "devpts"}


def under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


class Machine:
    """One device: its root (an overlay over a cached root of `kind`) lives
    across boots, as a device's storage does; `boot()` starts it.
    `partition` is the root's fstab entry for the persistent partition (None:
    none, the partition is never mounted); set_partition() changes it for the
    next boot."""

    def __init__(self, name, kind, debs=None, partition=PARTITION_MOUNTED):
        self.name = name
        self.dir = os.path.join(SCRATCH, name)
        self.root = self.dir + "/root"
        for d in ("upper", "work", "root"):
            os.makedirs(os.path.join(self.dir, d))
        lower = roots.path(kind)
        if not os.path.isdir(lower):
            raise AssertionError(f"no cached {kind} root at {lower}: the fixture boot.roots builds it")
        run("mount", "-t", "overlay", "overlay", "-o",
            f"lowerdir={lower},upperdir={self.dir}/upper,workdir={self.dir}/work", self.root)
        if debs:
            self.install_image(debs)
        # A machine ID of its own: a root without one would be booted as a
        # first boot, which applies the presets to every unit (and would
        # enable the units whether the package did or not).
        with open(self.root + "/etc/machine-id", "w") as f:
            f.write(uuid.uuid4().hex + "\n")
        # The journal persists across the boots, and is read from outside.
        os.makedirs(self.root + "/var/log/journal", exist_ok=True)
        os.makedirs(self.root + PARTITION_BACKING, mode=0o755)
        # On a merged-/usr root this makes /usr/lib/persistent, through the root's own link.
        os.makedirs(self.root + testkit.PARTITION, exist_ok=True)
        with open(self.root + "/etc/fstab") as f:
            self.fstab = f.read()
        self.set_partition(partition)
        self.nspawn = self.pid1 = None
        self.boots = 0
        self.mount_point_at_first_boot = None

    def set_partition(self, entry):
        """The root's fstab entry for the partition from the next boot on (None: none)."""
        with open(self.root + "/etc/fstab", "w") as f:
            f.write(self.fstab + (entry + "\n" if entry else ""))

    def install_image(self, debs):
        """Installs packages as an image builder does, into the root while it
        is not running: dpkg runs their maintainer scripts chrooted there."""
        run("dpkg", "--root=" + self.root, "--install", *debs)

    def enablement_links(self):
        """The links in the root's /etc/systemd/system/*.wants/ to our units."""
        found = []
        base = self.root + "/etc/systemd/system"
        for wants in sorted(os.listdir(base)) if os.path.isdir(base) else []:
            if wants.endswith(".wants"):
                found += [f"{wants}/{unit}" for unit in sorted(os.listdir(os.path.join(base, wants)))
                          if unit.startswith("usage-statistics")]
        return found

    def unit_file(self, unit):
        """Where our installed `unit`'s file is, seen from outside."""
        for directory in UNIT_DIRS:
            if os.path.isfile(self.root + directory + "/" + unit):
                return self.root + directory + "/" + unit
        raise AssertionError(f"{unit} is installed in none of {', '.join(UNIT_DIRS)}")

    def copy_unit(self, unit, name, drop_in):
        """A copy of our installed `unit` under `name`, in /etc/systemd/system,
        with `drop_in` (a unit file's text) over it: the unit's settings, with
        another command or a setting changed. Made while the root does not
        run, or known after a daemon-reload."""
        directory = self.root + "/etc/systemd/system"
        shutil.copy(self.unit_file(unit), os.path.join(directory, name))
        os.makedirs(os.path.join(directory, name + ".d"))
        with open(os.path.join(directory, name + ".d", "copy.conf"), "w") as f:
            f.write(drop_in)

    def copy_in(self, paths):
        """Copies packages into the root (running or not), to COPIES; their
        paths inside."""
        os.makedirs(self.root + COPIES, exist_ok=True)
        inside = []
        for path in paths:
            shutil.copy(path, self.root + COPIES)
            inside.append(os.path.join(COPIES, os.path.basename(path)))
        return inside

    def copy_unit_with_probe(self, unit, settings=""):
        """A copy of our installed `unit` (see copy_unit()) that runs the
        probe in place of its command, with `settings` of its [Service]
        section changed too: the copy's name."""
        os.makedirs(os.path.dirname(self.root + PROBE), exist_ok=True)
        with open(self.root + PROBE, "w") as f:
            f.write(PROBE_SCRIPT)
        os.chmod(self.root + PROBE, 0o755)
        copy = "sandbox-probe-" + unit
        # The service manager opens the output file, outside the sandbox.
        self.copy_unit(unit, copy, f"[Service]\n{settings}ExecStart=\nExecStart={PROBE} {testkit.RUN_DIR} .{copy}\n"
                                   f"StandardOutput=truncate:{PROBE_OUTPUT}/{copy}\n")
        return copy

    # ----- The partition, seen from outside -----

    def counter_path(self, path):
        """Where the file at `path` on the device's partition (testkit.BOOT_COUNT,
        say) is seen from outside."""
        return self.root + PARTITION_BACKING + path[len(testkit.PARTITION):]

    def counter(self, path):
        """The counter file's text, or None when it does not exist."""
        try:
            with open(self.counter_path(path)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def counts(self):
        """The boot and reboot counters' texts, as counter() gives them."""
        return self.counter(testkit.BOOT_COUNT), self.counter(testkit.REBOOT_COUNT)

    def put_counter(self, path, text, mode):
        outside = self.counter_path(path)
        os.makedirs(os.path.dirname(outside), exist_ok=True)
        with open(outside, "w") as f:
            f.write(text)
        os.chmod(outside, mode)

    def counter_mode(self, path):
        try:
            return os.stat(self.counter_path(path)).st_mode & 0o7777
        except FileNotFoundError:
            return None

    def state_files(self):
        """The paths of the files in the state directory, as the device has them."""
        outside = self.counter_path(testkit.STATE_DIR)
        return sorted(testkit.STATE_DIR + "/" + name for name in os.listdir(outside)) if os.path.isdir(outside) else []

    def under_mount_point(self):
        """What the root's filesystem holds at the partition's mount point,
        beneath whatever the running device has mounted there."""
        return sorted(os.listdir(self.root + testkit.PARTITION))

    # ----- Booting and shutting down -----

    def boot(self):
        """Starts the container and waits until its start-up is done; the
        state systemctl is-system-running gives."""
        self.boots += 1
        if self.boots == 1:
            self.mount_point_at_first_boot = self.under_mount_point()
        # A cgroup of its own: nspawn puts the container in "payload" below
        # the cgroup it starts in, and two containers must not share one.
        name = "usage-statistics-boot-" + uuid.uuid4().hex[:12]
        self.cgroups = [f"{mount}{own.rstrip('/')}/{name}" for mount, own in _cgroup_hierarchies()]
        for path in self.cgroups:
            os.mkdir(path)
        self.log_path = f"{self.dir}/nspawn-{self.boots}.log"
        # The clocks of this boot: CLOCK_BOOTTIME (the uptime) and
        # CLOCK_MONOTONIC start near 0.
        offsets = [str(-int(time.clock_gettime(clock))) for clock in (time.CLOCK_BOOTTIME, time.CLOCK_MONOTONIC)]
        self.pid1 = None
        with open(self.log_path, "wb") as log:
            self.nspawn = subprocess.Popen(
                ["unshare", "--time", "--boottime", offsets[0], "--monotonic", offsets[1],
                 "systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--private-network",
                 "--console=passive", "--machine=" + self.name, "--directory=" + self.root, "--boot"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=ENV,
                preexec_fn=lambda: _join_cgroups(self.cgroups))
        self.pid1 = testkit.wait_until(self._container_init, 30, "the container's systemd")
        try:
            state = testkit.wait_until(self._started_up, 60, "the container's start-up")
        except (AssertionError, subprocess.TimeoutExpired) as e:
            raise AssertionError(f"{e}; its console:\n{self.nspawn_log()}") from e
        # nspawn gives each boot an ID of its own, as the journal files them.
        self.boot_id = self.read("/proc/sys/kernel/random/boot_id").strip().replace("-", "")
        return state

    def _container_init(self):
        if self.nspawn.poll() is not None:
            raise AssertionError(f"systemd-nspawn ended ({self.nspawn.returncode}):\n" + self.nspawn_log())
        try:
            with open(f"/proc/{self.nspawn.pid}/task/{self.nspawn.pid}/children") as f:
                children = f.read().split()
            for child in children:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "systemd":
                        return int(child)
        except (FileNotFoundError, ProcessLookupError):
            # A child that ended between the listing and the read (nspawn's
            # own helpers come and go): the next round looks again.
            pass
        return None

    def _started_up(self):
        r = self.run("systemctl", "is-system-running", "--wait")
        state = r.stdout.strip()
        return state if state in ("running", "degraded", "maintenance") else None

    def shutdown(self, verb):
        """`systemctl verb` inside (reboot, poweroff, halt); nspawn's exit status."""
        # systemctl only queues the job; the container may end before it returns.
        self.run("systemctl", verb)
        try:
            status = self.nspawn.wait(120)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError(f"the container did not end after systemctl {verb}:\n" + self.nspawn_log())
        self._ended()
        return status

    def power_cut(self):
        """Ends the running container as a power cut ends a device: SIGKILL to
        its PID 1 ends every process inside, and no unit is stopped.
        nspawn's exit status."""
        os.kill(self.pid1, signal.SIGKILL)
        status = self.nspawn.wait(60)
        self._ended()
        return status

    def forced(self, verb):
        """`systemctl --force --force verb` inside: the kernel is asked at once,
        and no unit is stopped. nspawn's exit status."""
        # The command ends with the container.
        self.run("systemctl", "--force", "--force", verb)
        try:
            status = self.nspawn.wait(60)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError(f"the container did not end after systemctl --force --force {verb}")
        self._ended()
        return status

    def stop(self):
        """Ends a container that a failed test left running."""
        if self.nspawn:
            # SIGKILL to the container's PID 1 ends every process inside.
            if self.pid1:
                os.kill(self.pid1, signal.SIGKILL)
            self.nspawn.kill()
            self.nspawn.wait()
            self._ended()

    def _ended(self):
        self.nspawn = self.pid1 = None
        for path in self.cgroups:
            _remove_cgroup(path)

    def nspawn_log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    # ----- Inside -----

    def run(self, *argv, uid=0):
        """Runs a command inside the running container, as `uid`."""
        return subprocess.run(["nsenter", f"--target={self.pid1}", "--all", "--", *testkit.as_user(uid), *argv],
                              capture_output=True, text=True, env=ENV, stdin=subprocess.DEVNULL, timeout=60)

    def uptime(self):
        """The container's uptime in seconds, as /proc/uptime gives it inside."""
        return float(self.run("cat", "/proc/uptime").stdout.split()[0])

    def read(self, path):
        """A file inside, or None when it cannot be read."""
        r = self.run("cat", path)
        return r.stdout if r.returncode == 0 else None

    def show(self, unit, *properties):
        """{property: value} of a unit, as systemctl show gives them."""
        out = self.run("systemctl", "show", "-p", ",".join(properties), unit).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def failed_units(self):
        """Our units that the service manager has as failed, now."""
        out = self.run("systemctl", "list-units", "--all", "--state=failed", "--plain", "--no-legend",
                       "usage-statistics*").stdout
        return [line.split()[0] for line in out.splitlines() if line.strip()]

    def get_properties(self, *names, uid=testkit.NOBODY, timeout=None):
        """The service's properties through busctl, which bus activation answers:
        {name: value}, or the error busctl printed. `timeout`: seconds that
        busctl waits for each answer (by default its own 25)."""
        wait = [f"--timeout={timeout}"] if timeout else []
        r = self.run("busctl", *wait, "get-property", testkit.SERVICE, testkit.OBJECT, testkit.SERVICE, *names,
                     uid=uid)
        values = re.findall(r"^i (-?\d+)$", r.stdout, re.M)
        if r.returncode != 0 or len(values) != len(names):
            return r.stdout + r.stderr
        return dict(zip(names, map(int, values)))

    def call(self, member, uid=0):
        """A method call of the service's as `uid`, through dbus-send inside: its testkit.Reply."""
        return testkit.Reply(self.run(*testkit.call_argv(member, uid=uid)))

    def probe(self, copy):
        """Starts the probe's `copy` of a unit (copy_unit_with_probe()) and
        says what it could do: {"start": systemctl's status and standard
        error, "said": the probe's lines, "writable": the directories it
        could write in, "kept": {each of them where what it wrote outlived
        the unit: its file system's type}, "sockets": the address families
        it could open, "net": its network namespaces (one)}."""
        self.run("mkdir", "-p", PROBE_OUTPUT)
        start = self.run("systemctl", "start", copy)
        said = (self.read(f"{PROBE_OUTPUT}/{copy}") or "").splitlines()

        def told(word):
            return [line.split(" ", 1)[1] for line in said if line.startswith(word + " ")]
        writable = told("writable")
        marker = "." + copy
        # Seen from outside the unit, once it has ended: the writes it kept.
        kept = self.run("sh", "-c", f'for d; do [ -e "$d/{marker}" ] && echo "$d"; done; exit 0', "sh",
                        *writable).stdout.splitlines()
        self.run("sh", "-c", f'for d; do rm -f "$d/{marker}"; done', "sh", *kept)
        kinds = self.run("stat", "-f", "-c", "%T", *kept).stdout.split() if kept else []
        return {"start": (start.returncode, start.stderr), "said": said, "writable": writable,
                "kept": dict(zip(kept, kinds)), "sockets": told("socket"), "net": told("net")}

    # ----- The journal, read from outside -----

    def journal(self, *args):
        """Entries of the container's journal over all its boots (journalctl's JSON)."""
        out = run("journalctl", "-D", self.root + "/var/log/journal", "-o", "json", "--no-pager", *args)
        return [json.loads(line) for line in out.splitlines() if line.strip()]


class Shutdown:
    """One shutdown of a running machine by `systemctl verb`, with what it was
    given and what it left: the bus service's state, the counters before and
    after, the uptime when it was asked for and, from the journal, when the
    shutdown and reboot units' stops ended, when the boot unit's stop (the
    disarm) began and ended, and when the partition's unmount began (all on
    the boot's clocks); and whether the boot was left armed."""

    def __init__(self, machine, verb):
        self.verb = verb
        self.name = f"{verb} ending boot {machine.boots}"
        self.boot_id = machine.boot_id
        self.bus_service = machine.show(BUS_SERVICE, "ActiveState")["ActiveState"]
        self.reboots_before = machine.counter(testkit.REBOOT_COUNT)
        self.total_before = machine.counter(testkit.USAGE_TOTAL)
        self.snapshot = machine.read(testkit.SNAPSHOT)
        self.uptime_before = machine.uptime()
        self.status = machine.shutdown(verb)
        self.reboots_after = machine.counter(testkit.REBOOT_COUNT)
        self.total_after = machine.counter(testkit.USAGE_TOTAL)
        self.armed_after = machine.counter(testkit.BOOT_MARKER) is not None
        stops = machine.journal("-b", self.boot_id, "-u", SHUTDOWN_UNIT)
        self.fold_end = int(stops[-1]["__MONOTONIC_TIMESTAMP"]) / 1e6 if stops else None
        stops = machine.journal("-b", self.boot_id, "-u", REBOOT_UNIT)
        self.reboot_unit_end = int(stops[-1]["__MONOTONIC_TIMESTAMP"]) / 1e6 if stops else None
        stops = machine.journal("-b", self.boot_id, "-u", BOOT_UNIT)
        disarm = [e for e in stops if message(e).startswith("Stopping ")]
        self.disarm_start = int(disarm[0]["__MONOTONIC_TIMESTAMP"]) / 1e6 if disarm else None
        self.disarm_end = int(stops[-1]["__MONOTONIC_TIMESTAMP"]) / 1e6 if disarm else None
        mounts = machine.journal("-b", self.boot_id, *(f"--unit={unit}" for unit in partition_mount_units()))
        unmounts = [e for e in mounts if message(e).startswith("Unmounting ")]
        self.unmount_start = int(unmounts[0]["__MONOTONIC_TIMESTAMP"]) / 1e6 if unmounts else None

    def __repr__(self):
        return f"Shutdown({vars(self)})"


def partition_mount_units():
    """The names of the partition's mount unit on a root that keeps /usr
    apart and on a merged-/usr one, as the service manager escapes them."""
    return [run("systemd-escape", "--path", "--suffix=mount", path).strip()
            for path in (testkit.PARTITION, "/usr" + testkit.PARTITION)]


def message(entry):
    """An entry's MESSAGE as text (the journal gives bytes that are not UTF-8 as a list)."""
    text = entry.get("MESSAGE", "")
    return bytes(text).decode(errors="replace") if isinstance(text, list) else text


def unit_of(entry):
    """The unit an entry is from or about."""
    return entry.get("UNIT") or entry.get("_SYSTEMD_UNIT") or entry.get("OBJECT_SYSTEMD_UNIT") or ""


def describe(entries):
    return "\n".join(f"{unit_of(e)}: {message(e)}" for e in entries)


# ----- What every scenario checks, over all its boots -----

# The journal's message ID of systemd's "<unit>: Failed with result '...'".
UNIT_FAILED = "d9b373ed55a64feb8242e02dbe79a49c"

# The one line of ours at warning priority or worse that may appear: the
# service's record of an unprivileged caller it refused.
REFUSAL = re.compile(r"Failed to authorize sender: sender = (:1\.\d+), message = \1 is not authorized for "
                     + re.escape(testkit.SERVICE) + r"\.UpdateUsageTime")


def warning_entries(entries):
    """The entries at warning priority or worse, but for the refusals."""
    return [e for e in entries if int(e.get("PRIORITY", 6)) <= 4
            and not (unit_of(e) == BUS_SERVICE and REFUSAL.fullmatch(message(e)))]


class JournalChecks:
    """What every scenario checks of its journal. Its setUpClass starts the
    machine with start_machine() and sets: failed, our failed units at each
    moment it looked (before each shutdown, after each package operation);
    refusals, how many unprivileged calls the bus service refused."""

    maxDiff = None

    @classmethod
    def start_machine(cls, kind, install=True, name=None, partition=PARTITION_MOUNTED):
        """The scenario's machine, on a root of `kind`, with this build's
        packages installed as an image is made (or none), its partition's
        fstab entry `partition` (see Machine), nothing recorded yet."""
        cls.machine = Machine(name or kind, kind, debs() if install else None, partition)
        cls.addClassCleanup(cls.machine.stop)
        cls.failed = []
        cls.shutdowns = []
        return cls.machine

    def test_no_unit_of_ours_ever_failed(self):
        self.assertEqual(self.failed, [[]] * len(self.failed))
        entries = self.machine.journal("-u", "usage-statistics*")
        self.assertEqual(describe([e for e in entries if e.get("MESSAGE_ID") == UNIT_FAILED]), "")

    def test_no_warnings_about_our_units(self):
        entries = self.machine.journal("-u", "usage-statistics*", "-p", "warning")
        self.assertEqual(describe(warning_entries(entries)), "")
        self.assertEqual(len(entries), self.refusals, describe(entries))

    def test_nothing_of_ours_beneath_the_mount_point(self):
        # Installed into an image, the packages make nothing at the mount
        # point, and no boot finds anything there to hide.
        if self.machine.mount_point_at_first_boot is not None:
            self.assertEqual(self.machine.mount_point_at_first_boot, [])
        entries = self.machine.journal("-p", "notice")
        self.assertEqual(describe([e for e in entries if MOUNTED_OVER in message(e)]), "")


class BootChecks(JournalChecks):
    """Checks that each scenario of the counting over several boots makes. A
    scenario sets partition_mount_point, where the partition mounts on its
    root, and its setUpClass also sets: mount, the Id, ActiveState and Where
    of the mount unit of that path (systemctl show names it for the path);
    after, {our service: its After= list}; shutdowns, a Shutdown for each."""

    def test_units_are_ordered_after_the_partition_mount(self):
        self.assertEqual({key: self.mount[key] for key in ("ActiveState", "Where")},
                         {"ActiveState": "active", "Where": self.partition_mount_point})
        self.assertTrue(self.mount["Id"].endswith(".mount"), self.mount)
        for unit in OUR_SERVICES:
            with self.subTest(unit):
                self.assertIn(self.mount["Id"], self.after[unit])

    def test_only_a_reboot_is_counted(self):
        for s in self.shutdowns:
            with self.subTest(s.name):
                rebooted = s.verb == "reboot"
                self.assertEqual(s.status, REBOOTED if rebooted else 0, s)
                self.assertIsNotNone(s.reboots_after, s)
                self.assertEqual(int(s.reboots_after) - int(s.reboots_before or 0), int(rebooted), s)

    def test_each_shutdown_folds_in_the_time_since_the_last_update(self):
        # The total grows by the uptime at the fold less the snapshot of the
        # last update (none yet: the whole uptime). The uptime is the
        # kernel's, rounded up to the second; the end of the fold is on the
        # journal's monotonic clock, within a second of it, and before the
        # partition's unmount begins.
        for s in self.shutdowns:
            with self.subTest(s.name):
                self.assertIsNotNone(s.fold_end, s)
                self.assertIsNotNone(s.unmount_start, s)
                self.assertLess(s.fold_end, s.unmount_start, s)
                self.assertIsNotNone(s.total_after, s)
                folded = int(s.total_after) - int(s.total_before or 0)
                since = int(s.snapshot or 0)
                self.assertTrue(int(s.uptime_before) - since <= folded <= int(s.fold_end) + 2 - since, s)

    def test_an_orderly_shutdown_disarms_the_boot_last(self):
        # After the reboot's count and the fold, before the unmount; and no
        # boot after an orderly shutdown counts an unclean one.
        for s in self.shutdowns:
            with self.subTest(s.name):
                self.assertFalse(s.armed_after, s)
                self.assertIsNotNone(s.disarm_start, s)
                self.assertLessEqual(s.fold_end, s.disarm_start, s)
                self.assertLessEqual(s.reboot_unit_end, s.disarm_start, s)
                self.assertLess(s.disarm_end, s.unmount_start, s)
        self.assertIsNone(self.machine.counter(testkit.UNCLEAN_SHUTDOWN_COUNT))

    def test_the_bus_service_ends_in_order_at_shutdown(self):
        running = [s for s in self.shutdowns if s.bus_service == "active"]
        self.assertTrue(running)
        for s in running:
            with self.subTest(s.name):
                entries = self.machine.journal("-b", s.boot_id, "-u", BUS_SERVICE)
                self.assertEqual(describe(warning_entries(entries)), "")
                self.assertIn("usage-statistics.service: Deactivated successfully.", map(message, entries))
