"""Several clients at once, granted, refused and reading: every call answered."""

import concurrent.futures
import re
import signal

import rig
import sandbox
import testkit
from testkit import NOBODY

CLIENTS = 8
CALLS_PER_CLIENT = 15


def client(number):
    """One client's calls, each a fresh connection: (what, reply) pairs."""
    results = []
    for i in range(CALLS_PER_CLIENT):
        kind = (number + i) % 3
        if kind == 0:
            results.append(("granted", rig.call("UpdateUsageTime")))
        elif kind == 1:
            results.append(("refused", rig.call("UpdateUsageTime", uid=NOBODY)))
        else:
            results.append(("read", rig.get_property("BootCount", uid=NOBODY)))
    return results


class Load(rig.ServiceTestCase):
    def test_parallel_clients(self):
        sandbox.write(testkit.BOOT_COUNT, b"3")
        service = self.start_service()
        with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
            results = [r for rs in pool.map(client, range(CLIENTS)) for r in rs]
        granted = [reply for what, reply in results if what == "granted"]
        for what, reply in results:
            with self.subTest(what=what, reply=reply):
                if what == "granted":
                    self.assertIsNone(reply.error)
                elif what == "refused":
                    self.assertEqual(testkit.error_of(reply), testkit.ACCESS_DENIED)
                else:
                    self.assertEqual(reply.value, 3)
        # One update at a time: the stored total is the last, largest, reply.
        self.assertEqual(int(sandbox.read(testkit.USAGE_TOTAL)), max(r.value for r in granted))
        self.assertTrue(service.running())
        # Every refusal is logged, or counted once the lines of a minute are
        # used up; the count is logged at the latest when the service stops.
        # Each client's 15 calls are five of each kind: 40 refusals, the
        # minute's 10 lines and 30 counted.
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait(), 0)
        log = service.log()
        self.assertEqual(log.count("Failed to authorize sender"), 10, log)
        left_out = re.findall(r"^Refused calls not logged: (\d+)$", log, re.M)
        self.assertEqual(sum(int(n) for n in left_out), 30, log)


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
