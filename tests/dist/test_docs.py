"""The manual page and the bus activation file as shipped.

Environment: USAGE_STATISTICS_MAN_PAGE (the page as the build made it),
USAGE_STATISTICS_SOURCE_DIR, USAGE_STATISTICS_ACTIVATION_FILE,
USAGE_STATISTICS_INSTALLED_BIN, and the build's paths, which testkit reads
(the page names them).
"""

import configparser
import email.utils
import os
import subprocess
import unittest

import packages
from testkit import (ACCESS_DENIED, BOOT_CHECKED, BOOT_COUNT, BOOT_MARKER, METRICS, NOT_MOUNTED, OBJECT,
                     REBOOT_COUNT, SERVICE, SNAPSHOT, TEXTFILE, UNCLEAN_SHUTDOWN_COUNT, USAGE_TOTAL)

MAN_PAGE = os.environ["USAGE_STATISTICS_MAN_PAGE"]
ACTIVATION_FILE = os.environ["USAGE_STATISTICS_ACTIVATION_FILE"]
INSTALLED_BIN = os.environ["USAGE_STATISTICS_INSTALLED_BIN"]

# What the page must cover: every mode, exit status, file, name and action.
MENTIONED = [
    "update-usage-time", "increment-boot-count", "increment-reboot-count",
    "EXIT STATUS", "255",
    BOOT_COUNT, REBOOT_COUNT, USAGE_TOTAL, SNAPSHOT,
    SERVICE, OBJECT, "UpdateUsageTime",
    "BootCount", "RebootCount", "UsageTime",
    SERVICE + ".UpdateUsageTime", ACCESS_DENIED[0],
    NOT_MOUNTED[0],
    "usage-statistics-usage.timer", "usage-statistics-reboot.service",
    "--version", "purge",
    # The unclean-shutdown count: its modes, files and property.
    "check-unclean-shutdown", "record-orderly-shutdown", UNCLEAN_SHUTDOWN_COUNT,
    BOOT_MARKER, BOOT_CHECKED, "UncleanShutdownCount",
]
# --mode show, its formats and the collector for node_exporter.
MENTIONED += [
    "--mode show", "--format", "--output-file", "json", "prometheus", "UncleanShutdownCount",
    *METRICS.values(), "usage-statistics-prometheus.timer", TEXTFILE,
]


def rendered():
    return subprocess.run(["man", "--warnings", "-l", MAN_PAGE], capture_output=True, text=True,
                          env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8"))


class ManPage(unittest.TestCase):
    def test_renders_without_warnings(self):
        r = subprocess.run(["groff", "-man", "-ww", "-z", MAN_PAGE], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        r = rendered()
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_footer_gives_the_version_and_date_of_the_changelog(self):
        # The date of the latest entry, as written there.
        date = email.utils.parsedate_to_datetime(packages.changelog("Date")).strftime("%Y-%m-%d")
        footer = rendered().stdout.rstrip("\n").splitlines()[-1].split()
        self.assertEqual(footer, ["usage-statistics", packages.version(), date, "USAGE-STATISTICS(8)"])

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
            "Name": SERVICE,
            "Exec": INSTALLED_BIN,
            "User": "root",
            "SystemdService": "usage-statistics.service",
        })


if __name__ == "__main__":
    unittest.main()
