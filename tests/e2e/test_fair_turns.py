"""A user whom the shipped example polkit rule allows is answered in its turn
while another local user floods the access check: the checks take turns by
user, so the allowed user waits for the check under way and one of the
attacker's, however many connections and calls the attacker makes."""

import select
import signal
import subprocess
import time
import unittest

import rig
import sandbox
import testkit
import wire

# The rule's one member; the attacker is testkit.NOBODY, outside the group.
MEMBER = 2
# The access-policy library's bound on one check (platform/tellu).
CHECK_SECONDS = 5
# The stalled polkitd: the check under way runs out, then the allowed user's
# own does. Beyond those two bounds, what the bus and the clients' start take,
# which on a loaded machine (the whole suite at once) can be seconds; a third
# bound is the most that leaves, and far less than waiting behind the
# attacker's checks (a minute and more). The bench holds the two bounds.
STALL_ANSWER_SECONDS = 3 * CHECK_SECONDS
# The churn: connections that call, take the refusal and reconnect; fewer
# under the emulator, where the service runs many times slower.
CHURN_CONNECTIONS = 25 if sandbox.EMULATOR else 250
# Under the churn, the checks the service makes for others between the
# allowed user's call and its check: the one under way, the attacker's turn,
# and those it makes while it asks the bus for the new caller's user (one
# round trip). Before the turns, the allowed user's check waited behind
# every connection of the attacker's that waited (about all 250).
CHECKS_AHEAD_MAX = 10
ALLOWED_CALLS = 5
# The stall's flood: connections x calls in flight each, as many as the bus
# lets a connection have pending. More never reach the service: the bus
# refuses them itself, and logs each refusal (hundreds of megabytes on the
# rig's scratch storage).
STALL_CONNECTIONS, STALL_IN_FLIGHT = 12, 128
FLOOD_SECONDS = 300
STAGE_SECONDS = 120
CHECK_MATCH = ("type='method_call',interface='org.freedesktop.PolicyKit1.Authority',"
               "member='CheckAuthorization'")


def line_of(process, seconds, what):
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    if not ready:
        raise AssertionError("timed out waiting for " + what)
    return process.stdout.readline().strip()


class FairTurns(rig.ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.grant_by_example_rule(MEMBER)
        self.service = self.start_service()

    def flooder(self, *args):
        """wire.py as the attacker, its output a pipe (unbuffered: a line read
        reads nothing after it, which select() would then not see coming)."""
        process = subprocess.Popen(rig.wire_argv(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.addCleanup(self.end, process)
        return process

    @staticmethod
    def end(process):
        rig.stop_process(process)
        process.stdout.close()
        process.stderr.close()

    def counts_of(self, flooder):
        """Ends a flooder: the replies it counted (returns, errors)."""
        flooder.terminate()
        out, err = flooder.communicate(timeout=60)
        self.assertEqual(flooder.returncode, 0, err)
        returns, errors = out.decode().split()[-3::2]
        return int(returns), int(errors)

    def member_call(self, reply_timeout=20):
        """The member's UpdateUsageTime on a fresh connection: its reply and
        the seconds it took."""
        start = time.monotonic()
        reply = testkit.Reply(subprocess.run(testkit.as_user(MEMBER, login=True) + testkit.call_argv("UpdateUsageTime",
                                                                             reply_timeout=reply_timeout),
                                             capture_output=True, text=True, timeout=reply_timeout + 30))
        return reply, time.monotonic() - start

    # Under the sanitizers the service is so much slower that polkitd, busy
    # with the churn's own checks, can answer the member's after the
    # library's 5 seconds: a check that ran out, not a turn missed.
    @unittest.skipIf(sandbox.SANITIZED, "polkitd's answers under the churn can outlast the check's bound")
    def test_the_allowed_user_is_checked_in_its_turn_under_churn(self):
        # The member's client, one connection, calling when told; its
        # unique name found while the bus is quiet.
        member = subprocess.Popen(testkit.as_user(MEMBER, login=True) + rig.wire_argv("prompted", uid=0), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)
        self.addCleanup(rig.stop_process, member)
        name = testkit.wait_until(lambda: testkit.connections_of(member.pid), 20, "the member's connection")[0]

        def call():
            member.stdin.write("\n")
            member.stdin.flush()
            return line_of(member, 60, "the member's answer")

        self.assertEqual(call(), "return")

        # Root's monitor of every check the service asks polkitd for, and of
        # the member's calls.
        monitor = wire.Connection()
        self.addCleanup(monitor.close)
        monitor.call_driver("BecomeMonitor", "asu", [CHECK_MATCH, f"type='method_call',sender='{name}'"], 0,
                            interface="org.freedesktop.DBus.Monitoring")
        monitor.sock.settimeout(60)

        def checks_ahead():
            """The checks for others between the member's call and its own."""
            ahead = None
            while True:
                kind, header, body = monitor.receive_raw()
                fields = wire.header_fields(header)
                if fields.get(wire.SENDER) == name and fields.get(wire.MEMBER) == "UpdateUsageTime":
                    ahead = 0
                elif fields.get(wire.MEMBER) == "CheckAuthorization" and ahead is not None:
                    if name.encode() in body:
                        return ahead
                    ahead += 1

        churn = self.flooder("churn", CHURN_CONNECTIONS, FLOOD_SECONDS)
        self.assertEqual(line_of(churn, STAGE_SECONDS, "the churn's first answer"), b"churning")
        # The churn at its full strength: every connection answered once.
        time.sleep(2)
        for _ in range(ALLOWED_CALLS):
            with self.subTest("a call under the churn"):
                self.assertEqual(call(), "return")
                self.assertLessEqual(checks_ahead(), CHECKS_AHEAD_MAX)
            time.sleep(0.2)
        self.assertIsNone(churn.poll(), "the churn ended before the member's calls were answered")
        returns, errors = self.counts_of(churn)
        self.assertEqual(returns, 0)
        self.assertGreater(errors, CHURN_CONNECTIONS)
        self.assertTrue(self.service.running())

    def test_the_allowed_user_is_answered_within_two_checks_at_a_stalled_polkitd(self):
        # polkitd stalled, as a flood of its own would stall it: every check
        # but root's runs out after the library's bound.
        self.polkit.daemon.send_signal(signal.SIGSTOP)
        self.addCleanup(self.polkit.daemon.send_signal, signal.SIGCONT)
        # Each connection a caller waiting for its check, once the bus has
        # read the flood's first calls.
        flood = self.flooder("calls", STALL_CONNECTIONS, STALL_IN_FLIGHT, FLOOD_SECONDS)
        self.assertEqual(line_of(flood, STAGE_SECONDS, "the bus to read the flood's first calls"), b"filled")
        for pause in (0, 2.5):
            # At two moments of the check under way.
            time.sleep(pause)
            with self.subTest("a call at the stalled polkitd", after=pause):
                reply, seconds = self.member_call(reply_timeout=90)
                # Before turns by user: AccessDenied after 65 s.
                self.assertEqual(testkit.error_of(reply), testkit.ACCESS_DENIED)
                self.assertLess(seconds, STALL_ANSWER_SECONDS)
        # Root is checked first, without polkitd.
        reply = rig.call("UpdateUsageTime", reply_timeout=2 * CHECK_SECONDS)
        self.assertIsNone(reply.error, reply)
        # polkitd back: the member is granted in its turn.
        self.polkit.daemon.send_signal(signal.SIGCONT)
        reply, _ = self.member_call(reply_timeout=4 * CHECK_SECONDS)
        self.assertIsNone(reply.error, reply)
        self.assertIsNone(flood.poll(), "the flood ended before the member was answered")
        returns, errors = self.counts_of(flood)
        self.assertEqual(returns, 0)
        self.assertGreater(errors, STALL_CONNECTIONS)
        self.assertTrue(self.service.running())


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
