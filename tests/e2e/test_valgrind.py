"""The service under valgrind through granted, refused and failing calls:
no memory error, no leak, no data race (helgrind, DRD), and an orderly
exit."""

import itertools
import os
import re
import signal
import subprocess
import time
import unittest

import rig
import sandbox
import testkit
from testkit import NOBODY

VALGRIND_LOG = rig.RIG_DIR + "/valgrind.log"
ERROR_EXIT = 99
# Each tool's own options, beside the common ones.
TOOLS = {
    "memcheck": ["--leak-check=full", "--show-leak-kinds=definite,indirect",
                 "--errors-for-leak-kinds=definite,indirect"],
    "helgrind": [],
    "drd": [],
}
# glibc unmaps an ended thread's stack, and its thread-local storage with it,
# at once instead of keeping it for the next thread: a late access there is
# then an error that the tools see.
NO_STACK_CACHE = {"GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0"}


@unittest.skipIf(sandbox.EMULATOR, "valgrind does not run under the emulator")
@unittest.skipIf(sandbox.SANITIZED, "the binary is built with AddressSanitizer")
class Valgrind(rig.ServiceTestCase):
    def under_valgrind(self, tool="memcheck"):
        return rig.Service(wrapper=["valgrind", "--tool=" + tool, *TOOLS[tool], f"--error-exitcode={ERROR_EXIT}",
                                    "--log-file=" + VALGRIND_LOG], env=NO_STACK_CACHE)

    def start_under_valgrind(self):
        return self.enterContext(self.under_valgrind())

    def assert_clean_end(self, service):
        status = service.wait(timeout=60)
        notified = self.notify.take()
        report = sandbox.read(VALGRIND_LOG).decode()
        self.assertEqual(status, 0, report)
        self.assertIn("ERROR SUMMARY: 0 errors from 0 contexts", report)
        for kind in ("definitely", "indirectly"):
            lost = re.search(kind + r" lost: ([\d,]+) bytes", report)
            self.assertTrue(lost is None or lost.group(1) == "0", report)
        self.assertEqual(notified, ["STOPPING=1"])

    def call_stuck_in_its_check(self):
        """A call of 65534's whose check waits at a stopped polkitd: its dbus-send."""
        self.polkit.daemon.send_signal(signal.SIGSTOP)
        caller = subprocess.Popen(testkit.call_argv("UpdateUsageTime", uid=NOBODY), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        # Long enough for the call to reach the check, not for the check to end.
        time.sleep(2)
        return caller

    def test_stop_while_a_check_waits(self):
        # The policy thread is inside the library when the service ends.
        service = self.start_under_valgrind()
        self.assertIsNone(rig.call("UpdateUsageTime").error)
        caller = self.call_stuck_in_its_check()
        service.signal(signal.SIGTERM)
        self.assert_clean_end(service)
        self.assertEqual(testkit.error_of(rig.reply_of(caller)), rig.STOPPED)

    def test_no_leak_and_no_error(self):
        service = self.start_under_valgrind()
        for _ in range(20):
            self.assertIsNone(rig.call("UpdateUsageTime").error)
            self.assertEqual(rig.call("UpdateUsageTime", uid=NOBODY).error, "org.freedesktop.DBus.Error.AccessDenied")
            self.assertEqual(rig.get_property("UsageTime").value, int(sandbox.read(testkit.USAGE_TOTAL)))
            self.assertEqual(rig.call("UpdateUsageTime", "int32:1").error, "org.freedesktop.DBus.Error.InvalidArgs")
        # A refused caller calling again: its later calls are answered last.
        again = rig.run_wire("again", 20).split()
        self.assertEqual(again, ["org.freedesktop.DBus.Error.AccessDenied"] * 20)
        self.polkit.allow(NOBODY)
        self.assertIsNone(rig.call("UpdateUsageTime", uid=NOBODY).error)
        self.polkit.stop()
        self.assertEqual(rig.call("UpdateUsageTime", uid=NOBODY).error, "org.freedesktop.DBus.Error.AccessDenied")
        os.unlink(testkit.USAGE_TOTAL)
        os.makedirs(testkit.USAGE_TOTAL)
        self.assertEqual(rig.call("UpdateUsageTime").error, "org.freedesktop.DBus.Error.Failed")

        service.signal(signal.SIGTERM)
        self.assert_clean_end(service)

    def test_no_data_race(self):
        # At the stop the policy thread has ended (and is joined), or is
        # inside a check (and the process ends without it).
        for tool, check_under_way in itertools.product(("helgrind", "drd"), (False, True)):
            with self.subTest(tool=tool, check_under_way=check_under_way), self.under_valgrind(tool) as service:
                self.assertIsNone(rig.call("UpdateUsageTime").error)
                self.assertEqual(rig.call("UpdateUsageTime", uid=NOBODY).error,
                                 "org.freedesktop.DBus.Error.AccessDenied")
                if check_under_way:
                    caller = self.call_stuck_in_its_check()
                service.signal(signal.SIGTERM)
                self.assert_clean_end(service)
                if check_under_way:
                    self.assertEqual(testkit.error_of(rig.reply_of(caller)), rig.STOPPED)
                    self.polkit.daemon.send_signal(signal.SIGCONT)


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
