"""Sixty seconds without a request end the service in an orderly way. Really
waits: ctest runs it beside the other tests."""

import time

import rig
import sandbox
import testkit


class IdleExit(rig.ServiceTestCase):
    def test_idle_service_ends_itself(self):
        started = time.monotonic()
        service = self.start_service()
        self.assertEqual(service.wait(timeout=90), 0)
        waited = time.monotonic() - started
        self.assertGreaterEqual(waited, 60)
        self.assertLess(waited, 75)
        self.assertEqual(service.log(), testkit.IDLE_MESSAGE + "\n")
        self.assertEqual(self.notify.messages(), ["STOPPING=1"])
        self.assertFalse(testkit.has_owner(testkit.SERVICE))


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
