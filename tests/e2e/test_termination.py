"""How the bus service ends: on a signal it tells the service manager, hands
its name back to the bus, answers what reached it before the bus confirmed,
and exits with status 0; a failed hand-over ends it with status 1."""

import signal
import subprocess
import time
import unittest

import rig
import sandbox
from rig import NOBODY, SERVICE

NAME_RELEASED_MATCH = ("sender='org.freedesktop.DBus',type='signal',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',path='/org/freedesktop/DBus',arg0='" + SERVICE + "',arg1='{}',"
                       "arg2=''")
DRIVER = "org.freedesktop.DBus"


class Termination(rig.ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.monitor = self.monitor()

    def assert_orderly_end(self, service, refusals=0):
        self.assertEqual(service.wait(), 0)
        self.assertEqual(self.notify.take(), ["STOPPING=1"])
        self.assertFalse(rig.has_owner(SERVICE))
        name = service.unique_name
        (match,) = self.monitor.calls("AddMatch", DRIVER, sender=name)
        self.assertEqual(match.strings, [NAME_RELEASED_MATCH.format(name)])
        (release,) = self.monitor.calls("ReleaseName", DRIVER, sender=name)
        self.assertEqual(release.strings, [SERVICE])
        # The match is in force before the name goes.
        messages = self.monitor.messages()
        self.assertLess(messages.index(match), messages.index(release))
        lines = service.log().splitlines()
        self.assertEqual(len(lines), refusals, lines)
        for line in lines:
            self.assertTrue(line.startswith("Failed to authorize sender: sender = :1."), line)

    def test_signal(self):
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(number).name), rig.Service() as service:
                service.signal(number)
                self.assert_orderly_end(service)

    def test_further_signals_change_nothing(self):
        # Stopped, the service finds every signal pending at once when it goes on.
        for signals in ((signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM),
                        (signal.SIGTERM, signal.SIGTERM)):
            with self.subTest([signal.Signals(s).name for s in signals]), rig.Service() as service:
                service.signal(signal.SIGSTOP)
                for number in signals:
                    service.signal(number)
                service.signal(signal.SIGCONT)
                self.assert_orderly_end(service)

    def test_signal_while_the_release_is_under_way(self):
        service = self.start_service()
        # A frozen bus holds the service inside its termination sequence.
        self.bus.send_signal(signal.SIGSTOP)
        service.signal(signal.SIGTERM)
        rig.wait_until(lambda: self.notify.messages() == ["STOPPING=1"], 10, "STOPPING=1")
        service.signal(signal.SIGINT)
        service.signal(signal.SIGTERM)
        self.bus.send_signal(signal.SIGCONT)
        self.assert_orderly_end(service)

    def test_requests_that_arrived_before_the_confirmation_are_answered(self):
        service = self.start_service()
        sandbox.write(sandbox.BOOT_COUNT, b"7")
        service.signal(signal.SIGSTOP)
        clients = ([("UpdateUsageTime", (), 0)] * 8 + [("UpdateUsageTime", (), NOBODY)] * 4
                   + [("Get", ("string:" + SERVICE, "string:BootCount"), NOBODY)] * 8)
        running = [subprocess.Popen(rig.call_argv(member, *args, uid=uid, interface=(
            "org.freedesktop.DBus.Properties" if member == "Get" else SERVICE)),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for member, args, uid in clients]
        rig.wait_until(lambda: len(self.monitor.calls("UpdateUsageTime")) + len(self.monitor.calls("Get"))
                       == len(clients), 20, "every request to reach the bus")
        service.signal(signal.SIGTERM)
        service.signal(signal.SIGCONT)
        replies = []
        for process in running:
            out, err = process.communicate(timeout=30)
            replies.append(rig.Reply(subprocess.CompletedProcess(process.args, process.returncode, out, err)))
        granted = [r.value for r in replies[:8]]
        self.assertTrue(all(r.error is None for r in replies[:8]), replies)
        self.assertEqual(max(granted), int(sandbox.read(sandbox.USAGE_TOTAL)))
        self.assertEqual([(r.error, r.text) for r in replies[8:12]],
                         [("org.freedesktop.DBus.Error.AccessDenied", "Operation not allowed")] * 4)
        self.assertEqual([r.value for r in replies[12:]], [7] * 8)
        self.assert_orderly_end(service, refusals=4)


class BusGone(unittest.TestCase):
    """The bus goes away under the service (it stops at shutdown, is restarted,
    or drops the connection): the name went with the connection, nothing is
    left to serve, and the end is an orderly one, at once."""

    def setUp(self):
        sandbox.reset()
        self.bus = self.enterContext(rig.system_bus())
        self.notify = self.enterContext(rig.NotifySocket())

    def test_the_service_leaves_with_its_bus(self):
        service = self.enterContext(rig.Service())
        rig.stop_process(self.bus)
        # It used to live on without a bus until its idle exit.
        self.assertEqual(service.wait(timeout=10), 0)
        self.assertEqual(self.notify.messages(), ["STOPPING=1"])
        self.assertEqual(service.log(), "Lost the connection to the system bus, stopping\n")


class FailedHandOver:
    """A bus that refuses one step of the hand-over: the service cannot wait for
    a confirmation that will never come, and ends at once with status 1."""

    message = ""

    def test_ends_with_status_1(self):
        service = self.start_service()
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait(timeout=10), 1)
        self.assertEqual(self.notify.messages(), ["STOPPING=1"])
        self.assertRegex(service.log(), "^" + self.message + r"-\d+\n$")
        self.assertFalse(rig.has_owner(SERVICE))


class MatchRefused(FailedHandOver, rig.ServiceTestCase):
    bus_config = '<limit name="max_match_rules_per_connection">0</limit>'
    message = f"Failed to add match to service: {SERVICE}  Return code: "


class ReleaseRefused(FailedHandOver, rig.ServiceTestCase):
    bus_config = f"""<policy context="mandatory">
    <deny send_destination="{DRIVER}" send_interface="{DRIVER}" send_member="ReleaseName"/>
  </policy>"""
    message = f"Failed to release D-Bus name for service {SERVICE}: "


if __name__ == "__main__":
    sandbox.enter()
    unittest.main()
