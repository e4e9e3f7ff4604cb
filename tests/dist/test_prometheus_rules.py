"""The shipped Prometheus rules, with Debian's promtool (from the cache that
scripts/install-deps fills: the prometheus package fetched and unpacked,
never installed, as its package would start its server here): the file
loads and passes every lint (`promtool check rules`), its unit tests pass
(`promtool test rules`, tests/dist/prometheus/rules_test.yml: each alert
firing and not, counter resets, the records of a fleet's day), and the
names it reads are the ones the program and node_exporter write. A file
that does not load fails, as a test that fails does; without promtool the
script is skipped.

Environment: USAGE_STATISTICS_FETCHED (the cache), USAGE_STATISTICS_PROMETHEUS_RULES
(the rules file as shipped), USAGE_STATISTICS_SOURCE_DIR, and the build's
paths, which testkit reads."""

import os
import re
import subprocess
import unittest

import testkit
from testkit import METRICS, TEXTFILE

PROMTOOL = testkit.fetched_file("/usr/bin/promtool", "promtool", "prometheus")
RULES = os.environ["USAGE_STATISTICS_PROMETHEUS_RULES"]
TESTS = os.path.join(os.environ["USAGE_STATISTICS_SOURCE_DIR"], "tests/dist/prometheus/rules_test.yml")
# Served by devices whose systemd has soft reboots (254 and later) alone.
SOFT_REBOOTS = "usage_statistics_soft_reboots_total"


def promtool(*args):
    r = subprocess.run([PROMTOOL, *args], capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


class Rules(unittest.TestCase):
    def test_the_file_loads_without_a_lint(self):
        status, output = promtool("check", "rules", "--lint=all", "--lint-fatal", RULES)
        self.assertEqual(status, 0, output)
        self.assertIn("SUCCESS", output)

    def test_its_unit_tests_pass(self):
        status, output = promtool("test", "rules", TESTS)
        self.assertEqual(status, 0, output)

    def test_it_reads_the_names_that_are_served(self):
        # A rule that names a metric nobody serves matches nothing, and
        # never fires: every counter the program prints is read, and
        # nothing else of ours.
        with open(RULES) as f:
            text = f.read()
        self.assertEqual(set(re.findall(r"\busage_statistics_[a-z_]+_total\b", text)),
                         set(METRICS.values()) | {SOFT_REBOOTS})
        # The stale file's selector takes node_exporter's file label,
        # which is the file's path (or its name).
        selectors = set(re.findall(r'node_textfile_mtime_seconds\{file=~"([^"]+)"\}', text))
        self.assertEqual(len(selectors), 1, selectors)
        pattern = selectors.pop().replace("\\\\", "\\")
        for label in (TEXTFILE, os.path.basename(TEXTFILE)):
            self.assertRegex(label, "^(?:" + pattern + ")$")
        self.assertNotRegex(TEXTFILE + ".tmp", "^(?:" + pattern + ")$")


if __name__ == "__main__":
    if not os.access(PROMTOOL, os.X_OK):
        testkit.skip_script(f"no promtool at {PROMTOOL} (scripts/install-deps test fetches the promtool package, or prometheus where it has promtool)")
    unittest.main()
