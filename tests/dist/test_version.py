"""--version: the version that debian/changelog gives, the one place it is
written, and exit status 0.

Environment: USAGE_STATISTICS_BIN, USAGE_STATISTICS_EMULATOR (a cross
build's), USAGE_STATISTICS_SOURCE_DIR.
"""

import os
import subprocess
import unittest

import packages

BIN = os.environ["USAGE_STATISTICS_BIN"]
EMULATOR = os.environ.get("USAGE_STATISTICS_EMULATOR", "").split()


class Version(unittest.TestCase):
    def test_prints_the_version_of_the_changelog(self):
        for argv in (["--version"], ["--version", "positional"]):
            with self.subTest(argv=argv):
                r = subprocess.run(EMULATOR + [BIN, *argv], capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (0, f"usage-statistics {packages.version()}\n", ""))

    def test_help_lists_it(self):
        r = subprocess.run(EMULATOR + [BIN, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertIn("--version", r.stdout)


if __name__ == "__main__":
    unittest.main()
