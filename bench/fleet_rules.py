#!/usr/bin/env python3
"""What the shipped Prometheus rules cost a fleet's server to evaluate, as
Prometheus itself measures it (prometheus_rule_group_last_duration_seconds),
for fleets of a few sizes with a full day of history, and what that
predicts for 10,000 devices.

Each device's day (25 hours, a sample a minute, as a scrape every minute
gives it) is written as OpenMetrics text and backfilled into a fresh TSDB
with promtool (`tsdb create-blocks-from openmetrics`); then Debian's
Prometheus (the fetched package's, never installed) loads it and evaluates
the shipped rules every 10 seconds, each group's `interval:` taken out so
that the five-minute group is measured as often as the other (its cost per
evaluation is the same). The medians of several evaluations are reported.
Prometheus listens on loopback only, and dies with this script.

    bench/fleet_rules.py [DEVICES ...]      # default: 100 200 400

Run by hand, as root or not; about a minute per size. Not part of bench/run
and never of a test. Environment: USAGE_STATISTICS_FETCHED (the cache of
fetched packages; /var/cache/usage-statistics/fetched by default)."""

import ctypes
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "common"))
import testkit  # noqa: E402

PROMETHEUS = testkit.fetched_file("/usr/bin/prometheus", "prometheus")
PROMTOOL = testkit.fetched_file("/usr/bin/promtool", "promtool", "prometheus")
RULES = os.path.join(HERE, "..", "dist", "prometheus", "usage-statistics.rules.yml")
MINUTES = 25 * 60
EVALUATIONS = 6
EVERY = 10


def history(path, devices, now):
    """Each device's counters, node_exporter's textfile metrics and `up`,
    a sample a minute for MINUTES minutes up to `now`: a boot and an orderly
    reboot a day, the usage time and the file's mtime stepping every five
    minutes."""
    start = now - MINUTES * 60
    steps = {
        "usage_statistics_boots_total": lambda m: 10 + m // 1440,
        "usage_statistics_reboots_total": lambda m: 5 + m // 1440,
        "usage_statistics_unclean_shutdowns_total": lambda m: 1,
        "usage_statistics_soft_reboots_total": lambda m: 0,
        "usage_statistics_usage_seconds_total": lambda m: 100000 + m // 5 * 300,
        "up": lambda m: 1,
        "node_textfile_scrape_error": lambda m: 0,
    }
    with open(path, "w") as out:
        for d in range(devices):
            labels = f'instance="device-{d:05d}:9100",job="node"'
            for name, value in steps.items():
                out.writelines(f"{name}{{{labels}}} {value(m)} {start + m * 60}\n" for m in range(MINUTES + 1))
            out.writelines(f'node_textfile_mtime_seconds{{{labels},file="/var/lib/prometheus/node-exporter/'
                           f'usage-statistics.prom"}} {start + m // 5 * 300} {start + m * 60}\n'
                           for m in range(MINUTES + 1))
        out.write("# EOF\n")


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(devices, work):
    """{group: [seconds of each evaluation]} and the series held."""
    now = int(time.time()) // 60 * 60
    text = os.path.join(work, "history.txt")
    data = os.path.join(work, f"data-{devices}")
    history(text, devices, now)
    subprocess.run([PROMTOOL, "tsdb", "create-blocks-from", "openmetrics", text, data],
                   check=True, stdout=subprocess.DEVNULL)
    os.unlink(text)
    with open(RULES) as f:
        rules = re.sub(r"^\s+interval: .*\n", "", f.read(), flags=re.M)
    with open(os.path.join(work, "rules.yml"), "w") as f:
        f.write(rules)
    with open(os.path.join(work, "prometheus.yml"), "w") as f:
        f.write(f"global:\n  evaluation_interval: {EVERY}s\nrule_files:\n  - {work}/rules.yml\n")
    port = free_port()
    with open(os.path.join(work, "prometheus.log"), "wb") as log:
        server = subprocess.Popen([PROMETHEUS, f"--config.file={work}/prometheus.yml",
                                   f"--storage.tsdb.path={data}", f"--web.listen-address=127.0.0.1:{port}"],
                                  stdout=log, stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
    try:
        seen = {}
        deadline = time.monotonic() + EVERY * (EVALUATIONS + 6)
        while time.monotonic() < deadline and min((len(v) for v in seen.values()), default=0) < EVALUATIONS:
            time.sleep(1)
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
                    own = r.read().decode()
            except OSError:
                continue
            iterations = dict(re.findall(
                r'^prometheus_rule_group_iterations_total\{rule_group="[^"]*;([^"]*)"\} (\S+)$', own, re.M))
            for group, value in re.findall(
                    r'^prometheus_rule_group_last_duration_seconds\{rule_group="[^"]*;([^"]*)"\} (\S+)$', own, re.M):
                runs = seen.setdefault(group, {})
                if float(iterations.get(group, 0)) > 1:  # the first evaluation warms the caches
                    runs[iterations[group]] = float(value)
            series = re.search(r"^prometheus_tsdb_head_series (\S+)$", own, re.M)
        return {g: list(v.values()) for g, v in seen.items()}, series.group(1) if series else "?"
    finally:
        server.terminate()
        server.wait(30)
        shutil.rmtree(data, ignore_errors=True)


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100, 200, 400]
    if not os.access(PROMETHEUS, os.X_OK):
        raise SystemExit(f"no prometheus at {PROMETHEUS} (scripts/install-deps test fetches it)")
    work = tempfile.mkdtemp(prefix="fleet-rules.")
    try:
        results = {}
        for devices in sizes:
            groups, _ = measure(devices, work)
            results[devices] = {g: statistics.median(v) for g, v in groups.items() if v}
            print(f"{devices} devices: " + ", ".join(f"{g} {s * 1000:.1f} ms (median of {len(groups[g])})"
                                                  for g, s in sorted(results[devices].items())), flush=True)
        largest = max(results)
        for group, seconds in sorted(results[largest].items()):
            per_device = seconds / largest
            print(f"{group}: {per_device * 1e6:.0f} µs a device -> 10,000 devices: {per_device * 1e4:.2f} s "
                  "an evaluation (linear from the largest fleet measured)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
