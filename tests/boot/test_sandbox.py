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

import os
import unittest

import machine
from machine import BUS_SERVICE, OUR_SERVICES, PARTITION, RUN_DIR, STATE_DIR

PROBE = "/usr/local/libexec/sandbox-probe"
# Where each probe's output goes.
OUTPUT = "/run/sandbox-probe"
# The probe: argument 1 is the run directory, 2 the name of the file it makes
# in every directory it may write; one line for each thing it could do.
# `true` is a regular built-in: a redirection that fails fails the command,
# and does not end the shell.
PROBE_SCRIPT = r"""#!/bin/sh
run_dir=$1 marker=$2
[ -d "$run_dir" ] && echo "run-dir-at-start"
echo "net $(readlink /proc/self/ns/net)"
find / \( -path /proc -o -path /sys \) -prune -o -type d -print 2>/dev/null |
while IFS= read -r d; do
  if true 2>/dev/null >"$d/$marker"; then echo "writable $d"; fi
done
# Every address family the kernel may know, with a datagram socket; what the
# sandbox refuses fails with EAFNOSUPPORT.
perl -e 'for my $f (0..45) { if (socket(my $s, $f, 2, 0)) { print "socket $f\n" }
                             elsif (!$!{EAFNOSUPPORT}) { print "socket $f $!\n" } }'
"""
AF_UNIX = 1
# File systems whose contents go with the boot.
VOLATILE = {"tmpfs", "ramfs", "hugetlbfs", "mqueue", "devpts"}


def under(path, top):
    return path == top or path.startswith(top.rstrip("/") + "/")


class Sandbox(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine("merged-usr", name="sandbox")
        os.makedirs(os.path.dirname(m.root + PROBE), exist_ok=True)
        with open(m.root + PROBE, "w") as f:
            f.write(PROBE_SCRIPT)
        os.chmod(m.root + PROBE, 0o755)
        copies = {}
        for unit in OUR_SERVICES:
            copy = "sandbox-probe-" + unit
            # The service manager opens the output file, outside the sandbox.
            m.copy_unit(unit, copy, "[Service]\nType=oneshot\nRemainAfterExit=no\nExecStart=\nExecStop=\n"
                                    f"ExecStart={PROBE} {RUN_DIR} .{copy}\nStandardOutput=truncate:{OUTPUT}/{copy}\n")
            copies[unit] = copy
        m.boot()
        cls.host_net = m.run("readlink", "/proc/1/ns/net").stdout.strip()
        # On a merged-/usr root the partition is mounted below /usr/lib.
        cls.partition = m.run("readlink", "-f", PARTITION).stdout.strip()
        cls.probes = {}
        m.run("mkdir", OUTPUT)
        for unit, copy in copies.items():
            marker = "." + copy
            m.run("rm", "-rf", RUN_DIR)
            start = m.run("systemctl", "start", copy)
            said = (m.read(f"{OUTPUT}/{copy}") or "").splitlines()
            writable = [line.split(" ", 1)[1] for line in said if line.startswith("writable ")]
            # Seen from outside the unit, once it has ended: the writes it kept.
            kept = m.run("sh", "-c", f'for d; do [ -e "$d/{marker}" ] && echo "$d"; done; exit 0', "sh",
                         *writable).stdout.splitlines()
            m.run("sh", "-c", f'for d; do rm -f "$d/{marker}"; done', "sh", *kept)
            elsewhere = [d for d in kept if not under(d, cls.partition) and not under(d, RUN_DIR)]
            kinds = m.run("stat", "-f", "-c", "%T", *elsewhere).stdout.split() if elsewhere else []
            cls.probes[unit] = {
                "start": (start.returncode, start.stderr),
                "said": said, "writable": writable, "kept": kept,
                "kept_elsewhere": dict(zip(elsewhere, kinds)),
                "run_dir_after": m.run("test", "-d", RUN_DIR).returncode == 0,
            }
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
                self.assertEqual([line for line in probe["said"] if line.startswith("socket ")], [f"socket {AF_UNIX}"])

    def test_no_network_for_the_one_shots(self):
        for unit, probe in self.probes.items():
            with self.subTest(unit):
                net = [line.split(" ", 1)[1] for line in probe["said"] if line.startswith("net ")]
                self.assertEqual(len(net), 1, probe["said"])
                self.assertEqual(net[0] == self.host_net, unit == BUS_SERVICE, (net, self.host_net))


if __name__ == "__main__":
    machine.enter()
    unittest.main()
