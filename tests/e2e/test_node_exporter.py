"""The statistics as a fleet's monitoring gets them: --mode show writes
Prometheus's text format into a textfile directory as the collector's unit
does (root without capabilities, in a root-owned directory of mode 0755,
as Debian ships node_exporter's), and the real prometheus-node-exporter
serves them at a scrape: the four counters typed counter, their values,
and no scrape error; after a failed run, the last good values.

The exporter is Debian's binary, from the cache that scripts/install-deps
fills (fetched and unpacked, never installed: its package would start its
service on this machine); without it the test is skipped. The exporter runs
as the unprivileged user 65534 on a loopback port.

Environment: USAGE_STATISTICS_FETCHED, the cache (tests/CMakeLists.txt)."""

import os
import re
import socket
import subprocess
import unittest
import urllib.request

import rig
import sandbox
import testkit
from sandbox import ENV, store
from testkit import COUNTERS, METRICS

EXPORTER = testkit.fetched_file("/usr/bin/prometheus-node-exporter", "prometheus-node-exporter")
TEXTFILE_DIR = sandbox.SCRATCH + "/node-exporter"
PROM = TEXTFILE_DIR + "/usage-statistics.prom"
LOG = sandbox.SCRATCH + "/node-exporter.log"


def collect():
    """One run of the collector's command, as its unit runs it: (status, stdout, stderr)."""
    r = subprocess.run([*sandbox.WITHOUT_CAPABILITIES, *sandbox.program(
        "--mode", "show", "--format=prometheus", "--output-file=" + PROM)], capture_output=True, text=True,
        timeout=60, env=ENV)
    return r.returncode, r.stdout, r.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def samples(exposition):
    """{name: value} of the exposition's samples without labels, and
    {name: type} of its TYPE lines."""
    values = dict(re.findall(r"^([a-z_]+) (\S+)$", exposition, re.M))
    types = dict(re.findall(r"^# TYPE (\S+) (\S+)$", exposition, re.M))
    return values, types


class NodeExporter(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        sandbox.reset()
        os.makedirs(TEXTFILE_DIR, exist_ok=True)
        os.chmod(TEXTFILE_DIR, 0o755)
        for name in os.listdir(TEXTFILE_DIR):
            os.unlink(os.path.join(TEXTFILE_DIR, name))
        self.port = free_port()
        log = open(LOG, "ab")
        self.addCleanup(log.close)
        self.exporter = subprocess.Popen(
            testkit.as_user(testkit.NOBODY) + [EXPORTER, f"--web.listen-address=127.0.0.1:{self.port}",
                                               "--collector.disable-defaults", "--collector.textfile",
                                               "--collector.textfile.directory=" + TEXTFILE_DIR],
            stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(rig.stop_process, self.exporter)
        testkit.wait_until(self.answers, 30, "node_exporter's port")

    def answers(self):
        if self.exporter.poll() is not None:
            raise AssertionError(f"node_exporter ended ({self.exporter.returncode}): "
                                 + sandbox.read(LOG).decode())
        try:
            self.scrape()
            return True
        except OSError:
            return False

    def scrape(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/metrics", timeout=10) as response:
            return response.read().decode()

    def assert_served(self, expected):
        values, types = samples(self.scrape())
        self.assertEqual(values.get("node_textfile_scrape_error"), "0")
        self.assertEqual({METRICS[name]: types.get(METRICS[name]) for name in COUNTERS},
                         {METRICS[name]: "counter" for name in COUNTERS})
        self.assertEqual({METRICS[name]: float(values[METRICS[name]]) for name in COUNTERS if METRICS[name] in values},
                         {METRICS[name]: float(value) for name, value in expected.items()})

    def test_the_exporter_serves_the_written_file(self):
        cases = (  # stored texts, the values served
            ({}, {"BootCount": 0, "RebootCount": 0, "UncleanShutdownCount": 0, "SoftRebootCount": 0, "UsageTime": 0}),
            ({"BootCount": "42", "RebootCount": "17", "UncleanShutdownCount": "3", "SoftRebootCount": "6",
              "UsageTime": "179999"},
             {"BootCount": 42, "RebootCount": 17, "UncleanShutdownCount": 3, "SoftRebootCount": 6,
              "UsageTime": 179999}),
            # The 32-bit edges: never a negative counter.
            ({"BootCount": "2147483647", "RebootCount": "-2147483648", "UncleanShutdownCount": "-1",
              "SoftRebootCount": "-2", "UsageTime": "2147483647"},
             {"BootCount": 2**31 - 1, "RebootCount": 2**31, "UncleanShutdownCount": 2**32 - 1,
              "SoftRebootCount": 2**32 - 2, "UsageTime": 2**31 - 1}),
        )
        for texts, expected in cases:
            with self.subTest(texts=texts):
                sandbox.reset()
                store(texts)
                self.assertEqual(collect(), (0, "", ""))
                self.assertEqual(sorted(os.listdir(TEXTFILE_DIR)), ["usage-statistics.prom"])
                # Read at each scrape: the new values at once.
                self.assert_served(expected)

    def test_a_failed_run_leaves_the_last_good_values(self):
        store({"BootCount": "5", "RebootCount": "4", "UncleanShutdownCount": "1", "UsageTime": "600"})
        self.assertEqual(collect(), (0, "", ""))
        good = {"BootCount": 5, "RebootCount": 4, "UncleanShutdownCount": 1, "SoftRebootCount": 0, "UsageTime": 600}
        self.assert_served(good)
        def unreadable():
            os.unlink(COUNTERS["RebootCount"])
            os.mkdir(COUNTERS["RebootCount"])

        for name, arrange in (("a counter that cannot be read", unreadable),
                              ("the partition not mounted", sandbox.unmount_partition)):
            with self.subTest(name):
                arrange()
                status, out, _ = collect()
                self.assertEqual((status, out), (1, ""))
                self.assert_served(good)


if __name__ == "__main__":
    if not os.access(EXPORTER, os.X_OK):
        testkit.skip_script(f"no prometheus-node-exporter at {EXPORTER} (scripts/install-deps test fetches it)")
    sandbox.enter()
    sandbox.run_tests()
