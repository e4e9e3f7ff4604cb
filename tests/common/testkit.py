"""What the tests of every layer (tests/e2e, tests/boot, tests/dist) and the
benchmark (bench/) share: the facts of the program's interface that they
check (its bus names and errors, where it keeps its state, its counters) and
the small helpers that each would otherwise write again. Each layer keeps
what is its own: the end-to-end tests' sandbox and rig, the boot tests'
machines, the benchmark's harness. Standard library only.

ctest puts this directory on the tests' PYTHONPATH (tests/CMakeLists.txt);
what runs outside ctest puts it on sys.path itself.

Environment: USAGE_STATISTICS_PERSISTENT_DIR, USAGE_STATISTICS_STATE_DIR,
USAGE_STATISTICS_RUN_DIR, USAGE_STATISTICS_TEXTFILE_DIR and
USAGE_STATISTICS_TEXTFILE: the build's paths (its generated/paths.env).
"""

import os
import re
import subprocess
import time

# ----- The program's interface -----

SERVICE = "com.norvane.UsageStatistics1"
OBJECT = "/com/norvane/UsageStatistics1"
# The unprivileged user whom the tests run as (nobody).
NOBODY = 65534

# The state paths as CMake names them for the program: the persistent
# partition's mount point, the state directory on it, the run directory;
# and node_exporter's directory, with our file there.
PARTITION = os.environ["USAGE_STATISTICS_PERSISTENT_DIR"]
STATE_DIR = os.environ["USAGE_STATISTICS_STATE_DIR"]
RUN_DIR = os.environ["USAGE_STATISTICS_RUN_DIR"]
TEXTFILE_DIR = os.environ["USAGE_STATISTICS_TEXTFILE_DIR"]
TEXTFILE = os.environ["USAGE_STATISTICS_TEXTFILE"]
BOOT_COUNT = STATE_DIR + "/boot-count"
REBOOT_COUNT = STATE_DIR + "/reboot-count"
USAGE_TOTAL = STATE_DIR + "/uptime"
UNCLEAN_SHUTDOWN_COUNT = STATE_DIR + "/unclean-shutdown-count"
SOFT_REBOOT_COUNT = STATE_DIR + "/soft-reboot-count"
SNAPSHOT = RUN_DIR + "/uptime-snapshot"
# The unclean-shutdown count's marker of an armed boot, and the boot step's
# record of who was counted (a kernel boot, a soft reboot) and how far it went.
BOOT_MARKER = STATE_DIR + "/boot-in-progress"
BOOT_CHECKED = RUN_DIR + "/boot-checked"
# The store's lock, beside the counters.
LOCK = STATE_DIR + "/.lock"

# The counters by the bus's names for them (which --mode show's JSON keys
# are too), and the metrics that Prometheus's format names them.
COUNTERS = {
    "BootCount": BOOT_COUNT,
    "RebootCount": REBOOT_COUNT,
    "UncleanShutdownCount": UNCLEAN_SHUTDOWN_COUNT,
    "SoftRebootCount": SOFT_REBOOT_COUNT,
    "UsageTime": USAGE_TOTAL,
}
METRICS = {
    "BootCount": "usage_statistics_boots_total",
    "RebootCount": "usage_statistics_reboots_total",
    "UncleanShutdownCount": "usage_statistics_unclean_shutdowns_total",
    "SoftRebootCount": "usage_statistics_soft_reboots_total",
    "UsageTime": "usage_statistics_usage_seconds_total",
}

# What a caller is answered whom the access policy does not let update.
ACCESS_DENIED = ("org.freedesktop.DBus.Error.AccessDenied", "Operation not allowed")
# What every read and call is answered where the partition is not mounted.
NOT_MOUNTED = (SERVICE + ".Error.NotMounted", f"The persistent partition {PARTITION} is not mounted")
# The line the service logs when its idle time is up.
IDLE_MESSAGE = "No request received, starting termination process"

# ctest's SKIP_RETURN_CODE for the tests written in Python.
SKIPPED = 77


def skip_script(reason):
    """Where `reason` says why the test script cannot run here (None: it
    can), says so and ends it as skipped."""
    if reason:
        print("SKIP: " + reason)
        raise SystemExit(SKIPPED)


# ----- Processes -----

def wait_until(predicate, timeout, what, interval=0.02):
    """The first true value of predicate(), asked every `interval` seconds;
    after `timeout` seconds, an AssertionError that names `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def as_user(uid, login=False):
    """argv prefix that runs a command as `uid` (nothing for root): with no
    supplementary groups, or with `login`, with those that the group database
    gives the user, as a session the user logged in to has them (polkit 126
    and later judge a rule's group by the groups the caller really has)."""
    if not uid:
        return []
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--init-groups" if login else "--clear-groups"]


def run(*argv, **options):
    """Runs a command to its end (subprocess.run's `options`): its standard
    output. Where it fails, an AssertionError with everything it printed."""
    r = subprocess.run(argv, **{"capture_output": True, "text": True, "stdin": subprocess.DEVNULL, **options})
    if r.returncode != 0:
        raise AssertionError(f"{list(argv)} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r.stdout


def status_kb(pid, field):
    """A size that /proc/PID/status gives in kB (VmRSS, VmHWM, RssAnon, ...)."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{field}:\s+(\d+) kB$", f.read(), re.M).group(1))


def needed(path):
    """The libraries that an ELF file names as NEEDED."""
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.*)\]", run("readelf", "-d", path))


# ----- What dpkg records -----

def merged_usr_names(path):
    """The names of one file of a merged-/usr system, under /usr first.
    dpkg records a file by the name its package ships it under: /bin/mount on
    Debian 12, /usr/bin/mount on Debian 13, where nothing is shipped in the
    aliased /bin, /sbin and /lib* any more."""
    m = re.fullmatch(r"(?:/usr)?(/(?:bin|sbin|lib|lib32|lib64|libx32)/.+)", path)
    return ["/usr" + m.group(1), m.group(1)] if m else [path]


def packages_holding(path):
    """The packages that dpkg records as holding the file `path`, under
    either of its merged-/usr names, as dpkg names them ("name" or
    "name:arch"): an empty list where none does."""
    for name in merged_usr_names(path):
        r = subprocess.run(["dpkg-query", "-S", name], capture_output=True, text=True)
        for line in r.stdout.splitlines() if r.returncode == 0 else []:
            holders, _, recorded = line.rpartition(": ")
            if recorded == name and not line.startswith("diversion "):
                return holders.split(", ")
    return []


# ----- Packages fetched and unpacked, never installed (scripts/install-deps) -----

FETCHED = os.environ.get("USAGE_STATISTICS_FETCHED") or "/var/cache/usage-statistics/fetched"


def fetched_file(path, *packages):
    """`path` (/usr/bin/promtool) in the unpacked files of the first of
    `packages` that has it (promtool is a package of its own since Debian
    13, part of prometheus before); where none has it, in the first's, for
    the skip to name."""
    for package in packages:
        candidate = os.path.join(FETCHED, package, "root" + path)
        if os.path.exists(candidate):
            return candidate
    return os.path.join(FETCHED, packages[0], "root" + path)


# ----- Method calls through dbus-send -----

def call_argv(member, *args, interface=SERVICE, destination=SERVICE, path=OBJECT, uid=0, login=False,
              reply_timeout=20):
    """argv of dbus-send that calls `member` (on the service's object unless
    told otherwise) as `uid` (as_user's `login`), with `args` in dbus-send's
    notation (int32:5). No reply within `reply_timeout` seconds is the error
    NoReply."""
    return as_user(uid, login) + ["dbus-send", "--system", "--print-reply", f"--reply-timeout={reply_timeout * 1000}",
                           "--dest=" + destination, path, f"{interface}.{member}", *args]


class Reply:
    """The outcome of one dbus-send (a subprocess.CompletedProcess with text
    output): `value` (the first int32 of the reply) or `error` and `text`,
    the error's name and message. Where dbus-send failed without a reply
    (no bus, say), `error` says so and `text` is what it printed."""

    def __init__(self, completed):
        self.error = self.text = self.value = None
        if completed.returncode != 0:
            failure = re.match(r"Error (\S+): (.*)", completed.stderr)
            self.error, self.text = failure.groups() if failure else ("dbus-send failed", completed.stderr)
        else:
            number = re.search(r"\bint32 (-?\d+)", completed.stdout)
            self.value = int(number.group(1)) if number else None

    def __repr__(self):
        return f"Reply(value={self.value}, error={self.error}, text={self.text})"


def error_of(reply):
    """A failed call's error name and text."""
    return reply.error, reply.text


# ----- This process's system bus (DBUS_SYSTEM_BUS_ADDRESS) -----

def bus_call(member, *args):
    """A method of the bus driver, answered as busctl prints it."""
    return run("busctl", "--system", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus", member, *args, timeout=30).split()


def has_owner(name):
    return bus_call("NameHasOwner", "s", name) == ["b", "true"]


def name_owner(name):
    """The unique name of the connection that owns `name`."""
    return bus_call("GetNameOwner", "s", name)[1].strip('"')


def connection_pid(name):
    """The process whose connection owns `name`."""
    return int(bus_call("GetConnectionUnixProcessID", "s", name)[1])


def pid_if_connected(name):
    """The process of the connection `name`, or None once it has left the bus."""
    try:
        return connection_pid(name)
    except AssertionError:
        return None


def connections_of(pid):
    """The unique names of process `pid`'s connections to the bus."""
    # A connection listed may be gone by now (the one that listed them, say).
    names = [n.strip('"') for n in bus_call("ListNames")[2:] if n.startswith('":')]
    return [n for n in names if pid_if_connected(n) == pid]


def start_service(argv, name, timeout=60, **options):
    """Starts a bus service by hand (subprocess.Popen with `options`) and
    waits until it owns `name`, or has ended: the process."""
    process = subprocess.Popen(argv, **options)
    wait_until(lambda: has_owner(name) or process.poll() is not None, timeout, f"{argv[-1]} to own {name}")
    return process
