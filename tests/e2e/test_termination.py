"""How the bus service ends: on a signal it tells the service manager, hands
its name back to the bus, answers what reached it before the bus confirmed,
and exits with status 0; a failed hand-over ends it with status 1."""

import os
import signal
import subprocess
import time
import unittest

import rig
import sandbox
import testkit
import wire
from testkit import NOBODY, SERVICE
from wire import DRIVER

WALL_CLOCK_AHEAD = os.environ["USAGE_STATISTICS_WALL_CLOCK_AHEAD"]


class Termination(rig.ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.monitor = self.monitor()

    def assert_orderly_end(self, service, refusals=0):
        self.assertEqual(service.wait(), 0)
        self.assertEqual(self.notify.take(), ["STOPPING=1"])
        self.assertFalse(testkit.has_owner(SERVICE))
        name = service.unique_name
        # The match on the name's release (while calls wait for their check,
        # the service also watches for callers that leave the bus).
        (match,) = [m for m in self.monitor.calls("AddMatch", DRIVER, sender=name) if f"'{SERVICE}'" in m.args[0]]
        (release,) = self.monitor.calls("ReleaseName", DRIVER, sender=name)
        self.assertEqual(release.args, [SERVICE])
        # The match is in force before the name goes: the bus has confirmed it.
        messages = self.monitor.messages()
        (added,) = [m for m in messages if m.reply_serial == match.serial and m.destination == name]
        self.assertEqual(added.kind, wire.METHOD_RETURN)
        self.assertLess(messages.index(added), messages.index(release))
        self.assert_selects_the_release_alone(match.args[0], name)
        lines = service.log().splitlines()
        self.assertEqual(len(lines), refusals, lines)
        for line in lines:
            self.assertTrue(line.startswith("Failed to authorize sender: sender = :1."), line)

    def assert_selects_the_release_alone(self, rule, name):
        """The match `rule` that the service's connection `name` added, as it
        stands for a connection of the test's instead, selects the bus's
        report that this connection released the service's name to no owner,
        and nothing else: not the name's other changes, not a forgery of the
        report, not the connection's own name going."""
        listener, mine, other = wire.Connection(), wire.Connection(), wire.Connection()
        for connection in (listener, mine, other):
            self.addCleanup(connection.close)
        listener.call_driver("AddMatch", "s", rule.replace(f"'{name}'", f"'{mine.unique_name}'"))
        listener.received.clear()

        def name_step(connection, step, answer):
            args = ("su", SERVICE, 0) if step == "RequestName" else ("s", SERVICE)
            self.assertEqual(connection.call_driver(step, *args), [answer], step)

        name_step(other, "RequestName", 1)  # no owner -> another connection
        name_step(other, "ReleaseName", 1)  # another connection -> no owner
        name_step(mine, "RequestName", 1)  # no owner -> ours
        other.send(wire.message(wire.SIGNAL, other.next_serial(), [
            (wire.PATH, "o", "/org/freedesktop/DBus"), (wire.INTERFACE, "s", DRIVER),
            (wire.MEMBER, "s", "NameOwnerChanged")], "sss", wire.marshal("sss", SERVICE, mine.unique_name, "")))
        # Answered once the bus has routed the forgery.
        other.call_driver("GetId")
        name_step(other, "RequestName", 2)  # queued behind ours
        name_step(mine, "ReleaseName", 1)  # ours -> another connection
        name_step(mine, "RequestName", 2)
        name_step(other, "ReleaseName", 1)  # another connection -> ours
        name_step(mine, "ReleaseName", 1)  # ours -> no owner
        mine.close()
        testkit.wait_until(lambda: listener.call_driver("NameHasOwner", "s", mine.unique_name) == [False], 10,
                           "our connection's name to go")
        self.assertEqual([(m.kind, m.sender, m.member, m.args) for m in listener.received],
                         [(wire.SIGNAL, DRIVER, "NameOwnerChanged", [SERVICE, mine.unique_name, ""])])
        self.assertNotIn(wire.ERROR, [m.kind for m in other.received], "the forgery was refused")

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
        testkit.wait_until(lambda: self.notify.messages() == ["STOPPING=1"], 10, "STOPPING=1")
        service.signal(signal.SIGINT)
        service.signal(signal.SIGTERM)
        self.bus.send_signal(signal.SIGCONT)
        self.assert_orderly_end(service)

    def test_requests_that_arrived_before_the_confirmation_are_answered(self):
        service = self.start_service()
        sandbox.write(testkit.BOOT_COUNT, b"7")
        service.signal(signal.SIGSTOP)
        clients = ([("UpdateUsageTime", (), 0)] * 8 + [("UpdateUsageTime", (), NOBODY)] * 4
                   + [("Get", ("string:" + SERVICE, "string:BootCount"), NOBODY)] * 8)
        running = [subprocess.Popen(testkit.call_argv(member, *args, uid=uid, interface=(
            "org.freedesktop.DBus.Properties" if member == "Get" else SERVICE)),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for member, args, uid in clients]
        self.monitor.wait_for_calls(len(clients), "UpdateUsageTime", "Get")
        service.signal(signal.SIGTERM)
        service.signal(signal.SIGCONT)
        replies = [rig.reply_of(process) for process in running]
        granted = [r.value for r in replies[:8]]
        self.assertTrue(all(r.error is None for r in replies[:8]), replies)
        self.assertEqual(max(granted), int(sandbox.read(testkit.USAGE_TOTAL)))
        self.assertEqual([testkit.error_of(r) for r in replies[8:12]], [testkit.ACCESS_DENIED] * 4)
        self.assertEqual([r.value for r in replies[12:]], [7] * 8)
        self.assert_orderly_end(service, refusals=4)

    def test_a_check_under_way_gets_its_grace_on_the_monotonic_clock(self):
        # The wall clock an hour ahead when the grace begins stretches
        # nothing: the service does not wait for the check's own 5 seconds.
        self.polkit.daemon.send_signal(signal.SIGSTOP)
        with rig.Service(env=sandbox.preloaded(WALL_CLOCK_AHEAD)) as service:
            caller = subprocess.Popen(testkit.call_argv("UpdateUsageTime", uid=NOBODY), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            self.monitor.wait_for_calls(1, "UpdateUsageTime")
            started = time.monotonic()
            service.signal(signal.SIGTERM)
            self.assert_orderly_end(service)
            self.assertLess(time.monotonic() - started, 4)
        self.assertEqual(testkit.error_of(rig.reply_of(caller)), rig.STOPPED)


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
        self.assertFalse(testkit.has_owner(SERVICE))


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
    sandbox.run_tests()
