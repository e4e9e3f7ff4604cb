"""The manual page and the bus activation file as shipped.

Environment: USAGE_STATISTICS_MAN_PAGE, USAGE_STATISTICS_ACTIVATION_FILE,
USAGE_STATISTICS_INSTALLED_BIN, USAGE_STATISTICS_STATE_DIR and
USAGE_STATISTICS_RUN_DIR (the state paths, which the page names).
"""

import configparser
import os
import subprocess
import unittest

MAN_PAGE = os.environ["USAGE_STATISTICS_MAN_PAGE"]
ACTIVATION_FILE = os.environ["USAGE_STATISTICS_ACTIVATION_FILE"]
INSTALLED_BIN = os.environ["USAGE_STATISTICS_INSTALLED_BIN"]
STATE_DIR = os.environ["USAGE_STATISTICS_STATE_DIR"]
RUN_DIR = os.environ["USAGE_STATISTICS_RUN_DIR"]

# What the page must cover: every mode, exit status, file, name and action.
MENTIONED = [
    "update-usage-time", "increment-boot-count", "increment-reboot-count",
    "EXIT STATUS", "255",
    STATE_DIR + "/boot-count", STATE_DIR + "/reboot-count", STATE_DIR + "/uptime", RUN_DIR + "/uptime-snapshot",
    "com.norvane.UsageStatistics1", "/com/norvane/UsageStatistics1", "UpdateUsageTime",
    "BootCount", "RebootCount", "UsageTime",
    "com.norvane.UsageStatistics1.UpdateUsageTime", "org.freedesktop.DBus.Error.AccessDenied",
    "com.norvane.UsageStatistics1.Error.NotMounted",
    "usage-statistics-usage.timer", "usage-statistics-reboot.service",
    "--version", "purge",
    # The unclean-shutdown count: its modes, files and property.
    "check-unclean-shutdown", "record-orderly-shutdown", STATE_DIR + "/unclean-shutdown-count",
    STATE_DIR + "/boot-in-progress", RUN_DIR + "/boot-checked", "UncleanShutdownCount",
]


class ManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        r = subprocess.run(["groff", "-man", "-ww", "-z", MAN_PAGE], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        r = subprocess.run(["man", "--warnings", "-l", MAN_PAGE], capture_output=True, text=True,
                           env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8"))
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_covers_the_interfaces(self):
        # Checked in the source: the rendered page hyphenates long names.
        with open(MAN_PAGE) as f:
            text = f.read().replace("\\-", "-")
        for word in MENTIONED:
            with self.subTest(word):
                self.assertIn(word, text)


class ActivationFile(unittest.TestCase):
    def test_names_the_service_and_its_unit(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str
        parser.read(ACTIVATION_FILE)
        self.assertEqual(dict(parser["D-BUS Service"]), {
            "Name": "com.norvane.UsageStatistics1",
            "Exec": INSTALLED_BIN,
            "User": "root",
            "SystemdService": "usage-statistics.service",
        })


if __name__ == "__main__":
    unittest.main()
