"""A hostile local user floods the service: with signals at either of its two
bus connections (anyone may send to any unique name), or with calls that it is
refused. The service's memory stays bounded, and root is answered all the same."""

import os
import re
import select
import signal
import subprocess
import time

import rig
import sandbox
import testkit
from testkit import NOBODY

# Under the emulator the service runs many times slower than the native
# flooder, which no attacker on the device enjoys: a tenth of the flood there.
SIGNALS = 42_000 if sandbox.EMULATOR else 420_000
# How long root's call and a read may wait in a flood of calls: each refused
# call once cost a round trip to polkit, and root's call waited behind all of
# them (25 s and more).
REPLY_SECONDS = 10
# How long the bus may take to read a call flood's first calls, which costs
# it seconds of its own (a loaded machine gives it less time), and the
# service to answer every flooding connection; and the longest a flood may
# last: the test ends it.
FLOOD_STAGE_SECONDS = 180
FLOOD_MAX_SECONDS = 600
# Above the service's idle size, what its peak may reach (the access check's
# connection once kept every message of a flood: +370 MB for 420,000).
PEAK_ALLOWANCE_KB = 16 * 1024
# Calls that expect no reply, which the bus does not count against the 128 a
# connection may have pending: they once filled the service's held calls.
SILENT_CALLS = 4_000 if sandbox.EMULATOR else 40_000
# Two users at the bus's default limits, each with 256 connections and 128
# calls pending on each; fewer under the emulator.
USERS = (NOBODY, 1)
USER_CONNECTIONS = 32 if sandbox.EMULATOR else 256
# What systemd gives a service unless its unit says otherwise.
OPEN_FILES_LIMIT = 1024


class CallFlood:
    """Refused calls from each of `uids`: `connections` connections each
    keeping 128 calls in flight. Entered once the bus has read every
    flooder's first calls; it goes on until stop()."""

    def __init__(self, connections, uids=(NOBODY,)):
        # Unbuffered: a line read reads nothing after it, which select()
        # would then not see coming.
        self.flooders = [subprocess.Popen(rig.wire_argv("calls", connections, 128, FLOOD_MAX_SECONDS, uid=uid),
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
                         for uid in uids]

    def wait_for(self, line, what):
        """Waits until every flooder has said `line`."""
        deadline = time.monotonic() + FLOOD_STAGE_SECONDS
        for flooder in self.flooders:
            ready, _, _ = select.select([flooder.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready or flooder.stdout.readline() != line.encode() + b"\n":
                raise AssertionError(f"timed out waiting for {what}")

    def __enter__(self):
        self.wait_for("filled", "the bus to read the flood's first calls")
        return self

    def __exit__(self, *exc):
        for flooder in self.flooders:
            rig.stop_process(flooder)
            flooder.stdout.close()
            flooder.stderr.close()

    def running(self):
        return all(f.poll() is None for f in self.flooders)

    def stop(self):
        """Ends the flood once every connection has had an answer: each
        flooder's (returns, errors), as the flooder counted them."""
        self.wait_for("answered", "an answer on every flooding connection")
        counts = []
        for flooder in self.flooders:
            flooder.terminate()
            out, err = flooder.stdout.read().decode(), flooder.stderr.read().decode()
            if flooder.wait(timeout=60) != 0:
                raise AssertionError("a flooder failed: " + err)
            counts.append(tuple(map(int, re.fullmatch(r"returns (\d+) errors (\d+)\n", out).groups())))
        return counts


def queued_for(name):
    """The messages that the bus holds for the connection `name`, not yet
    written to it (the bus's own statistics, which root may read)."""
    reply = subprocess.run(testkit.call_argv("GetConnectionStats", "string:" + name,
                                             interface="org.freedesktop.DBus.Debug.Stats",
                                             destination="org.freedesktop.DBus", path="/org/freedesktop/DBus"),
                           capture_output=True, text=True, check=True).stdout
    return int(re.search(r'"OutgoingMessages"\s+variant\s+uint32 (\d+)', reply).group(1))


class Flood(rig.ServiceTestCase):
    # The bus's statistics, for root alone: what it still holds for the service.
    bus_config = """<policy user="root">
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Debug.Stats"/>
  </policy>"""

    def setUp(self):
        super().setUp()
        self.service = self.start_service()
        # The access check makes its own connection on the first call.
        self.assertIsNone(rig.call("UpdateUsageTime").error)

    def connections(self):
        """The service's unique names: its own connection's, then the access check's."""
        mine = testkit.connections_of(self.service.process.pid)
        mine.sort(key=lambda n: n != self.service.unique_name)
        self.assertEqual(len(mine), 2, mine)
        return mine

    def test_signal_flood(self):
        own, policy = self.connections()
        idle = testkit.status_kb(self.service.process.pid, "VmRSS")
        cases = (  # which connection, signals, bytes each
            ("the access check's", policy, SIGNALS, 1),
            ("the access check's, large", policy, 100, 1 << 20),
            ("its own", own, SIGNALS, 1),
        )
        for name, destination, count, size in cases:
            with self.subTest(name):
                rig.run_wire("signals", destination, count, size)
                # The bus may still hold much of the flood for the service
                # when the flooder is done, and on a loaded machine draining
                # it can take longer than a check waits for the bus: memory
                # is measured, and the check made, once the bus has passed
                # it all on.
                testkit.wait_until(lambda: queued_for(destination) == 0, 120, "the flood passed on to the service")
                # A fresh connection of root's: the check asks the bus for
                # its user over the flooded connection.
                reply = rig.call("UpdateUsageTime")
                self.assertIsNone(reply.error, reply)
                self.assertEqual(rig.get_property("BootCount", uid=NOBODY).value, 0)
                # A sanitizer keeps freed memory in quarantine: no measure there.
                if not sandbox.SANITIZED:
                    self.assertLess(testkit.status_kb(self.service.process.pid, "VmHWM"), idle + PEAK_ALLOWANCE_KB)
        self.assertEqual(self.service.log(), "")
        self.assertTrue(self.service.running())

    def test_calls_that_expect_no_reply(self):
        idle = testkit.status_kb(self.service.process.pid, "VmRSS")
        first, ping = rig.run_wire("silent", SILENT_CALLS).split()
        self.assertEqual(first, "org.freedesktop.DBus.Error.AccessDenied")
        # Read and dropped: nothing waits to be answered (32,768 of them once
        # made 38 MB and root waited 24 s).
        self.assertEqual(ping, "return")
        if not sandbox.SANITIZED:
            self.assertLess(testkit.status_kb(self.service.process.pid, "VmHWM"), idle + PEAK_ALLOWANCE_KB)
        reply = rig.call("UpdateUsageTime", reply_timeout=REPLY_SECONDS)
        self.assertIsNone(reply.error, reply)
        self.service.signal(15)
        self.assertEqual(self.service.wait(), 0)
        self.assertEqual(self.notify.messages(), ["STOPPING=1"])
        # Every one of them is counted as refused.
        self.assertTrue(self.service.log().endswith(f"Refused calls not logged: {SILENT_CALLS}\n"), self.service.log())

    def test_call_flood(self):
        # 80 connections with 128 refused calls in flight each (the bus lets a
        # connection have 128).
        with CallFlood(80) as flood:
            reply = rig.call("UpdateUsageTime", reply_timeout=REPLY_SECONDS)
            self.assertIsNone(reply.error, reply)
            self.assertEqual(rig.get_property("UsageTime", uid=NOBODY, reply_timeout=REPLY_SECONDS).value,
                             reply.value)
            self.assertTrue(flood.running(), "the flood ended before root was answered")
            [(returns, errors)] = flood.stop()
        # Every connection was refused (later calls of a refused caller are
        # answered last, at the bus's pace), and nothing was granted.
        self.assertEqual(returns, 0)
        self.assertGreaterEqual(errors, 80)
        # One line for each of the first refusals of the minute, a count for the rest.
        self.assertLessEqual(self.service.log().count("Failed to authorize sender"), 10)
        self.service.signal(15)
        self.assertEqual(self.service.wait(), 0)
        left_out = sum(int(n) for n in re.findall(r"^Refused calls not logged: (\d+)$", self.service.log(), re.M))
        self.assertGreaterEqual(left_out + self.service.log().count("Failed to authorize sender"), errors)


class TwoUsers(rig.ServiceTestCase):
    def test_two_users_flood_at_the_bus_limits(self):
        # Their held calls were one pool, and filled it: the rest were refused
        # at once, as fast as the bus could route them, and root waited 30 s.
        service = self.start_service()
        self.assertIsNone(rig.call("UpdateUsageTime").error)
        with CallFlood(USER_CONNECTIONS, USERS) as flood:
            reply = rig.call("UpdateUsageTime", reply_timeout=REPLY_SECONDS)
            self.assertIsNone(reply.error, reply)
            # Root: the flooders have every connection their users may have.
            self.assertEqual(rig.get_property("UsageTime", reply_timeout=REPLY_SECONDS).value, reply.value)
            self.assertTrue(flood.running(), "a flood ended before root was answered")
            counts = flood.stop()
        for returns, errors in counts:
            self.assertEqual(returns, 0)
            self.assertGreaterEqual(errors, USER_CONNECTIONS)
        self.assertTrue(service.running())
        self.assertTrue(testkit.has_owner(testkit.SERVICE))


class Descriptors(rig.ServiceTestCase):
    def setUp(self):
        super().setUp()
        # With the service manager's default limit of open files.
        self.service = self.start_service(wrapper=["prlimit", f"--nofile={OPEN_FILES_LIMIT}", "--"])

    def test_calls_that_bring_descriptors(self):
        # Refused calls that are answered last were held with every
        # descriptor sent with them: 8 connections x 128 calls x 16 filled the
        # service's table, and the bus dropped the service.
        sandbox.write(testkit.BOOT_COUNT, b"5")
        tally = {kind: int(n) for kind, n in (line.split() for line in rig.run_wire("fds", 8, 128, 16).splitlines())}
        self.assertEqual(tally.pop("org.freedesktop.DBus.Error.AccessDenied", 0), 8, tally)
        # The bus itself refuses to pass a descriptor to the service.
        self.assertEqual(list(tally), ["org.freedesktop.DBus.Error.NotSupported"], tally)
        self.assertTrue(testkit.has_owner(testkit.SERVICE))
        reply = rig.call("UpdateUsageTime", reply_timeout=REPLY_SECONDS)
        self.assertIsNone(reply.error, reply)
        self.assertEqual(rig.get_property("BootCount", uid=NOBODY, reply_timeout=REPLY_SECONDS).value, 5)
        self.assertLess(len(os.listdir(f"/proc/{self.service.process.pid}/fd")), 32)
        self.service.signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(), 0)
        self.assertEqual(self.notify.messages(), ["STOPPING=1"])


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
