"""A request every 50 seconds keeps the service running well past 60 seconds.
Really waits (about 110 seconds): ctest runs it beside the other tests."""

import signal
import time

import rig
import sandbox


class KeepAlive(rig.ServiceTestCase):
    def test_a_request_every_50_seconds(self):
        service = self.start_service()
        started = time.monotonic()
        for round in (1, 2):
            time.sleep(started + 50 * round - time.monotonic())
            self.assertTrue(service.running())
            self.assertEqual(rig.get_property("BootCount").value, 0)
        # Past 110 seconds, 10 after the last request: still there, never idle.
        time.sleep(started + 110 - time.monotonic())
        self.assertTrue(service.running())
        self.assertEqual(service.log(), "")
        self.assertEqual(self.notify.messages(), [])
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait(), 0)
        self.assertEqual(service.log(), "")


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
