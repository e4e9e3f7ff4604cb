import subprocess
import unittest

import sandbox


class OneShot(unittest.TestCase):
    def setUp(self):
        sandbox.reset()

    def test_boot_count(self):
        r = subprocess.run(sandbox.program("-m", "increment-boot-count"), capture_output=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(sandbox.read(sandbox.BOOT_COUNT), b"1")


if __name__ == "__main__":
    sandbox.enter()
    unittest.main()
