"""What the sandbox of each unit that runs the program lets it do, tried by the
real service manager on a booted device (merged /usr, the packages installed
as an image): each unit is copied under a name of its own with a drop-in that
runs a probe in place of the program, with every other setting of the unit
as shipped. The probe tries to make a file in every directory of the root,
to open a socket of every address family, and reads its network namespace.

- What it writes outlives the boot only in the state directory on the
  persistent partition (the units that count make it before the program
  runs); the rest of the partition and of the system's storage is read-only
  to it, and no state directory of the service manager's is made for it.
  Beside the state and run directories, whatever it may write is either
  private to the unit and gone with it (its own /tmp) or on a file system
  that the boot's end empties (in a container the service manager leaves
  /run and /dev/shm writable to it).
- The run directory is made by the service manager for each start, and kept
  with its contents after the unit ends (removing it would lose the uptime
  snapshot and count the boot's uptime twice).
- It may open AF_UNIX sockets (the bus, polkit, the notification socket,
  systemctl), and no socket of any other family.
- The one-shot units have no network at all (a network namespace of their
  own); the bus service stays in the host's.

See machine.py for the rig."""

import unittest

import machine
from machine import AF_UNIX, BUS_SERVICE, OUR_SERVICES, VOLATILE, under
from testkit import PARTITION, RUN_DIR, STATE_DIR


class Sandbox(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine("merged-usr", name="sandbox")
        copies = {unit: m.copy_unit_with_probe(unit, "Type=oneshot\nRemainAfterExit=no\nExecStop=\nExecStopPost=\n")
                  for unit in OUR_SERVICES}
        m.boot()
        cls.host_net = m.run("readlink", "/proc/1/ns/net").stdout.strip()
        # On a merged-/usr root the partition is mounted below /usr/lib.
        cls.partition = m.run("readlink", "-f", PARTITION).stdout.strip()
        cls.probes = {}
        for unit, copy in copies.items():
            m.run("rm", "-rf", RUN_DIR)
            probe = cls.probes[unit] = m.probe(copy)
            probe["kept_elsewhere"] = {d: kind for d, kind in probe["kept"].items()
                                       if not under(d, cls.partition) and not under(d, RUN_DIR)}
            probe["run_dir_after"] = m.run("test", "-d", RUN_DIR).returncode == 0
        cls.failed.append(m.failed_units())

    def test_the_probes_ran(self):
        for unit, probe in self.probes.items():
            with self.subTest(unit):
                self.assertEqual(probe["start"], (0, ""))
                self.assertTrue(probe["writable"], probe["said"])

    def test_only_the_state_directory_keeps_what_is_written_past_the_boot(self):
        state_dir = self.partition + STATE_DIR[len(PARTITION):]
        for unit, probe in self.probes.items():
            with self.subTest(unit):
                self.assertEqual({d: kind for d, kind in probe["kept_elsewhere"].items() if kind not in VOLATILE}, {})
                # Of the partition, the state directory alone; it exists by
                # now (the boot was counted).
                self.assertEqual([d for d in probe["writable"] if under(d, self.partition)], [state_dir])
                for d in (state_dir, RUN_DIR):
                    self.assertIn(d, probe["kept"])

    def test_the_run_directory_is_made_for_each_start_and_kept(self):
        for unit, probe in self.probes.items():
            with self.subTest(unit):
                self.assertIn("run-dir-at-start", probe["said"])
                self.assertTrue(probe["run_dir_after"])

    def test_no_socket_but_af_unix(self):
        for unit, probe in self.probes.items():
            with self.subTest(unit):
                self.assertEqual(probe["sockets"], [str(AF_UNIX)])

    def test_no_network_for_the_one_shots(self):
        for unit, probe in self.probes.items():
            with self.subTest(unit):
                self.assertEqual(len(probe["net"]), 1, probe["said"])
                self.assertEqual(probe["net"][0] == self.host_net, unit == BUS_SERVICE, (probe["net"], self.host_net))


if __name__ == "__main__":
    machine.enter()
    unittest.main()
