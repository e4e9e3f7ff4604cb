"""The bus service on a private system bus with a real polkitd: its object,
its access check, and how it starts and fails to start."""

import os
import re
import select
import signal
import subprocess
import time
import unittest

import rig
import sandbox
import testkit
from rig import STOPPED
from testkit import ACCESS_DENIED, NOBODY, NOT_MOUNTED, error_of

UPDATE_FAILED = ("org.freedesktop.DBus.Error.Failed", "Failed to update and read the uptime")

# Lines of one kind that callers can provoke, logged at most a minute.
LOG_LINES = 10

# The properties, and the counter file each reads.
PROPERTIES = testkit.COUNTERS


class BusObject(rig.ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.service = self.start_service()

    def assert_alive(self):
        self.assertTrue(self.service.running())
        self.assertIsNone(rig.call("Ping", interface="org.freedesktop.DBus.Peer").error)

    def test_properties_read_their_files_every_time(self):
        for name, path in PROPERTIES.items():
            with self.subTest(name):
                for uid in (0, NOBODY):
                    self.assertEqual(rig.get_property(name, uid=uid).value, 0, "absent file")
                for text, value in ((b"17", 17), (b"-3", -3), (b"2147483647", 2147483647), (b"18", 18)):
                    sandbox.write(path, text)
                    self.assertEqual(rig.get_property(name, uid=NOBODY).value, value)
                os.unlink(path)
                self.assertEqual(rig.get_property(name).value, 0, "file removed again")

    def test_get_all_reads_every_property(self):
        for number, path in enumerate(PROPERTIES.values(), start=11):
            sandbox.write(path, str(number))
        r = subprocess.run(testkit.as_user(NOBODY) + ["busctl", "--system", "call", testkit.SERVICE, testkit.OBJECT,
                                                      "org.freedesktop.DBus.Properties", "GetAll", "s", testkit.SERVICE],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(dict(re.findall(r'"(\w+)" i (-?\d+)', r.stdout)),
                         {name: str(number) for number, name in enumerate(PROPERTIES, start=11)})

    def test_reading_the_usage_time_adds_nothing(self):
        sandbox.write(testkit.USAGE_TOTAL, b"100")
        self.assertEqual([rig.get_property("UsageTime").value for _ in range(3)], [100] * 3)
        self.assertFalse(os.path.exists(testkit.SNAPSHOT))

    def test_set_is_refused_and_changes_nothing(self):
        sandbox.write(testkit.BOOT_COUNT, b"4")
        for uid in (0, NOBODY):
            reply = rig.call("Set", "string:" + testkit.SERVICE, "string:BootCount", "variant:int32:9",
                             interface="org.freedesktop.DBus.Properties", uid=uid)
            self.assertEqual(reply.error, "org.freedesktop.DBus.Error.PropertyReadOnly", reply)
        self.assertEqual(sandbox.read(testkit.BOOT_COUNT), b"4")
        self.assertEqual(rig.get_property("BootCount").value, 4)

    def test_update_as_root(self):
        sandbox.write(testkit.USAGE_TOTAL, b"1000")
        snapshot = sandbox.uptime()
        sandbox.write(testkit.SNAPSHOT, str(snapshot))
        reply = rig.call("UpdateUsageTime")
        # Only the seconds since the snapshot are added (on a loaded machine,
        # or under the emulator, the call may take more than one).
        took = sandbox.uptime() - snapshot
        self.assertIsNone(reply.error, reply)
        self.assertTrue(1000 <= reply.value <= 1000 + took + 1, (reply.value, took))
        self.assertEqual(sandbox.read(testkit.USAGE_TOTAL), str(reply.value).encode())
        self.assertEqual(rig.get_property("UsageTime").value, reply.value)
        self.assertEqual(self.service.log(), "")

    def test_first_update_of_a_boot_counts_the_whole_uptime(self):
        before = sandbox.uptime()
        reply = rig.call("UpdateUsageTime")
        # The kernel rounds the uptime that sysinfo gives up to the next second.
        self.assertTrue(before <= reply.value <= sandbox.uptime() + 1, reply)
        self.assertEqual(sandbox.read(testkit.USAGE_TOTAL), str(reply.value).encode())
        self.assertTrue(before <= int(sandbox.read(testkit.SNAPSHOT)) <= sandbox.uptime() + 1)

    def test_unprivileged_caller_is_refused(self):
        monitor = self.monitor()
        sandbox.write(testkit.USAGE_TOTAL, b"1000")
        sandbox.write(testkit.SNAPSHOT, b"5")
        self.assertEqual(error_of(rig.call("UpdateUsageTime", uid=NOBODY)), ACCESS_DENIED)
        self.assertEqual((sandbox.read(testkit.USAGE_TOTAL), sandbox.read(testkit.SNAPSHOT)), (b"1000", b"5"))
        (caller,) = [call.sender for call in monitor.calls("UpdateUsageTime")]
        self.assertRegex(caller, r"^:1\.\d+$")
        self.assertEqual(self.service.log(), f"Failed to authorize sender: sender = {caller}, message = "
                         f"{caller} is not authorized for {rig.ACTION}\n")
        self.assertTrue(self.service.running())

    def test_a_refused_caller_stays_refused(self):
        # One connection, many calls at once: the first is refused by polkit,
        # the others without asking it again, answered after everyone else's.
        answers = rig.run_wire("again", 30).split()
        self.assertEqual(answers, [ACCESS_DENIED[0]] * 30)
        self.assertEqual(self.service.log().count("Failed to authorize sender"), 1)
        self.assertFalse(os.path.exists(testkit.USAGE_TOTAL))
        # Refused at the end of the service, too: every call is answered (as
        # many as the bus lets one connection have pending).
        caller = subprocess.Popen(rig.wire_argv("again", 128), stdout=subprocess.PIPE, text=True)
        testkit.wait_until(lambda: self.service.log().count("Failed to authorize sender") == 2, 10, "the second caller")
        self.service.signal(signal.SIGTERM)
        out, _ = caller.communicate(timeout=60)
        self.assertEqual(out.split(), [ACCESS_DENIED[0]] * 128)
        self.assertEqual(self.service.wait(), 0)
        self.assertTrue(self.service.log().endswith("Refused calls not logged: 156\n"), self.service.log())

    def test_unprivileged_caller_allowed_by_a_local_rule(self):
        self.polkit.allow(NOBODY)
        sandbox.write(testkit.USAGE_TOTAL, b"50")
        reply = rig.call("UpdateUsageTime", uid=NOBODY)
        self.assertIsNone(reply.error, reply)
        self.assertEqual(sandbox.read(testkit.USAGE_TOTAL), str(reply.value).encode())
        self.assertGreaterEqual(reply.value, 50)
        self.assertEqual(self.service.log(), "")

    def test_without_polkitd_only_root_is_granted(self):
        self.polkit.stop()
        sandbox.write(testkit.USAGE_TOTAL, b"1000")
        self.assertEqual(error_of(rig.call("UpdateUsageTime", uid=NOBODY)), ACCESS_DENIED)
        self.assertEqual(sandbox.read(testkit.USAGE_TOTAL), b"1000")
        self.assertRegex(self.service.log(), r"^Failed to authorize sender: sender = :1\.\d+, message = "
                         r"Could not ask polkit: .*\n$")
        reply = rig.call("UpdateUsageTime")
        self.assertIsNone(reply.error, reply)
        self.assertEqual(sandbox.read(testkit.USAGE_TOTAL), str(reply.value).encode())
        # And back: the service's policy connection survives polkitd's restart.
        self.polkit.start()
        self.assertEqual(error_of(rig.call("UpdateUsageTime", uid=NOBODY)), ACCESS_DENIED)
        self.assertIn("is not authorized for", self.service.log().splitlines()[-1])

    def test_unanswered_policy_check_is_a_refusal_after_5_seconds(self):
        self.polkit.daemon.send_signal(signal.SIGSTOP)
        started = time.monotonic()
        self.assertEqual(error_of(rig.call("UpdateUsageTime", uid=NOBODY)), ACCESS_DENIED)
        self.assertTrue(4.9 <= time.monotonic() - started < 8, (time.monotonic() - started, self.service.log()))
        self.assertRegex(self.service.log(), r"^Failed to authorize sender: sender = :1\.\d+, message = "
                         r"Could not ask polkit: no answer within 5 seconds\n$")
        self.assertFalse(os.path.exists(testkit.USAGE_TOTAL))
        self.assertIsNone(rig.call("UpdateUsageTime").error)

    def test_access_policy_that_cannot_start(self):
        # The policy library opens its own bus connection on the first call;
        # with the bus's socket moved away, only that connection fails.
        moved = rig.BUS_SOCKET + ".moved"
        address = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
        os.rename(rig.BUS_SOCKET, moved)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + moved
        try:
            # Each call on a connection of its own, and so a check of its own.
            replies = [rig.call("UpdateUsageTime") for _ in range(LOG_LINES + 5)]
        finally:
            os.rename(moved, rig.BUS_SOCKET)
            os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
        self.assertEqual({error_of(reply) for reply in replies},
                         {("org.freedesktop.DBus.Error.Failed", "Failed to initiate tellu")})
        # A line each, as many as a minute may have.
        self.assertEqual(self.service.log(), LOG_LINES * ("tellu_init failed, error Could not connect to the system "
                                                          "bus: No such file or directory\n"))
        self.assertFalse(os.path.exists(testkit.USAGE_TOTAL))
        # The next call makes the connection after all.
        self.assertIsNone(rig.call("UpdateUsageTime").error)
        self.service.signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(), 0)
        self.assertTrue(self.service.log().endswith("Failed tellu_init calls not logged: 5\n"), self.service.log())

    def test_failed_updates_are_logged_within_a_limit(self):
        os.makedirs(testkit.USAGE_TOTAL)
        for _ in range(LOG_LINES + 2):
            self.assertEqual(error_of(rig.call("UpdateUsageTime")), UPDATE_FAILED)
        # Each failure's two lines, for as many failures as a minute may have.
        self.assertEqual(self.service.log(), LOG_LINES * (f"Could not read: Failed to read file '{testkit.USAGE_TOTAL}'"
                                                          ": Is a directory\nFailed to update the total usage time\n"))
        self.service.signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(), 0)
        self.assertTrue(self.service.log().endswith("Failed updates not logged: 2\n"), self.service.log())

    def test_wrong_calls_are_answered_with_errors(self):
        cases = [
            (("UpdateUsageTime", "int32:1"), {}, "org.freedesktop.DBus.Error.InvalidArgs"),
            (("UpdateUsageTime", "string:x"), {"uid": NOBODY}, "org.freedesktop.DBus.Error.InvalidArgs"),
            (("ResetUsageTime",), {}, "org.freedesktop.DBus.Error.UnknownMethod"),
            (("BootCount",), {}, "org.freedesktop.DBus.Error.UnknownMethod"),
            (("Get", "string:" + testkit.SERVICE, "string:Uptime"),
             {"interface": "org.freedesktop.DBus.Properties"}, "org.freedesktop.DBus.Error.UnknownProperty"),
            (("Get", "string:com.norvane.Other", "string:BootCount"),
             {"interface": "org.freedesktop.DBus.Properties"}, "org.freedesktop.DBus.Error.UnknownProperty"),
            (("Get", "string:" + testkit.SERVICE),
             {"interface": "org.freedesktop.DBus.Properties"}, "org.freedesktop.DBus.Error.InvalidArgs"),
            # The bus policy lets through only the interfaces that the object has.
            (("UpdateUsageTime",), {"interface": "com.norvane.Other"}, "org.freedesktop.DBus.Error.AccessDenied"),
        ]
        for args, options, error in cases:
            with self.subTest(args=args, **options):
                self.assertEqual(rig.call(*args, **options).error, error)
        self.assertFalse(os.path.exists(testkit.USAGE_TOTAL))
        other_object = subprocess.run(["busctl", "--system", "get-property", testkit.SERVICE,
                                       "/com/norvane/Other", testkit.SERVICE, "BootCount"],
                                      capture_output=True, text=True)
        self.assertNotEqual(other_object.returncode, 0)
        self.assert_alive()
        self.assertEqual(self.service.log(), "")

    def test_name_already_owned(self):
        second = rig.Service(wait_for_name=False)
        with second:
            self.assertEqual(second.wait(), 1)
        self.assertEqual(second.log(), "Failed to acquire service name: File exists\n")
        # Nothing was queued or taken over: the first owner keeps the name.
        self.assertEqual(testkit.bus_call("GetNameOwner", "s", testkit.SERVICE)[1].strip('"'), self.service.unique_name)
        self.assert_alive()


class PartitionNotMounted(rig.ServiceTestCase):
    """The persistent partition is not mounted (none is configured, or its
    mount failed): every read and every update is answered at once with an
    error, never a 0 that a fleet's monitoring would take for a reset, and
    nothing is written beneath the mount point. Asked anew for each call:
    once the partition is there, the same service serves it."""

    def test_reads_and_updates_are_refused_until_it_is_mounted(self):
        sandbox.unmount_partition()
        service = self.start_service()
        monitor = self.monitor()
        for uid in (0, NOBODY):
            with self.subTest(uid=uid):
                for name in PROPERTIES:
                    self.assertEqual(error_of(rig.get_property(name, uid=uid)), NOT_MOUNTED, name)
                self.assertEqual(error_of(rig.call("GetAll", "string:" + testkit.SERVICE, uid=uid,
                                                   interface="org.freedesktop.DBus.Properties")), NOT_MOUNTED)
                # Before the access check: polkitd is never asked.
                self.assertEqual(error_of(rig.call("UpdateUsageTime", uid=uid)), NOT_MOUNTED)
        self.assertEqual(monitor.calls("CheckAuthorization", destination=rig.POLKIT), [])
        self.assertEqual(os.listdir(testkit.PARTITION), [])
        self.assertFalse(os.path.exists(testkit.SNAPSHOT))
        self.assertEqual(service.log(), "")

        sandbox.mount_tmpfs(testkit.PARTITION, "mode=0755")
        sandbox.write(testkit.BOOT_COUNT, b"7")
        self.assertEqual(rig.get_property("BootCount", uid=NOBODY).value, 7)
        reply = rig.call("UpdateUsageTime")
        self.assertIsNone(reply.error, reply)
        self.assertEqual(sandbox.read(testkit.USAGE_TOTAL), str(reply.value).encode())
        self.assertTrue(service.running())


class SlowPolicyDaemon(rig.ServiceTestCase):
    """polkitd does not answer (stopped, as if flooded by another user): every
    check but root's waits for its 5-second bound."""

    def setUp(self):
        super().setUp()
        self.polkit.allow(NOBODY)
        self.service = self.start_service()
        self.monitor = self.monitor()
        self.polkit.daemon.send_signal(signal.SIGSTOP)

    def test_everyone_else_is_served_while_a_check_waits(self):
        # An allowed user's call, on a connection that calls again later.
        user = subprocess.Popen(rig.wire_argv("prompted"), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(rig.stop_process, user)
        user.stdin.write("\n")
        user.stdin.flush()
        self.monitor.wait_for_calls(1, "UpdateUsageTime")
        # Other users' checks wait behind it...
        others = [subprocess.Popen(testkit.call_argv("UpdateUsageTime", uid=uid, reply_timeout=60),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for uid in (1, 2, 3)]
        for other in others:
            self.addCleanup(rig.stop_process, other)
        self.monitor.wait_for_calls(4, "UpdateUsageTime")
        # ...a read is answered at once, while the first check still waits...
        sandbox.write(testkit.BOOT_COUNT, b"3")
        self.assertEqual(rig.get_property("BootCount", uid=NOBODY).value, 3)
        self.assertIsNone(user.poll())
        self.assertFalse(select.select([user.stdout], [], [], 0)[0], "the check did not wait")
        # ...and root's check goes ahead of theirs.
        reply = rig.call("UpdateUsageTime", reply_timeout=60)
        self.assertIsNone(reply.error, reply)
        self.assertEqual([other.poll() for other in others], [None] * 3)
        # The check that ran out of time refused the call, and is not remembered.
        self.assertEqual(user.stdout.readline().strip(), ACCESS_DENIED[0])
        self.assertIn("message = Could not ask polkit: no answer within 5 seconds\n", self.service.log())
        self.polkit.daemon.send_signal(signal.SIGCONT)
        user.stdin.write("\n")
        user.stdin.flush()
        self.assertEqual(user.stdout.readline().strip(), "return")
        for other in others:
            self.assertEqual(error_of(rig.reply_of(other)), ACCESS_DENIED)

    def test_a_new_root_connection_is_asked_about_before_a_backlog(self):
        # While a check waits, the service asks the real bus driver for each
        # new caller's user, a few at a time, and root's new connection goes
        # ahead (the access checks' unit tests hold the exact order). Root's
        # connection, coming after a hundred others, once waited for all of
        # their answers: during a flood at the bus's limits each batch took
        # the bus a second or more.
        waiting = subprocess.Popen(testkit.call_argv("UpdateUsageTime", uid=NOBODY, reply_timeout=60),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(rig.stop_process, waiting)
        self.monitor.wait_for_calls(1, "UpdateUsageTime")
        others = subprocess.Popen(rig.wire_argv("calls", 100, 1, 60), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(rig.stop_process, others)
        self.monitor.wait_for_calls(101, "UpdateUsageTime")
        reply = rig.call("UpdateUsageTime", reply_timeout=60)
        self.assertIsNone(reply.error, reply)
        root_name = self.monitor.calls("UpdateUsageTime")[-1].sender
        asked = [m.args[0] for m in self.monitor.calls("GetConnectionUnixUser", destination="org.freedesktop.DBus",
                                                          sender=self.service.unique_name)]
        self.assertEqual(len(set(asked)), len(asked), "a caller was asked about twice")
        self.assertIn(root_name, asked)

    def test_stop_while_a_check_waits(self):
        # The check under way waits for polkitd; root's waits behind it. The
        # end cuts both short: that is no refusal, and neither is told so.
        callers = []
        for uid in (NOBODY, 0):
            callers.append(subprocess.Popen(testkit.call_argv("UpdateUsageTime", uid=uid), stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True))
            self.monitor.wait_for_calls(len(callers), "UpdateUsageTime")
        started = time.monotonic()
        self.service.signal(signal.SIGTERM)
        self.assertEqual(self.service.wait(), 0)
        # Well before the check's 5 seconds are up.
        self.assertLess(time.monotonic() - started, 4.5)
        self.assertEqual(self.notify.messages(), ["STOPPING=1"])
        for caller in callers:
            self.assertEqual(error_of(rig.reply_of(caller)), STOPPED)
        self.assertEqual(self.service.log(), "")


class UnreadableCounters(rig.ServiceTestCase):
    """What the service cannot read at a counter's path (the unit tests hold
    the table of what that may be), as the bus meets it: a property read
    gives 0, UpdateUsageTime fails and overwrites nothing, a refused caller
    is refused all the same, and the service goes on: once the path is
    cleared, the next update succeeds. It runs as the unit runs it, as root
    without capabilities."""

    def test_reads_give_0_and_the_update_keeps_the_total(self):
        def not_ours(path):
            # Mode 0000 and another user's: its mode is not ours to give back.
            sandbox.write(path, "1000", mode=0)
            os.chown(path, NOBODY, NOBODY)

        def entry(path):
            st = os.lstat(path)
            return st.st_mode, st.st_uid, sandbox.read(path) if os.path.isfile(path) else None

        cases = (  # name, arrangement at the total's path, why the update cannot read it
            ("a FIFO", os.mkfifo, "Failed to read file '{}': not a regular file"),
            ("a directory", os.mkdir, "Failed to read file '{}': Is a directory"),
            ("another user's file of mode 0000", not_ours, "Failed to open file '{}': Permission denied"),
        )
        service = self.start_service(wrapper=sandbox.WITHOUT_CAPABILITIES)
        os.makedirs(testkit.STATE_DIR, exist_ok=True)
        expected_log = ""
        for name, arrange, why in cases:
            with self.subTest(name):
                arrange(testkit.USAGE_TOTAL)
                before = entry(testkit.USAGE_TOTAL)
                self.assertEqual(rig.get_property("UsageTime", uid=NOBODY).value, 0)
                # A property read logs nothing.
                self.assertEqual(service.log(), expected_log)
                self.assertEqual(error_of(rig.call("UpdateUsageTime")), UPDATE_FAILED)
                expected_log += (f"Could not read: {why.format(testkit.USAGE_TOTAL)}\n"
                                 "Failed to update the total usage time\n")
                self.assertEqual(service.log(), expected_log)
                # The refusal comes before any write: a refused caller never reaches it.
                self.assertEqual(error_of(rig.call("UpdateUsageTime", uid=NOBODY)), ACCESS_DENIED)
                self.assertRegex(service.log()[len(expected_log):], r"^Failed to authorize sender: sender = "
                                 rf":1\.\d+, message = :1\.\d+ is not authorized for {re.escape(rig.ACTION)}\n$")
                expected_log = service.log()
                self.assertEqual(entry(testkit.USAGE_TOTAL), before)
                self.assertFalse(os.path.exists(testkit.SNAPSHOT))
                subprocess.run(["rm", "-rf", testkit.USAGE_TOTAL], check=True)
                self.assertIsNone(rig.call("UpdateUsageTime").error)
                os.unlink(testkit.USAGE_TOTAL)
                os.unlink(testkit.SNAPSHOT)
        self.assertTrue(service.running())
        self.assertIsNone(rig.call("Ping", interface="org.freedesktop.DBus.Peer").error)


class HeldLock(rig.ServiceTestCase):
    """A stuck updater holds the store's lock: the service's update waits a
    bounded time, and a SIGTERM is answered at once."""

    def setUp(self):
        super().setUp()
        self.service = self.start_service()
        os.makedirs(testkit.STATE_DIR)

    def test_a_stuck_updater(self):
        monitor = self.monitor()
        held = f"Failed to lock {testkit.LOCK}: "
        with rig.lock_held(testkit.LOCK):
            self.assertEqual(error_of(rig.call("UpdateUsageTime")), UPDATE_FAILED)
            self.assertEqual(self.service.log(), held + "another update has held it for 5 seconds\n"
                             "Failed to update the total usage time\n")
            # SIGTERM while the next update waits: the wait ends at once, the
            # caller gets its error, and termination begins.
            caller = subprocess.Popen(testkit.call_argv("UpdateUsageTime"), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            monitor.wait_for_calls(2, "UpdateUsageTime")
            time.sleep(1)
            self.service.signal(signal.SIGTERM)
            testkit.wait_until(lambda: self.notify.messages() == ["STOPPING=1"], 3, "STOPPING=1 before the wait's end")
            reply = rig.reply_of(caller)
        self.assertEqual(error_of(reply), UPDATE_FAILED)
        self.assertEqual(self.service.wait(), 0)
        self.assertTrue(self.service.log().endswith(held + "the service is asked to stop\n"
                                                    "Failed to update the total usage time\n"), self.service.log())
        self.assertFalse(os.path.exists(testkit.USAGE_TOTAL))


class ShippedBusPolicy(rig.ServiceTestCase):
    def request_name(self, uid):
        return rig.call("RequestName", "string:" + testkit.SERVICE, "uint32:0", destination="org.freedesktop.DBus",
                        path="/org/freedesktop/DBus", interface="org.freedesktop.DBus", uid=uid)

    def test_only_root_may_own_the_name(self):
        self.assertEqual(self.request_name(NOBODY).error, "org.freedesktop.DBus.Error.AccessDenied")
        reply = self.request_name(0)
        self.assertIsNone(reply.error, reply)


class Notification(rig.ServiceTestCase):
    """What reaches the service manager, with and without one."""

    def test_notification_socket(self):
        cases = [
            ({}, ["STOPPING=1"], ""),
            ({"NOTIFY_SOCKET": None}, [], ""),
            ({"NOTIFY_SOCKET": "/run/no-such-socket"}, [], "Failed to notify systemd\n"),
        ]
        for env, received, log in cases:
            with self.subTest(env=env), rig.Service(env=env) as service:
                service.signal(signal.SIGTERM)
                self.assertEqual(service.wait(), 0)
                self.assertEqual(self.notify.messages(), received)
                self.assertEqual(service.log(), log)
                self.assertFalse(testkit.has_owner(testkit.SERVICE))
                self.notify.received.clear()


class WithoutBus(unittest.TestCase):
    def setUp(self):
        sandbox.reset()

    def test_no_system_bus(self):
        cases = [
            ("unix:path=/run/dbus/system_bus_socket", "No such file or directory"),
            ("unix:path=/run/not-a-socket", "Connection refused"),
        ]
        sandbox.write("/run/not-a-socket", b"")
        for address, text in cases:
            with self.subTest(address), rig.Service(env={"DBUS_SYSTEM_BUS_ADDRESS": address},
                                                    wait_for_name=False) as service:
                self.assertEqual(service.wait(), 1)
                self.assertEqual(service.log(), f"Failed to connect to the system bus: {text}\n")


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
