"""A local user who connects, calls UpdateUsageTime and hangs up, again and
again, never waiting for an answer: each connection is a caller of its own,
and each once stayed queued for a check of its own, long after it had gone
(117 MB after 150 s of 32 such loops, and stopping took seconds)."""

import signal
import subprocess
import time

import rig
import sandbox
import testkit

LOOPS = 32
SECONDS = 60
# The service's peak memory under the flood, and what it keeps after it.
PEAK_KB = 16 * 1024
AFTER_KB = 4 * 1024
# How long root's call and the stop may take meanwhile. Root's call is
# judged beyond what the bus itself takes meanwhile, twice (the call and
# the check's question about root's user each cross it): a call at the bus
# driver, which answers without any service, can take a second on a loaded
# machine under this flood.
ROOT_SECONDS = 1.0
STOP_SECONDS = 2.0


class HangUps(rig.ServiceTestCase):
    def test_callers_who_hang_up_are_forgotten(self):
        service = self.start_service()
        # The access check makes its own connection on the first call.
        self.assertIsNone(rig.call("UpdateUsageTime").error)
        pid = service.process.pid
        # Under the emulator the process is qemu's, whose own memory comes on
        # top of the service's: there what the flood adds is measured.
        base = {field: testkit.status_kb(pid, field) if sandbox.EMULATOR else 0 for field in ("VmRSS", "RssAnon")}
        flood = subprocess.Popen(rig.wire_argv("hangups", LOOPS, SECONDS), stdout=subprocess.PIPE, text=True)
        self.addCleanup(rig.stop_process, flood)
        slowest = slowest_at_driver = 0.0
        while flood.poll() is None:
            started = time.monotonic()
            reply = rig.call("UpdateUsageTime", reply_timeout=10)
            slowest = max(slowest, time.monotonic() - started)
            self.assertIsNone(reply.error, reply)
            started = time.monotonic()
            reply = rig.call("GetId", interface="org.freedesktop.DBus", destination="org.freedesktop.DBus",
                             path="/org/freedesktop/DBus", reply_timeout=10)
            slowest_at_driver = max(slowest_at_driver, time.monotonic() - started)
            self.assertIsNone(reply.error, reply)
            time.sleep(0.5)
        connections = int(flood.communicate()[0])
        self.assertGreater(connections, 1000)
        if not sandbox.SANITIZED:
            self.assertLess(testkit.status_kb(pid, "VmHWM") - base["VmRSS"], PEAK_KB)
        self.assertLess(slowest, ROOT_SECONDS + 2 * slowest_at_driver)
        time.sleep(5)
        if not sandbox.SANITIZED:
            self.assertLess(testkit.status_kb(pid, "RssAnon") - base["RssAnon"], AFTER_KB)
        started = time.monotonic()
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait(), 0)
        self.assertLess(time.monotonic() - started, STOP_SECONDS)
        self.assertEqual(self.notify.messages(), ["STOPPING=1"])


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
