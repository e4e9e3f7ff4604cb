"""Where the CPU time of a Get goes, the service against the C service: per
call, the system calls, page faults, cache misses and mispredicted branches
and perf's split of CPU-clock samples over the objects of each process; and
the CPU-time ratio of Gets with one thing changed at a time, and measured
less carefully. Uses section 2's per-call figures. The story of what this
found is bench/findings/2026-12-26-get-cost.md.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import time

from harness import (BINARY, C_SERVICE, LABELS, SERVICE, by_kind, bus, client, figures, heading, helper, out,
                     start_service, stop_service, us)
from warm import CALLGRIND_CALLS, CPU_CALLS, CPU_ROUNDS

# Calls of one kind under strace attached to a service.
STRACE_CALLS = 2000


def run():
    with bus(permissive=True):
        found = measure()
    report(figures["warm"], found)


def syscalls_per_call(pid, kind):
    """{system call: count per call} of a running service over STRACE_CALLS
    calls of one kind, as strace attached to it counts them."""
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", "/tmp/strace.attach", "-p", str(pid)],
                              stderr=subprocess.PIPE, text=True)
    tracer.stderr.readline()  # "strace: Process N attached"
    client("repeat", kind, STRACE_CALLS)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    counts = {}
    with open("/tmp/strace.attach") as f:
        for line in f:
            words = line.split()
            # seconds usecs/call calls [errors] syscall
            if len(words) >= 5 and words[-1] not in ("syscall", "total") and re.match(r"\d", words[0]):
                counts[words[-1]] = int(words[3]) / STRACE_CALLS
    return counts


def get_ratio(service_argv, c_argv, env=None, c_env=None):
    """Median per-round ratio of CPU time per Get, ours / the C service's
    (whichever binary serves its name), Gets of the two interleaved."""
    ours = start_service(service_argv, SERVICE, env=dict(os.environ, **(env or {})))
    theirs = start_service(c_argv, C_SERVICE, env=dict(os.environ, **(c_env or {})))
    client("repeat", "update", 10)  # the access check's connection, as in section 2
    client("cpu", 2, CPU_CALLS, "get", "c-get")
    cpu = by_kind(client("cpu", CPU_ROUNDS, CPU_CALLS, "get", "c-get"), "cpu")
    stop_service(theirs)
    stop_service(ours)
    return statistics.median(cpu["get"][r] / cpu["c-get"][r] for r in cpu["get"])


PERF_PERIOD_NS, PERF_ROUNDS, PERF_CALLS = 100_000, 20, 1000


def perf_per_call(pids, kinds):
    """{pid: {object: CPU time per call in ns}} while the client makes
    PERF_ROUNDS x PERF_CALLS calls of each of `kinds` (one kind per pid),
    from perf sampling the software CPU clock every PERF_PERIOD_NS (there are
    no hardware counters here); None without a working perf."""
    if not shutil.which("perf"):
        return None
    recorders = {pid: subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-c", str(PERF_PERIOD_NS),
                                        "-p", str(pid), "-o", f"/tmp/perf.{pid}.data"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for pid in pids}
    time.sleep(0.5)
    client("cpu", PERF_ROUNDS, PERF_CALLS, *kinds)
    figures = {}
    for pid, recorder in recorders.items():
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=60)
        text = subprocess.run(["perf", "report", "-i", f"/tmp/perf.{pid}.data", "--stdio", "--sort", "dso", "-q",
                               "-n"], capture_output=True, text=True).stdout
        figures[pid] = {m.group(2): int(m.group(1)) * PERF_PERIOD_NS / (PERF_ROUNDS * PERF_CALLS)
                        for m in re.finditer(r"^\s*[\d.]+%\s+(\d+)\s+(\S+)", text, re.M)}
    return figures if all(figures.values()) else None


def relocations(path):
    """{relocation type: count} of an ELF file's dynamic relocations."""
    text = subprocess.run(["readelf", "-rW", path], check=True, capture_output=True, text=True).stdout
    counts = {}
    for kind in re.findall(r"^\s*[0-9a-f]+\s+[0-9a-f]+\s+(R_\w+)", text, re.M):
        counts[kind] = counts.get(kind, 0) + 1
    return counts


def measure():
    """What this section measures itself, while the permissive bus runs."""
    c_bin = helper("bench_c_service")
    controls = {
        "as in section 2": get_ratio([BINARY], [c_bin]),
        "ours with LD_BIND_NOW=1 (every symbol bound at start-up, no lazy PLT resolution)":
            get_ratio([BINARY], [c_bin], env={"LD_BIND_NOW": "1"}),
        "the C service with libstdc++ and libgcc_s loaded too (LD_PRELOAD)":
            get_ratio([BINARY], [c_bin], c_env={"LD_PRELOAD": "libstdc++.so.6 libgcc_s.so.1"}),
    }
    # The same Gets measured less carefully: long blocks one after the
    # other, not interleaved.
    ours = start_service([BINARY], SERVICE)
    theirs = start_service([c_bin], C_SERVICE)
    client("repeat", "update", 10)
    sequential = []
    for _ in range(3):
        a = by_kind(client("cpu", 1, 10 * CPU_CALLS * 3, "get"), "cpu")["get"][0]
        b = by_kind(client("cpu", 1, 10 * CPU_CALLS * 3, "c-get"), "cpu")["c-get"][0]
        sequential.append(a / b)
    syscalls = {kind: syscalls_per_call(ours.pid if kind in ("ping", "get") else theirs.pid, kind)
                for kind in ("ping", "get", "c-ping", "c-get")}
    shares = perf_per_call([ours.pid, theirs.pid], ["get", "c-get"])
    if shares:
        shares = {"ours": shares[ours.pid], "c": shares[theirs.pid]}
    stop_service(theirs)
    stop_service(ours)
    return {"controls": controls, "sequential": sequential, "perf": shares, "syscalls": syscalls,
            "relocations": {"ours": relocations(BINARY), "c": relocations(c_bin)}}


def report(service, found):
    cpu, faults, ticks, costs = service["cpu"], service["faults"], service["ticks"], service["costs"]
    syscalls = found["syscalls"]
    heading("get_cost")
    out("Per call, warm. CPU time and page faults from section 2's interleaved runs; system calls from strace "
        f"attached to the running service over {STRACE_CALLS:,} calls; the rest from callgrind's cache and "
        f"branch simulation (its model of this machine's caches) over {CALLGRIND_CALLS:,} calls, start-up taken "
        "off.")
    out()
    events = [("Ir", "instructions"), ("I1mr", "I1 misses"), ("D1mr", "D1 read misses"),
              ("D1mw", "D1 write misses"), ("ILmr", "LL instruction misses"), ("DLmr", "LL data read misses"),
              ("DLmw", "LL data write misses"), ("Bcm", "mispredicted conditional branches"),
              ("Bim", "mispredicted indirect branches")]
    kinds = ["ping", "c-ping", "get", "c-get"]
    out("| per call | " + " | ".join(LABELS[k] for k in kinds) + " | Get, ours / its |")
    out("|---|" + "---:|" * (len(kinds) + 1))

    def row(label, values, fmt):
        ratio = f"{values[2] / values[3]:.2f}" if values[3] else "–"
        out(f"| {label} | " + " | ".join(fmt(v) for v in values) + f" | {ratio} |")

    row("CPU time (median)", [statistics.median(cpu[k].values()) for k in kinds], us)
    row("minor page faults per 1,000 calls", [statistics.median(faults[k].values()) for k in kinds],
        lambda v: f"{v:.2f}")
    row("system calls", [sum(syscalls[k].values()) for k in kinds], lambda v: f"{v:.2f}")
    for event, label in events:
        if all(event in costs[k] for k in kinds):
            row(label, [costs[k][event] for k in kinds], lambda v: f"{v:,.1f}")
    out()
    names = sorted(set().union(*(syscalls[k] for k in kinds)))
    out("| system calls per call | " + " | ".join(LABELS[k] for k in kinds) + " |")
    out("|---|" + "---:|" * len(kinds))
    for name in names:
        out(f"| {name} | " + " | ".join(f"{syscalls[k].get(name, 0):.2f}" for k in kinds) + " |")
    out()
    if found["perf"]:
        objects = sorted(set(found["perf"]["ours"]) | set(found["perf"]["c"]),
                         key=lambda o: -found["perf"]["ours"].get(o, 0))
        out(f"Where a Get's CPU time goes, by object (perf record -e cpu-clock, a sample every "
            f"{PERF_PERIOD_NS // 1000} µs of CPU time, {PERF_ROUNDS * PERF_CALLS:,} Gets of each, interleaved; "
            "perf's own sampling adds to what it measures, so the split says more than the sums):")
        out()
        out("| object | ours | C service | ours - its |")
        out("|---|---:|---:|---:|")
        mine, its = found["perf"]["ours"], found["perf"]["c"]
        for obj in objects + ["total"]:
            a = sum(mine.values()) if obj == "total" else mine.get(obj, 0)
            b = sum(its.values()) if obj == "total" else its.get(obj, 0)
            out(f"| {obj} | {us(a)} | {us(b)} | {(a - b) / 1000:+.1f} µs |")
        out()
    out(f"CPU time per Get, ours / the C service's (median of {CPU_ROUNDS} interleaved rounds of {CPU_CALLS} "
        "Gets each), with one thing changed at a time:")
    out()
    out("| setting | ratio |")
    out("|---|---:|")
    for what, ratio in found["controls"].items():
        out(f"| {what} | {ratio:.3f} |")
    out()
    tick_ratios = sorted(ticks["get"][r] / ticks["c-get"][r] for r in ticks["get"] if ticks["c-get"].get(r))
    per_round = sorted(cpu["get"][r] / cpu["c-get"][r] for r in cpu["get"])
    out("How the same comparison reads when measured less carefully:")
    out()
    out(f"- single rounds of section 2 ({CPU_CALLS} Gets per service): ratios from {per_round[0]:.2f} to "
        f"{per_round[-1]:.2f} (median {statistics.median(per_round):.3f})")
    if tick_ratios:
        out(f"- the same rounds in /proc/PID/stat's utime + stime, which counts in clock ticks of "
            f"{1000 // os.sysconf('SC_CLK_TCK')} ms: ticks per round "
            f"{min(ticks['get'].values()):.0f} to {max(ticks['get'].values()):.0f}, ratios from "
            f"{tick_ratios[0]:.2f} to {tick_ratios[-1]:.2f}")
    out(f"- {10 * CPU_CALLS * 3:,} Gets of ours, then as many of the C service's, not interleaved, three times: "
        + ", ".join(f"{r:.2f}" for r in found["sequential"]))
    out()
    rel = found["relocations"]
    out("Dynamic relocations (readelf -r): usage-statistics "
        + ", ".join(f"{n} {k}" for k, n in sorted(rel["ours"].items())) + "; C service "
        + ", ".join(f"{n} {k}" for k, n in sorted(rel["c"].items())) + ".")
    out()


