"""The manual page and the bus activation file as shipped; the READMEs of the
checkout.

Environment: USAGE_STATISTICS_MAN_PAGE (the page as the build made it),
USAGE_STATISTICS_SOURCE_DIR, USAGE_STATISTICS_ACTIVATION_FILE,
USAGE_STATISTICS_INSTALLED_BIN, and the build's paths, which testkit reads
(the page names them).
"""

import configparser
import email.utils
import fnmatch
import glob
import os
import re
import subprocess
import unittest

import packages
from testkit import (ACCESS_DENIED, BOOT_CHECKED, BOOT_COUNT, BOOT_MARKER, METRICS, NOT_MOUNTED, OBJECT,
                     REBOOT_COUNT, SERVICE, SNAPSHOT, SOFT_REBOOT_COUNT, TEXTFILE, UNCLEAN_SHUTDOWN_COUNT,
                     USAGE_TOTAL)

MAN_PAGE = os.environ["USAGE_STATISTICS_MAN_PAGE"]
SOURCE_DIR = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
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
    # The boot's one step and the soft-reboot count.
    "count-boot", SOFT_REBOOT_COUNT, "SoftRebootCount", "soft reboot",
]
# --mode show, its formats and the collector for node_exporter.
MENTIONED += [
    "--mode show", "--format", "--output-file", "json", "prometheus", "UncleanShutdownCount",
    *METRICS.values(), "usage-statistics-prometheus.timer", TEXTFILE,
]
# The Prometheus rules for a fleet, and their alerts.
MENTIONED += [
    "/usr/share/usage-statistics/prometheus/usage-statistics.rules.yml", "UsageStatisticsUncleanShutdown",
    "UsageStatisticsRebootLoop", "UsageStatisticsCollectorStale", "UsageStatisticsCollectorNotScraped",
    "UsageStatisticsUsageTimeStalled",
]


# The READMEs, and the folders of the checkout whose paths they name.
READMES = ["README.md", "tests/README.md"]
CHECKOUT_FOLDERS = ("src/", "tests/", "scripts/", "bench/", "dist/", "debian/", "platform/", "cmake/", ".ci/")
# tests/README.md names the files of the tests by their bare names.
TEST_FILE = re.compile(r"^[\w-]+\.(py|c|h|cpp)$")


def readme(name):
    with open(os.path.join(SOURCE_DIR, name)) as f:
        return f.read()


def quoted_words(text):
    """The first word of each span that a text quotes in backticks: that of
    `scripts/install-deps --list test` is scripts/install-deps."""
    return {quoted.split()[0].rstrip(",.;:") for quoted in re.findall(r"`([^`\n]+)`", text) if quoted.strip()}


def named_paths(text):
    """The paths of the checkout that a text names, globs such as `src/show.*` included."""
    return {word for word in quoted_words(text) if word.startswith(CHECKOUT_FOLDERS)}


def commands(text):
    """The programs of the checkout that a text's shell examples run: the
    first word of each line of a sh block, after any VAR=value."""
    programs = set()
    for block in re.findall(r"```sh\n(.*?)```", text, re.S):
        for line in block.splitlines():
            words = [w for w in line.split() if not re.match(r"^[A-Z_]+=", w)]
            if words and words[0].startswith(CHECKOUT_FOLDERS):
                programs.add(words[0])
    return programs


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


class Readmes(unittest.TestCase):
    def test_the_paths_they_name_exist(self):
        for name in READMES:
            for path in sorted(named_paths(readme(name))):
                with self.subTest(path, readme=name):
                    self.assertTrue(glob.glob(os.path.join(SOURCE_DIR, path)), f"{name} names {path}")

    def test_the_test_files_tests_readme_names_exist(self):
        files = {f for _, _, names in os.walk(os.path.join(SOURCE_DIR, "tests")) for f in names}
        for name in sorted(w for w in quoted_words(readme("tests/README.md")) if TEST_FILE.match(w)):
            with self.subTest(name):
                self.assertTrue(name in files, f"tests/README.md names {name}, which is no file under tests/")

    def test_the_commands_they_show_exist(self):
        for name in READMES:
            for program in sorted(commands(readme(name))):
                with self.subTest(program, readme=name):
                    self.assertTrue(os.access(os.path.join(SOURCE_DIR, program), os.X_OK), f"{name} runs {program}")

    def test_the_source_layout_names_every_source_file(self):
        named = [path for path in named_paths(readme("README.md")) if path.startswith("src/")]
        src = os.path.join(SOURCE_DIR, "src")
        sources = sorted(os.path.relpath(os.path.join(folder, name), src)
                         for folder, _, names in os.walk(src) for name in names)
        for source in sources:
            with self.subTest(source):
                self.assertTrue([p for p in named if fnmatch.fnmatchcase("src/" + source, p)],
                                f"README.md's source layout does not name src/{source}")


if __name__ == "__main__":
    unittest.main()
