"""The Arm guest's rig where things go wrong (see arm_vm.py): a guest that
an interrupted run left running is found by its pid file and ended before a
new run makes its disks, and nothing else is; a guest that cannot boot (its
root is not found) fails at once with the console's last lines, rather than
waiting out its time-out."""

import os
import shutil
import subprocess
import sys
import time
import unittest

import arm_vm
import testkit

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dist"))
import packages  # noqa: E402


class StaleGuest(unittest.TestCase):
    def stand_in(self, directory):
        """A process whose command line names `directory`, as a guest's does,
        with its pid file there."""
        os.makedirs(directory, exist_ok=True)
        self.addCleanup(shutil.rmtree, directory, True)
        p = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)", directory])
        self.addCleanup(lambda: (p.kill(), p.wait()))
        with open(os.path.join(directory, "qemu.pid"), "w") as f:
            f.write(f"{p.pid}\n")
        return p

    def test_a_guest_left_running_is_ended(self):
        directory = os.path.join(arm_vm.RUN_BASE, "stale-guest")
        p = self.stand_in(directory)
        arm_vm.end_stale_guest(directory)
        self.assertEqual(p.wait(10), -9)

    def test_another_process_with_that_pid_is_left_alone(self):
        # A pid file whose process has ended, its pid since used by another.
        p = self.stand_in(os.path.join(arm_vm.RUN_BASE, "stale-guest-a"))
        other = os.path.join(arm_vm.RUN_BASE, "stale-guest-b")
        os.makedirs(other, exist_ok=True)
        self.addCleanup(shutil.rmtree, other, True)
        with open(os.path.join(other, "qemu.pid"), "w") as f:
            f.write(f"{p.pid}\n")
        arm_vm.end_stale_guest(other)
        time.sleep(0.2)
        self.assertIsNone(p.poll())

    def test_no_pid_file(self):
        arm_vm.end_stale_guest(os.path.join(arm_vm.RUN_BASE, "never-ran"))


class NoRoot(unittest.TestCase):
    def test_a_guest_that_does_not_boot_fails_with_its_console(self):
        found = packages.debs("armhf", "armhf")
        g = arm_vm.Guest("arm-no-root-" + arm_vm.RELEASE, [found[packages.NAME], found[packages.STAND_INS]],
                         cmdline=arm_vm.CMDLINE.replace(arm_vm.ROOT_LABEL, "no-such-disk") + " rootdelay=2")
        self.addCleanup(g.discard)
        started = time.monotonic()
        with self.assertRaises(AssertionError) as raised:
            g.boot()
        self.assertLess(time.monotonic() - started, arm_vm.BOOT_TIMEOUT)
        text = str(raised.exception)
        self.assertIn("its console's last lines", text)
        self.assertIn("Gave up waiting for root", text)
        self.assertIsNone(g.qemu)


if __name__ == "__main__":
    testkit.skip_script(arm_vm.unsupported())
    unittest.main()
