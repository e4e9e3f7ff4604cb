"""After its idle exit the service is started again by the next call, and
calls that keep coming while it hands its name back are all answered. Really
waits the 60 idle seconds."""

import time

import activation
import rig
import sandbox
import testkit


class IdleActivation(activation.ActivationTestCase):
    def test_next_call_after_the_idle_exit_starts_it_again(self):
        sandbox.write(testkit.BOOT_COUNT, b"5")
        self.assertEqual(rig.get_property("BootCount").value, 5)
        last_call = time.monotonic()
        first = activation.service_pid()

        # Calls start the moment the idle exit does and keep coming: those
        # that reach the bus before the name is released go to the leaving
        # instance, the others wait for the next one.
        testkit.wait_until(lambda: testkit.IDLE_MESSAGE in activation.bus_log(), 90, "the idle exit")
        self.assertGreaterEqual(time.monotonic() - last_call, 60)
        self.assert_no_call_lost(5, first)
        self.assertEqual(activation.bus_log().count(testkit.IDLE_MESSAGE), 1)


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
