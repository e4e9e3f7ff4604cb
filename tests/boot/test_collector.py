"""A device whose statistics reach a fleet's Prometheus through
node_exporter's textfile collector, with installing prometheus-node-exporter
as the only step: our packages are installed on the running device (the
collector's timer enabled and started), and before node_exporter is there
the collector's unit does nothing; then the root's release's
prometheus-node-exporter is installed for real (the .deb that the root was
made with, see roots.py; what it depends on is there). After a reboot the timer's first tick writes the file, and
node_exporter serves the four counters, typed counter, with the values of
the counter files. What the collector's sandbox lets it write is tried with
a probe in place of its command. Where the partition is not mounted the
unit does nothing and the last values stay served; the removal of our
package takes the file away. See machine.py for the rig."""

import glob
import os
import re
import subprocess
import sys
import unittest

import machine
import packages
import roots
import testkit
from machine import AF_UNIX, COLLECTOR, COLLECTOR_TIMER, TICK, VOLATILE, under
from testkit import COUNTERS, METRICS, PARTITION, STATE_DIR, TEXTFILE, TEXTFILE_DIR

# node_exporter's port, as its package starts it (its own unit, no arguments).
SCRAPE = ("import sys, urllib.request\n"
          "sys.stdout.write(urllib.request.urlopen('http://127.0.0.1:9100/metrics', timeout=10).read().decode())\n")
A_MINUTE_AND_MORE = 120


def exporter_deb():
    """The release's prometheus-node-exporter .deb in the cached root."""
    found = glob.glob(os.path.join(roots.path("merged-usr") + roots.FETCHED_IN_ROOT,
                                   f"{roots.EXPORTER}_*_{packages.NATIVE}.deb"))
    return found[0] if found else None


def scrape(m):
    """What node_exporter inside serves, fetched from its own network
    namespace by this machine's python3 (the root has none); None until it
    answers."""
    r = subprocess.run(["nsenter", f"--target={m.pid1}", "--net", "--", sys.executable, "-c", SCRAPE],
                       capture_output=True, text=True, timeout=60)
    return r.stdout if r.returncode == 0 else None


def served(exposition):
    """{metric: (type, value)} of ours, and node_textfile_scrape_error."""
    values = dict(re.findall(r"^([a-z_]+) (\S+)$", exposition, re.M))
    types = dict(re.findall(r"^# TYPE (\S+) (\S+)$", exposition, re.M))
    ours = {name: (types.get(name), float(values[name])) for name in values if name.startswith("usage_statistics_")}
    return ours, values.get("node_textfile_scrape_error")


def condition_skipped(m, unit):
    """Starts `unit` by hand: (systemctl's status, what the unit shows after)."""
    start = m.run("systemctl", "start", unit)
    return start.returncode, m.show(unit, "ConditionResult", "Result", "ActiveState")


class Collector(machine.JournalChecks, unittest.TestCase):
    refusals = 0

    @classmethod
    def setUpClass(cls):
        m = cls.start_machine("merged-usr", install=False, name="collector")

        # The first boot: ours installed while it runs; node_exporter later.
        m.boot()
        ours = m.copy_in(machine.debs())
        exporter = m.copy_in([exporter_deb()])
        cls.install = m.run("dpkg", "--install", *ours)
        cls.timer_after_install = m.show(COLLECTOR_TIMER, "ActiveState", "UnitFileState")
        cls.without_exporter = condition_skipped(m, COLLECTOR)
        cls.file_without_exporter = m.read(TEXTFILE)
        cls.exporter_install = m.run("dpkg", "--install", *exporter)
        cls.textfile_dir = m.run("stat", "-c", "%U %G %a", TEXTFILE_DIR).stdout.strip()
        cls.probe = cls.probe_sandbox(m)
        cls.failed.append(m.failed_units())
        m.shutdown("reboot")

        # The next boot is counted, and the timer's first tick writes the file.
        m.boot()

        def ticked():
            return m.show(COLLECTOR, "ExecMainExitTimestampMonotonic")["ExecMainExitTimestampMonotonic"] != "0"

        testkit.wait_until(ticked, A_MINUTE_AND_MORE, "the collector's first tick", interval=1)
        cls.tick = m.show(COLLECTOR, "Result", "ExecMainStatus", "ExecMainStartTimestampMonotonic")
        cls.fold = m.show(TICK, "Result", "ExecMainExitTimestampMonotonic")
        cls.counters = {name: m.counter(path) for name, path in COUNTERS.items()}
        cls.file = m.read(TEXTFILE)
        cls.file_mode = m.run("stat", "-c", "%U %a", TEXTFILE).stdout.strip()
        cls.scraped = testkit.wait_until(lambda: scrape(m), 30, "node_exporter's answer")
        cls.next_tick = m.show(COLLECTOR_TIMER, "NextElapseUSecMonotonic")["NextElapseUSecMonotonic"]
        cls.failed.append(m.failed_units())
        m.set_partition(None)
        m.shutdown("reboot")

        # A boot without the partition: nothing written, the last values
        # served; then our package's removal.
        m.boot()
        cls.without_partition = condition_skipped(m, COLLECTOR)
        cls.file_without_partition = m.read(TEXTFILE)
        cls.scraped_without_partition = testkit.wait_until(lambda: scrape(m), 30, "node_exporter's answer")
        cls.failed.append(m.failed_units())
        cls.remove = m.run("dpkg", "--remove", packages.NAME)
        cls.file_after_remove = m.run("ls", "-A", TEXTFILE_DIR).stdout.split()
        cls.scraped_after_remove = scrape(m)
        cls.system_after_remove = m.run("systemctl", "is-system-running").stdout.strip()
        cls.failed.append(m.failed_units())

    @classmethod
    def probe_sandbox(cls, m):
        """What a copy of the collector's unit with the probe in place of its
        command could do (machine.Machine.probe()), and what could be kept
        past the boot."""
        copy = m.copy_unit_with_probe(COLLECTOR)
        m.run("systemctl", "daemon-reload")
        # As once a boot has been counted (this boot, an install's, was not).
        m.run("mkdir", "-p", STATE_DIR)
        probe = m.probe(copy)
        partition = m.run("readlink", "-f", PARTITION).stdout.strip()
        probe.update({
            "kept_past_the_boot": sorted(d for d, kind in probe["kept"].items() if kind not in VOLATILE),
            "on_the_partition": [d for d in probe["writable"] if under(d, partition)],
            "host_net": m.run("readlink", "/proc/1/ns/net").stdout.strip(),
            "state_dir": m.run("readlink", "-f", STATE_DIR).stdout.strip(),
        })
        return probe

    def test_the_package_enables_and_starts_the_collectors_timer(self):
        self.assertEqual(self.install.returncode, 0, self.install.stderr)
        self.assertEqual(self.timer_after_install, {"ActiveState": "active", "UnitFileState": "enabled"})

    def test_without_node_exporter_the_collector_does_nothing(self):
        self.assertEqual(self.without_exporter, (0, {"ConditionResult": "no", "Result": "success",
                                                     "ActiveState": "inactive"}))
        self.assertIsNone(self.file_without_exporter)

    def test_node_exporters_directory_is_roots(self):
        # Why the unit runs as root (without capabilities): no other user
        # may write there.
        self.assertEqual(self.exporter_install.returncode, 0, self.exporter_install.stderr)
        self.assertEqual(self.textfile_dir, "root root 755")

    def test_the_collector_can_write_node_exporters_directory_alone(self):
        self.assertEqual(self.probe["start"], (0, ""))
        # And the state directory, where a read gives a counter file of mode
        # 0000 its mode back.
        self.assertEqual(self.probe["kept_past_the_boot"], sorted([TEXTFILE_DIR, self.probe["state_dir"]]))
        self.assertEqual(self.probe["on_the_partition"], [self.probe["state_dir"]])
        self.assertEqual(self.probe["sockets"], [str(AF_UNIX)])
        self.assertEqual(len(self.probe["net"]), 1, self.probe["said"])
        self.assertNotEqual(self.probe["net"][0], self.probe["host_net"])

    def test_the_first_tick_writes_what_node_exporter_serves(self):
        self.assertEqual((self.tick["Result"], self.tick["ExecMainStatus"]), ("success", "0"))
        self.assertGreaterEqual(int(self.tick["ExecMainStartTimestampMonotonic"]), 60 * 10**6)
        # The fold of the same tick went first: the file has its total.
        self.assertEqual(self.fold["Result"], "success")
        self.assertLessEqual(int(self.fold["ExecMainExitTimestampMonotonic"]),
                             int(self.tick["ExecMainStartTimestampMonotonic"]))
        self.assertEqual(self.file_mode, "root 644")
        self.assertIsNotNone(self.file)
        self.assertEqual(self.counters["BootCount"], "1")
        self.assertIsNotNone(self.counters["UsageTime"])
        ours, error = served(self.scraped)
        self.assertEqual(error, "0")
        self.assertEqual(ours, {metric: ("counter", float(self.counters[name] or 0)) for name, metric in METRICS.items()})

    def test_the_timer_ticks_on(self):
        self.assertNotIn(self.next_tick, ("", "0", "infinity"))

    def test_without_the_partition_the_last_values_stay(self):
        self.assertEqual(self.without_partition, (0, {"ConditionResult": "no", "Result": "success",
                                                      "ActiveState": "inactive"}))
        self.assertEqual(self.file_without_partition, self.file)
        self.assertEqual(served(self.scraped_without_partition), served(self.scraped))

    def test_the_removal_takes_the_file_away(self):
        self.assertEqual(self.remove.returncode, 0, self.remove.stdout + self.remove.stderr)
        self.assertEqual(self.file_after_remove, [])
        self.assertIsNotNone(self.scraped_after_remove)
        self.assertEqual(served(self.scraped_after_remove), ({}, "0"))
        self.assertEqual(self.system_after_remove, "running")


if __name__ == "__main__":
    machine.enter()
    if not exporter_deb():
        testkit.skip_script(f"no {roots.EXPORTER} .deb in the merged-usr root at {roots.FETCHED_IN_ROOT} "
                            "(the fixture boot.roots fetches it)")
    unittest.main()
