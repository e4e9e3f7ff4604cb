"""The real components that the bus service meets on a device, started inside
the test's private namespace (see sandbox.py): a system bus, polkitd, a
service-manager notification socket, and the service itself.

Each component is a context manager that starts in a few lines and cleans up
after itself; `ServiceTestCase` puts them together for one test. Clients are
the stock command-line tools (dbus-send, busctl), run as root or, through
setpriv, as the unprivileged user 65534.
"""

import contextlib
import fcntl
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import sandbox
import testkit
import wire
from testkit import SERVICE, has_owner, wait_until

SOURCE_DIR = os.environ.get("USAGE_STATISTICS_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHIPPED_BUS_POLICY = SOURCE_DIR + "/dist/dbus/com.norvane.UsageStatistics1.conf"
SHIPPED_POLKIT_ACTION = SOURCE_DIR + "/dist/polkit/com.norvane.UsageStatistics1.policy"
POLKIT_BUS_POLICY = "/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf"
# The shipped example rule, and the group it grants UpdateUsageTime to.
EXAMPLE_RULE = SOURCE_DIR + "/dist/polkit/50-usage-statistics-example.rules"
EXAMPLE_GROUP = "usage-stats"

ACTION = SERVICE + ".UpdateUsageTime"
POLKIT = "org.freedesktop.PolicyKit1"
# What a caller is told whose check the service's end cut short.
STOPPED = (SERVICE + ".Error.Stopping", "The service stopped before the access check ended; call again")

# Rig files live on the sandbox's private scratch tmpfs; sockets under its private /run.
RIG_DIR = sandbox.SCRATCH + "/rig"
BUS_SOCKET = wire.BUS_SOCKET
NOTIFY_SOCKET = "/run/rig-notify"

# The default policy of Debian's system bus (/usr/share/dbus-1/system.conf),
# without what needs a real system: no <user>, no fork, no activation helper,
# no syslog. The service's shipped policy and polkit's own are included, as
# they would be from system.d.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <auth>EXTERNAL</auth>
  <listen>unix:path={socket}</listen>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Properties"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"
          send_member="UpdateActivationEnvironment"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Debug.Stats"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>
  <include>{service_policy}</include>
  <include>{polkit_policy}</include>
{extra}
</busconfig>
"""


def stop_process(process):
    """Ends `process`, one that a test stopped (SIGSTOP) as well."""
    if process.poll() is None:
        process.terminate()
        process.send_signal(signal.SIGCONT)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@contextlib.contextmanager
def lock_held(path, uid=0, shared=False):
    """A process of `uid` holds a flock on `path` until the block ends: a user
    who locks what it may open, or an updater that does not let go."""
    ready, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready)
            if uid:
                os.setgroups([])
                os.setgid(uid)
                os.setuid(uid)
            fd = os.open(path, os.O_RDONLY | (0 if os.path.isdir(path) else os.O_CREAT), 0o600)
            fcntl.flock(fd, fcntl.LOCK_SH if shared else fcntl.LOCK_EX)
            os.write(ready_w, b"x")
            signal.pause()
        finally:
            os._exit(1)
    os.close(ready_w)
    try:
        if os.read(ready, 1) != b"x":
            raise AssertionError(f"no lock on {path} for uid {uid}")
        yield
    finally:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        os.close(ready)


# ----- Clients -----

def wire_argv(*args, uid=testkit.NOBODY):
    """argv that runs wire.py (a raw-socket client fast enough to flood) as `uid`.
    The user runs a copy on the rig's scratch storage, with the module it
    imports: the checkout may lie where only root may enter (under /root, say)."""
    copy = RIG_DIR + "/wire.py"
    if not os.path.exists(copy):
        os.makedirs(RIG_DIR, exist_ok=True)
        for module in (wire, testkit):
            shutil.copy(module.__file__, RIG_DIR)
    return testkit.as_user(uid) + [sys.executable, "-B", copy, *map(str, args)]


def run_wire(*args):
    """Runs wire.py as the unprivileged user to its end: what it printed."""
    return subprocess.run(wire_argv(*args), check=True, timeout=600, capture_output=True, text=True).stdout


def reply_of(process):
    """The testkit.Reply of a dbus-send started with testkit.call_argv() and
    stdout/stderr pipes, once it ends."""
    out, err = process.communicate(timeout=60)
    return testkit.Reply(subprocess.CompletedProcess(process.args, process.returncode, out, err))


def call(member, *args, **options):
    """Calls `member` on the service's object: its testkit.Reply. `args` and
    `options` as testkit.call_argv() takes them."""
    return testkit.Reply(subprocess.run(testkit.call_argv(member, *args, **options), capture_output=True, text=True,
                                        timeout=60))


def get_property(name, uid=0, reply_timeout=20):
    return call("Get", "string:" + SERVICE, "string:" + name, interface="org.freedesktop.DBus.Properties",
                uid=uid, reply_timeout=reply_timeout)


def introspect():
    """The service's own interface, from the object's introspection data."""
    xml = testkit.run("busctl", "--system", "introspect", "--xml-interface", SERVICE, testkit.OBJECT, timeout=30)
    return ElementTree.fromstring(xml).find(f"interface[@name='{SERVICE}']")


# ----- Components -----

@contextlib.contextmanager
def system_bus(extra_config="", base_config=BUS_CONFIG):
    """A dbus-daemon configured as the system bus, at the system bus's usual socket.
    `extra_config` is added to its configuration (limits, policies).
    `base_config` replaces the whole of Debian's default in BUS_CONFIG (the
    benchmark's permissive bus): a template that gets the same {socket} and
    {extra}."""
    os.makedirs(RIG_DIR, exist_ok=True)
    os.makedirs(os.path.dirname(BUS_SOCKET), exist_ok=True)
    config = RIG_DIR + "/system.conf"
    with open(config, "w") as f:
        f.write(base_config.format(socket=BUS_SOCKET, service_policy=SHIPPED_BUS_POLICY,
                                   polkit_policy=POLKIT_BUS_POLICY, extra=extra_config))
    read_end, write_end = os.pipe()
    with open(RIG_DIR + "/dbus-daemon.log", "ab") as log:
        daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + config,
                                   f"--print-address={write_end}"], pass_fds=[write_end],
                                  stdout=log, stderr=subprocess.STDOUT)
    os.close(write_end)
    try:
        # The address is printed once the daemon listens.
        with os.fdopen(read_end) as addresses:
            address = addresses.readline().strip()
        if not address:
            raise AssertionError("dbus-daemon did not start")
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
        yield daemon
    finally:
        stop_process(daemon)
        os.environ.pop("DBUS_SYSTEM_BUS_ADDRESS", None)


class Polkit:
    """polkitd on the system bus, seeing the shipped action and the rules a test writes."""

    ACTIONS_DIR = "/usr/share/polkit-1/actions"
    RULES_DIRS = ("/etc/polkit-1/rules.d", "/usr/share/polkit-1/rules.d")

    def __enter__(self):
        # Only our action and our rules: the host's are hidden, not changed.
        for path in (self.ACTIONS_DIR, *self.RULES_DIRS):
            sandbox.mount_tmpfs(path, "mode=0755")
        shutil.copy(SHIPPED_POLKIT_ACTION, self.ACTIONS_DIR)
        self.daemon = None
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        for path in (self.ACTIONS_DIR, *self.RULES_DIRS):
            subprocess.run(["umount", path], check=True)

    def start(self):
        self.log = open(RIG_DIR + "/polkitd.log", "ab")
        self.daemon = subprocess.Popen(["/usr/lib/polkit-1/polkitd", "--no-debug"], stdout=self.log,
                                       stderr=subprocess.STDOUT)
        wait_until(lambda: has_owner(POLKIT) or self.daemon.poll() is not None, 20, "polkitd")
        if self.daemon.poll() is not None:
            raise AssertionError("polkitd ended: " + sandbox.read(RIG_DIR + "/polkitd.log").decode())

    def stop(self):
        if self.daemon:
            stop_process(self.daemon)
            wait_until(lambda: not has_owner(POLKIT), 10, "polkitd to leave the bus")
            self.log.close()
            self.daemon = None

    def allow(self, uid):
        """A local rule that lets `uid` call UpdateUsageTime. polkitd would notice the
        new file by itself a moment later; a restart makes that moment now."""
        sandbox.write(self.RULES_DIRS[0] + "/50-usage-statistics-test.rules",
                      "polkit.addRule(function(action, subject) {\n"
                      f"  if (action.id == \"{ACTION}\" && subject.user == \"{pwd.getpwuid(uid).pw_name}\")\n"
                      "    return polkit.Result.YES;\n"
                      "});\n")
        self.stop()
        self.start()


class NotifySocket:
    """The service manager's notification socket: records every datagram sent to it."""

    def __enter__(self):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(NOTIFY_SOCKET)
        self.socket.setblocking(False)
        self.received = []
        return self

    def __exit__(self, *exc):
        self.socket.close()
        os.unlink(NOTIFY_SOCKET)

    def messages(self):
        """Everything received so far, one string per datagram."""
        while True:
            try:
                self.received.append(self.socket.recv(4096).decode())
            except BlockingIOError:
                return list(self.received)

    def take(self):
        """What has been received since the last take()."""
        messages = self.messages()
        self.received.clear()
        return messages


class Monitor:
    """A monitor connection of root's: every message that the bus routes, as
    a wire.Message, in the order the bus routed them. They are read when a
    test asks; until then they wait in the bus's queue for the monitor."""

    def __enter__(self):
        self.connection = wire.Connection()
        # No rules: every message. A monitor may send nothing more.
        self.connection.call_driver("BecomeMonitor", "asu", [], 0, interface="org.freedesktop.DBus.Monitoring")
        self.connection.sock.settimeout(10)
        # Once the monitor sees a signal of this connection's, it has seen
        # everything that the bus routed before it.
        self.marker = wire.Connection()
        self.routed = []
        return self

    def __exit__(self, *exc):
        self.marker.close()
        self.connection.close()

    def messages(self):
        """Every message that the bus has routed so far."""
        serial = self.marker.next_serial()
        self.marker.send(wire.message(wire.SIGNAL, serial, [
            (wire.PATH, "o", "/com/norvane/Test"), (wire.INTERFACE, "s", "com.norvane.Test"),
            (wire.MEMBER, "s", "Marker")]))
        while True:
            try:
                message = self.connection.receive()
            except TimeoutError:
                raise AssertionError("the bus routed nothing to the monitor for 10 seconds") from None
            if message.sender == self.marker.unique_name:
                if message.serial == serial:
                    return list(self.routed)
            elif message.destination != self.connection.unique_name:
                self.routed.append(message)

    def calls(self, member, destination=SERVICE, sender=None):
        """The calls of `member` seen so far."""
        return [m for m in self.messages() if m.kind == wire.METHOD_CALL and m.member == member
                and m.destination == destination and sender in (None, m.sender)]

    def wait_for_calls(self, count, *members):
        """Waits until the service has been called `count` times, `members` counted."""
        wait_until(lambda: sum(len(self.calls(member)) for member in members) >= count, 20,
                   f"{count} calls of {', '.join(members)}")


class Service:
    """The service under test, its standard output (its log) kept in a file.
    `env` adds to or, with None values, removes from its environment."""

    count = 0

    def __init__(self, wrapper=(), env=None, wait_for_name=True):
        self.argv = list(wrapper) + sandbox.program()
        self.env = dict(os.environ, NOTIFY_SOCKET=NOTIFY_SOCKET)
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value
        self.wait_for_name = wait_for_name
        Service.count += 1
        self.log_path = f"{RIG_DIR}/service-{Service.count}.log"

    def __enter__(self):
        os.makedirs(RIG_DIR, exist_ok=True)
        with open(self.log_path, "wb") as log:
            options = dict(env=self.env, stdout=log, stderr=subprocess.STDOUT)
            if self.wait_for_name:
                self.process = testkit.start_service(self.argv, SERVICE, **options)
            else:
                self.process = subprocess.Popen(self.argv, **options)
        self.unique_name = testkit.name_owner(SERVICE) if self.wait_for_name and self.running() else None
        return self

    def __exit__(self, *exc):
        stop_process(self.process)

    def log(self):
        return sandbox.read(self.log_path).decode()

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout=30):
        return self.process.wait(timeout)

    def running(self):
        return self.process.poll() is None


class ServiceTestCase(unittest.TestCase):
    """Fresh state, a system bus, polkitd and a notification socket for every test.
    `start_service()` then starts the service on them. A subclass may set
    `bus_config` to add to the bus's configuration."""

    bus_config = ""

    def setUp(self):
        sandbox.reset()
        self.addCleanup(self.assert_no_process_left)
        self.bus = self.enterContext(system_bus(self.bus_config))
        self.polkit = self.enterContext(Polkit())
        self.notify = self.enterContext(NotifySocket())

    def start_service(self, **options):
        return self.enterContext(Service(**options))

    def grant_by_example_rule(self, member):
        """The shipped example polkit rule in force, its group holding
        `member` (in this test's mount namespace only)."""
        with open("/etc/group") as f:
            groups = f.read()
        sandbox.write(RIG_DIR + "/group", groups + f"{EXAMPLE_GROUP}:x:4711:{pwd.getpwuid(member).pw_name}\n")
        subprocess.run(["mount", "--bind", RIG_DIR + "/group", "/etc/group"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/etc/group"], check=True)
        shutil.copy(EXAMPLE_RULE, Polkit.RULES_DIRS[0])
        self.polkit.stop()
        self.polkit.start()

    def monitor(self):
        return self.enterContext(Monitor())

    def assert_no_process_left(self):
        # The test is PID 1 of its namespace, and so the parent of every
        # process whose own parent ended first: those that have ended too are
        # reaped here, as an init would, and only one that still runs is left.
        left = {}
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if int(pid) == os.getpid():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                if state == "Z" and os.waitpid(int(pid), os.WNOHANG)[0]:
                    continue
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    left[pid] = f.read().replace(b"\0", b" ").decode(errors="replace").strip() or state
            except (FileNotFoundError, ProcessLookupError, ChildProcessError):
                continue
        self.assertEqual(left, {}, "processes left behind by the test")
