"""Bus activation with the shipped activation file: the first call starts the
service, and a hand-over of the name while calls keep coming loses none of
them. Also: the shipped interface description is what the service serves."""

import os
import signal
from xml.etree import ElementTree

import activation
import rig
import sandbox
import testkit


def members(interface):
    """Everything a client relies on in an <interface>, in a comparable form,
    in the order of the document."""
    def annotations(element):
        return sorted((a.get("name"), a.get("value")) for a in element.findall("annotation"))

    def args(element):
        return [(a.get("type"), a.get("direction", "in")) for a in element.findall("arg")]

    return {
        "name": interface.get("name"),
        "annotations": annotations(interface),
        "methods": [(m.get("name"), args(m), annotations(m)) for m in interface.findall("method")],
        "signals": [(s.get("name"), args(s), annotations(s)) for s in interface.findall("signal")],
        "properties": [(p.get("name"), p.get("type"), p.get("access"), annotations(p))
                       for p in interface.findall("property")],
    }


class Activation(activation.ActivationTestCase):
    def test_first_call_starts_the_service(self):
        sandbox.write(testkit.BOOT_COUNT, b"7")
        self.assertFalse(testkit.has_owner(testkit.SERVICE))
        self.assertEqual(rig.get_property("BootCount", uid=testkit.NOBODY).value, 7)
        self.assertTrue(testkit.has_owner(testkit.SERVICE))
        self.assertEqual(activation.activations(), 1)
        # Started once, it answers from then on without another activation.
        reply = rig.call("UpdateUsageTime")
        self.assertIsNone(reply.error, reply)
        self.assertEqual(activation.activations(), 1)

    def test_shipped_interface_is_the_served_one(self):
        self.assertIsNone(rig.call("Ping", interface="org.freedesktop.DBus.Peer").error)
        shipped = ElementTree.parse(activation.SHIPPED_INTERFACE).getroot()
        (shipped_interface,) = shipped.findall(f"interface[@name='{testkit.SERVICE}']")
        served = members(rig.introspect())
        self.assertEqual(members(shipped_interface), served)
        # One method, which returns the new total; five read-only
        # properties, in this order, whose changes are never signalled (the
        # three of old are flagged const, the unclean-shutdown and the
        # soft-reboot counts, which change, say "false"); no signal.
        def emits(value):
            return [("org.freedesktop.DBus.Property.EmitsChangedSignal", value)]
        self.assertEqual(served, {
            "name": testkit.SERVICE,
            "annotations": [],
            "methods": [("UpdateUsageTime", [("i", "out")], [])],
            "signals": [],
            "properties": [(name, "i", "read", emits("const")) for name in ("RebootCount", "BootCount", "UsageTime")]
            + [(name, "i", "read", emits("false")) for name in ("UncleanShutdownCount", "SoftRebootCount")],
        })

    def test_no_call_is_lost_across_a_hand_over(self):
        # SIGTERM hands the name over at a chosen moment while calls flow:
        # calls already routed to the old instance are answered by it, later
        # ones wait for the bus to start a new one.
        sandbox.write(testkit.BOOT_COUNT, b"3")
        self.assertEqual(rig.get_property("BootCount").value, 3)
        first = activation.service_pid()

        def hand_over(replies):
            testkit.wait_until(lambda: len(replies) >= 20, 60, "calls to the first instance")
            os.kill(first, signal.SIGTERM)
        self.assert_no_call_lost(3, first, hand_over)

if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
