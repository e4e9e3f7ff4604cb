"""Bus activation on the rig's system bus: a service directory that holds the
shipped activation file, its Exec= pointed at the binary under test (under the
emulator for a cross build)."""

import configparser
import contextlib
import os
import shlex
import shutil
import signal
import threading

import rig
import sandbox
import testkit

BUILD_DIR = os.environ["USAGE_STATISTICS_BUILD_DIR"]
SHIPPED_ACTIVATION_FILE = BUILD_DIR + "/dist/dbus/com.norvane.UsageStatistics1.service"
SHIPPED_INTERFACE = rig.SOURCE_DIR + "/dist/dbus/interfaces/com.norvane.UsageStatistics1.xml"
SERVICE_DIR = rig.RIG_DIR + "/system-services"


def install_activation_file():
    """Puts the shipped file into SERVICE_DIR; the bus configuration that uses it."""
    os.makedirs(SERVICE_DIR, exist_ok=True)
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(SHIPPED_ACTIVATION_FILE)
    section = parser["D-BUS Service"]
    if section["Name"] != testkit.SERVICE:
        raise AssertionError("the shipped activation file names " + section["Name"])
    # The bus runs Exec= without a search of PATH.
    argv = sandbox.program()
    argv[0] = shutil.which(argv[0]) or argv[0]
    section["Exec"] = shlex.join(argv)
    with open(SERVICE_DIR + "/" + os.path.basename(SHIPPED_ACTIVATION_FILE), "w") as f:
        parser.write(f, space_around_delimiters=False)
    return f"<servicedir>{SERVICE_DIR}</servicedir>"


def service_pid():
    return testkit.connection_pid(testkit.SERVICE)


def bus_log():
    """The bus's log; an activated service's output goes there too."""
    return sandbox.read(rig.RIG_DIR + "/dbus-daemon.log").decode()


def activations():
    return bus_log().count(f"Successfully activated service '{testkit.SERVICE}'")


class ActivationTestCase(rig.ServiceTestCase):
    """A rig whose bus starts the service on demand; no service is started by the test."""

    def setUp(self):
        self.bus_config = install_activation_file()
        super().setUp()
        # Runs before the bus stops, which reaps the instances it started.
        self.addCleanup(self.stop_instances)

    def stop_instances(self):
        # An activated instance is an orphan by the time it runs (the bus
        # forks twice), so it is this process's child, PID 1 of the test's
        # namespace: stopped and reaped here, as the ones already gone.
        rig_processes = {os.getpid(), self.bus.pid, self.polkit.daemon.pid}
        instances = [int(p) for p in os.listdir("/proc") if p.isdigit() and int(p) not in rig_processes]
        for pid in instances:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        for pid in instances:
            with contextlib.suppress(ChildProcessError):
                os.waitpid(pid, 0)

    def assert_no_call_lost(self, value, first, hand_over=lambda replies: None):
        """Reads BootCount back to back from four clients, runs `hand_over`, and
        goes on until a second instance, started by the bus, has answered 20
        more calls. Every call, to either instance, must have read `value`."""
        stop, replies = threading.Event(), []

        def client():
            while not stop.is_set():
                replies.append(rig.get_property("BootCount"))
        threads = [threading.Thread(target=client) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            hand_over(replies)
            testkit.wait_until(lambda: activations() == 2, 60, "a second activation")
            count = len(replies)
            testkit.wait_until(lambda: len(replies) >= count + 20, 60, "calls to the second instance")
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertNotEqual(service_pid(), first)
        failed = [r for r in replies if r.value != value]
        self.assertEqual(failed, [], f"{len(failed)} of {len(replies)} calls failed")
