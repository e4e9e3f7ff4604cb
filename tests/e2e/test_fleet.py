"""A fleet as its operator sees it: several devices, each with its own
persistent partition, /run and node_exporter textfile directory (a mount
namespace of its own, entered with nsenter), counted by the real program
through the command lines of the shipped units, and served by Debian's
node_exporter; a real Prometheus (Debian's binary) scraping them all with
the shipped rules. Then a power cut on one device, a reboot loop on another
and a stopped collector on a third: each alert fires for its device alone,
in Prometheus's own HTTP API, and nothing fires for the quiet ones.

Time runs sixty times faster than on a device, by one mechanical
transformation (scaled()): every duration of the rules (each range, each
`for:`, each group's `interval:`) divided by 60, and the devices' timers
and the scrapes likewise (the five-minute tick every 5 seconds, the
one-minute scrape and evaluation every second). The rules hold no time but
their durations, so they mean the same. promtool's tests
(tests/dist/prometheus/rules_test.yml) judge the timing at full scale; this
test, the wiring: real counts, real files, real scrapes, real rules.

Every server listens on loopback alone and is a child of this process,
which is PID 1 of its namespace: they end with it. What Prometheus says of
its rule groups' evaluation (prometheus_rule_group_last_duration_seconds)
is printed, for bench/README.md; no time is judged here.

Environment: USAGE_STATISTICS_FETCHED (the cache of fetched packages),
USAGE_STATISTICS_PROMETHEUS_RULES (the rules as shipped),
USAGE_STATISTICS_UNITS (the configured units, colon-separated)."""

import json
import os
import re
import shlex
import socket
import subprocess
import time
import unittest
import urllib.parse
import urllib.request
import uuid

import rig
import sandbox
import testkit
from testkit import NOBODY, TEXTFILE, TEXTFILE_DIR

EXPORTER = testkit.fetched_file("/usr/bin/prometheus-node-exporter", "prometheus-node-exporter")
PROMETHEUS = testkit.fetched_file("/usr/bin/prometheus", "prometheus")
RULES = os.environ["USAGE_STATISTICS_PROMETHEUS_RULES"]
UNITS = {os.path.basename(p): p for p in os.environ.get("USAGE_STATISTICS_UNITS", "").split(":") if p}
HERE = sandbox.SCRATCH + "/fleet"
# What tells one kernel boot from another.
BOOT_ID = "/proc/sys/kernel/random/boot_id"

# A device's five minutes are the fleet test's five seconds.
SCALE = 60
TICK = 300 / SCALE
SCRAPE = "1s"
# Beyond the longest window and `for:` of any alert (scaled): time in which
# a false alert of a quiet device would have fired.
QUIET_FOR = 40
DEADLINE = 120


def scaled(text, factor=SCALE):
    """The rules with every duration divided by `factor`: each range
    `[5m]`, each `for: 5m` and each `interval: 5m`. A duration that does
    not divide evenly fails, rather than change a rule's meaning."""
    units = {"s": 1, "m": 60, "h": 3600, "d": 86400}

    def divided(match):
        seconds = int(match.group(2)) * units[match.group(3)]
        if seconds % factor:
            raise AssertionError(f"{match.group(0)} does not divide by {factor}")
        return f"{match.group(1)}{seconds // factor}s{match.group(4)}"

    text, ranges = re.subn(r"(\[)(\d+)([smhd])(\])", divided, text)
    text, settings = re.subn(r"(\b(?:for|interval): )(\d+)([smhd])()$", divided, text, flags=re.M)
    if not ranges or not settings or re.search(r"\[\d+[mhd]\]|\b(?:for|interval): \d+[mhd]", text):
        raise AssertionError("a duration of the rules was not scaled:\n" + text)
    return text


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, path, **query):
    url = f"http://127.0.0.1:{port}{path}"
    if query:
        url += "?" + urllib.parse.urlencode(query)
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read().decode()


def unit_commands(unit, setting):
    """The commands of one setting of a configured unit, in order: the
    program's own (their binary the installed one, as the units name it)
    and the state directory's mkdir. The program's command found inside a
    shell's condition is taken as the condition holds (an orderly reboot)."""
    with open(UNITS[unit]) as f:
        lines = [line.split("=", 1)[1].strip() for line in f if line.startswith(setting + "=")]
    commands = []
    for line in lines:
        line = line.lstrip("+-@:!")
        if line.startswith("/bin/mkdir "):
            commands.append(shlex.split(line))
        for program in re.findall(r"(/\S*/usage-statistics(?: [^\s;']+)*)", line):
            commands.append(shlex.split(program))
    if not commands:
        raise AssertionError(f"{unit} has no command of the program in {setting}=")
    return commands


class Device:
    """One device: a mount namespace of its own (a holder process keeps it)
    with fresh storage at the partition, /run and node_exporter's
    directory, and its node_exporter, as 65534, on a loopback port."""

    def __init__(self, name, log):
        self.name = name
        self.holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sleep", str(DEADLINE * 3)])
        # The namespace exists once the holder runs sleep.
        testkit.wait_until(lambda: os.readlink(f"/proc/{self.holder.pid}/exe").endswith("/sleep"), 10,
                           f"{name}'s namespace")
        for path, mode in ((testkit.PARTITION, "0755"), ("/run", "0755"), (TEXTFILE_DIR, "0755")):
            self.run("mount", "-t", "tmpfs", "-o", "mode=" + mode, "tmpfs", path)
        self.port = free_port()
        self.instance = f"127.0.0.1:{self.port}"
        self.exporter = subprocess.Popen(
            self.inside(*testkit.as_user(NOBODY), EXPORTER, f"--web.listen-address={self.instance}",
                        "--collector.disable-defaults", "--collector.textfile",
                        "--collector.textfile.directory=" + TEXTFILE_DIR),
            stdout=log, stderr=subprocess.STDOUT)
        self.collecting = True
        self.boots = 0

    def inside(self, *argv):
        return ["nsenter", f"--mount=/proc/{self.holder.pid}/ns/mnt", "--", *argv]

    def run(self, *argv, capabilities=True):
        prefix = [] if capabilities else sandbox.WITHOUT_CAPABILITIES
        testkit.run(*self.inside(*prefix, *argv), timeout=60, env=sandbox.ENV)

    def unit(self, unit, setting, capabilities=True):
        for argv in unit_commands(unit, setting):
            if os.path.basename(argv[0]) == "usage-statistics":
                argv = sandbox.program(*argv[1:])
            self.run(*argv, capabilities=capabilities)

    def boot(self):
        """A boot: a kernel boot ID of its own, the run directory empty, the
        boot unit's start."""
        self.boots += 1
        boot_id = f"{HERE}/boot-id.{self.name}.{self.boots}"
        with open(boot_id, "w") as f:
            f.write(str(uuid.uuid4()) + "\n")
        if self.boots > 1:
            self.run("umount", "-l", BOOT_ID)
        self.run("mount", "--bind", "-o", "ro", boot_id, BOOT_ID)
        self.run("umount", "-l", "/run")
        self.run("mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run")
        self.unit("usage-statistics-boot.service", "ExecStartPre")
        self.unit("usage-statistics-boot.service", "ExecStart")

    def orderly_reboot(self):
        self.unit("usage-statistics-shutdown.service", "ExecStop")
        self.unit("usage-statistics-reboot.service", "ExecStop")
        self.unit("usage-statistics-boot.service", "ExecStopPost")
        self.boot()

    def tick(self):
        """The five-minute timers: the usage fold, then the collector (as
        its unit runs it: root without capabilities)."""
        self.unit("usage-statistics-usage.service", "ExecStartPre")
        self.unit("usage-statistics-usage.service", "ExecStart")
        if self.collecting:
            self.unit("usage-statistics-prometheus.service", "ExecStart", capabilities=False)

    def stop(self):
        for process in (self.exporter, self.holder):
            rig.stop_process(process)


class Fleet(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        # node_exporter's directory is not on this machine (it must not be
        # installed here): /var/lib gets a throwaway overlay to make it in.
        os.makedirs(HERE + "/upper")
        os.makedirs(HERE + "/work")
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir=/var/lib,upperdir={HERE}/upper,workdir={HERE}/work", "/var/lib"], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", "/var/lib"])
        os.makedirs(TEXTFILE_DIR, mode=0o755, exist_ok=True)
        log = open(HERE + "/servers.log", "ab")
        self.addCleanup(log.close)
        self.devices = {}
        for name in ("quiet", "also-quiet", "power-cut", "looping", "collector-stopped"):
            device = Device(name, log)
            self.addCleanup(device.stop)
            device.boot()
            device.tick()
            self.devices[name] = device
        for device in self.devices.values():
            testkit.wait_until(lambda: self.answers(device), 30, f"{device.name}'s node_exporter")

        self.port = free_port()
        with open(RULES) as f:
            rules = scaled(f.read())
        with open(HERE + "/rules.yml", "w") as f:
            f.write(rules)
        targets = ", ".join(f'"{d.instance}"' for d in self.devices.values())
        with open(HERE + "/prometheus.yml", "w") as f:
            f.write(f"global:\n  scrape_interval: {SCRAPE}\n  evaluation_interval: {SCRAPE}\n"
                    f"rule_files:\n  - {HERE}/rules.yml\n"
                    f"scrape_configs:\n  - job_name: node\n    static_configs:\n      - targets: [{targets}]\n")
        os.makedirs(HERE + "/data")
        os.chown(HERE + "/data", NOBODY, NOBODY)
        self.prometheus = subprocess.Popen(
            testkit.as_user(NOBODY) + [PROMETHEUS, "--config.file=" + HERE + "/prometheus.yml",
                                       "--storage.tsdb.path=" + HERE + "/data",
                                       f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(rig.stop_process, self.prometheus)
        self.started = time.monotonic()
        self.next_tick = self.started + TICK

    def answers(self, device):
        if device.exporter.poll() is not None:
            raise AssertionError(f"{device.name}'s node_exporter ended: " + sandbox.read(HERE + "/servers.log").decode())
        try:
            return "usage_statistics_boots_total" in http(device.port, "/metrics")
        except OSError:
            return False

    def api(self, path, **query):
        answer = json.loads(http(self.port, "/api/v1/" + path, **query))
        self.assertEqual(answer["status"], "success", answer)
        return answer["data"]

    def query(self, expr):
        return self.api("query", query=expr)["result"]

    def keep_running(self, until, timeout, what):
        """The devices' timers tick on until until() is true: its value."""
        deadline = time.monotonic() + timeout
        while True:
            if self.prometheus.poll() is not None:
                raise AssertionError("prometheus ended: " + sandbox.read(HERE + "/servers.log").decode()[-3000:])
            if time.monotonic() >= self.next_tick:
                for device in self.devices.values():
                    device.tick()
                self.next_tick += TICK
            value = until()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for " + what)
            time.sleep(0.2)

    def ever_fired(self):
        """{(alert, device)} of every alert that fired during the test."""
        names = {d.instance: d.name for d in self.devices.values()}
        return {(r["metric"]["alertname"], names.get(r["metric"].get("instance"), r["metric"].get("instance")))
                for r in self.query('max_over_time(ALERTS{alertstate="firing"}[1h])')}

    def test_each_alert_fires_for_its_device_alone(self):
        def up():
            try:
                targets = self.api("targets")["activeTargets"]
            except OSError:
                return False
            return len(targets) == len(self.devices) and all(t["health"] == "up" for t in targets)

        self.keep_running(up, 60, "prometheus to scrape every device")
        # The rules loaded, every one of them.
        groups = {g["name"]: len(g["rules"]) for g in self.api("rules")["groups"]}
        with open(RULES) as f:
            text = f.read()
        self.assertEqual(sum(groups.values()), len(re.findall(r"^\s+- (?:alert|record): ", text, re.M)), groups)

        # A few ticks of a quiet fleet, then the events.
        self.keep_running(lambda: time.monotonic() > self.started + 3 * TICK, 60, "the fleet's first ticks")
        events = time.monotonic()
        self.devices["power-cut"].boot()
        self.devices["collector-stopped"].collecting = False
        # Four orderly reboots, ten (scaled) minutes apart.
        for _ in range(4):
            self.devices["looping"].orderly_reboot()
            self.devices["looping"].tick()
            later = time.monotonic() + 600 / SCALE
            self.keep_running(lambda: time.monotonic() > later, 60, "the next reboot")

        expected = {("UsageStatisticsUncleanShutdown", "power-cut"), ("UsageStatisticsRebootLoop", "looping"),
                    ("UsageStatisticsCollectorStale", "collector-stopped")}
        # Each fires for a while (the loop's, for an hour after its fourth
        # boot): what has fired is asked, not what fires now.
        self.keep_running(lambda: self.ever_fired() >= expected, DEADLINE,
                          "the alerts of the power cut, the loop and the stopped collector")
        fired_after = time.monotonic() - events
        # Long enough for any other alert to have fired, the stopped
        # collector's frozen usage time included.
        self.keep_running(lambda: time.monotonic() > max(self.started, events) + QUIET_FOR, DEADLINE, "quiet time")
        self.assertEqual(self.ever_fired(), expected)

        # The counts as Prometheus has them from the devices' files.
        counts = {(r["metric"]["__name__"], r["metric"]["instance"]): float(r["value"][1]) for r in self.query(
            '{__name__=~"usage_statistics_(boots|reboots|unclean_shutdowns)_total"}')}
        for device, boots, reboots, unclean in (("quiet", 1, 0, 0), ("power-cut", 2, 0, 1), ("looping", 5, 4, 0)):
            instance = self.devices[device].instance
            self.assertEqual((counts[("usage_statistics_boots_total", instance)],
                              counts[("usage_statistics_reboots_total", instance)],
                              counts[("usage_statistics_unclean_shutdowns_total", instance)]),
                             (boots, reboots, unclean), device)
        # The day's records of each device, and of the fleet.
        names = {d.instance: d.name for d in self.devices.values()}

        def recorded(record):
            return {names[r["metric"]["instance"]]: float(r["value"][1]) for r in self.query(record)}

        quiet = dict.fromkeys(self.devices, 0.0)
        self.assertEqual(recorded("instance:usage_statistics_unclean_shutdowns:increase1d"),
                         {**quiet, "power-cut": 1.0})
        self.assertEqual(recorded("instance:usage_statistics_reboots:increase1d"), {**quiet, "looping": 4.0})
        self.assertEqual(recorded("instance:usage_statistics_boots:increase1d"),
                         {**quiet, "power-cut": 1.0, "looping": 4.0})
        self.assertEqual([r["value"][1] for r in self.query("job:usage_statistics_devices:count")],
                         [str(len(self.devices))])

        # No rule failed to evaluate (a many-to-many match, say); and what
        # the evaluation cost, as Prometheus measures it on its own /metrics.
        own = http(self.port, "/metrics")
        failures = re.findall(r'^prometheus_rule_evaluation_failures_total\{rule_group="[^"]*"\} (\S+)$', own, re.M)
        self.assertEqual(len(failures), len(groups), own)
        self.assertEqual({float(f) for f in failures}, {0.0}, own)
        durations = {group.split(";")[-1]: float(value) for group, value in re.findall(
            r'^prometheus_rule_group_last_duration_seconds\{rule_group="([^"]*)"\} (\S+)$', own, re.M)}
        print(f"fleet of {len(self.devices)} devices; the three alerts had all fired {fired_after:.1f} s after the first event; "
              "rule groups' last evaluation: " + ", ".join(f"{g} {d * 1000:.2f} ms" for g, d in sorted(durations.items())))


if __name__ == "__main__":
    for path, package in ((EXPORTER, "prometheus-node-exporter"), (PROMETHEUS, "prometheus")):
        if not os.access(path, os.X_OK):
            testkit.skip_script(f"no {package} at {path} (scripts/install-deps test fetches it)")
    sandbox.enter()
    sandbox.run_tests()
