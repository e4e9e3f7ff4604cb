"""The bus service, warm, on the permissive bus with root as the caller:
latency and throughput of each kind of call against Peer.Ping, CPU time and
instructions per call against the C service, and resident memory over
many calls.
"""

import os
import signal
import statistics
import subprocess
import time

import rig
import sandbox
import testkit
from harness import (BINARY, C_SERVICE, KINDS, LABELS, QUICK, RESULTS, SERVICE, by_kind, bus, callgrind_totals,
                     client, figures, goal, heading, helper, out, rss_kb, start_service, status_kb, stop_service,
                     us)

WARMUP_ROUNDS = 32
LATENCY_ROUNDS, LATENCY_CALLS = 25, 100  # 25 rounds x 4 kinds x 100 = 10,000 calls
THROUGHPUT_ROUNDS, THROUGHPUT_CALLS, WINDOW = (3 if QUICK else 10), 2000, 32
CPU_ROUNDS, CPU_CALLS = (8 if QUICK else 100), 300
# Calls of one kind under callgrind.
CALLGRIND_CALLS = 1000


def run():
    with bus(permissive=True):
        measured = measure()
    figures["warm"] = measured
    cpu, costs, rss, latency, throughput = (measured[k] for k in ("cpu", "costs", "rss", "latency", "throughput"))

    heading("warm")
    out(f"Latency: {LATENCY_ROUNDS} rounds x {LATENCY_CALLS} sequential calls of each kind, kinds interleaved; "
        f"throughput: {THROUGHPUT_ROUNDS} rounds x {THROUGHPUT_CALLS:,} calls of each kind with {WINDOW} in flight "
        f"from one client; CPU time (user + system) of the called service's process: {CPU_ROUNDS} rounds x "
        f"{CPU_CALLS} sequential calls of each kind of both services, interleaved; instructions: callgrind, "
        f"{CALLGRIND_CALLS:,} calls.")
    out()
    out("| call | latency (median) | latency / Ping | throughput | cost / Ping (from throughput) "
        "| CPU time per call | CPU / Ping | instructions per call | instructions / Ping |")
    out("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    ratios = {}
    for kind in KINDS + ["c-ping", "c-get"]:
        floor = "ping" if kind in KINDS else "c-ping"
        cpu_ratio = statistics.median(cpu[kind][r] / cpu[floor][r] for r in cpu[kind])
        ir = costs[kind]["Ir"]
        cells = ["", "", "", ""]
        if kind in KINDS:
            lat = latency[kind]
            ratios[kind] = statistics.median(lat[r] / latency["ping"][r] for r in lat)
            tp = throughput[kind]
            cost = statistics.median(throughput["ping"][r] / tp[r] for r in tp)
            cells = [us(statistics.median(lat.values())), f"{ratios[kind]:.2f}",
                     f"{statistics.median(tp.values()):,.0f} calls/s", f"{cost:.2f}"]
        out(f"| {LABELS[kind]} | {' | '.join(cells)} | {us(statistics.median(cpu[kind].values()))} | "
            f"{cpu_ratio:.2f} | {ir:,.0f} | {ir / costs[floor]['Ir']:.2f} |")
    out()
    goal("get-latency", ratios["get"])
    goal("getall-latency", ratios["getall"])
    goal("update-latency", ratios["update"])
    goal("get-cpu", statistics.median(cpu["get"][r] / cpu["c-get"][r] for r in cpu["get"]))
    ping_ratio = statistics.median(cpu["ping"][r] / cpu["c-ping"][r] for r in cpu["ping"])
    out(f"- For comparison, CPU time per Ping, ours / the C service's, per-round ratio: {ping_ratio:.3f}; "
        f"instructions per Get, ours / its: {costs['get']['Ir'] / costs['c-get']['Ir']:.3f}")
    out()
    out("| resident memory of the service | VmRSS | of it anonymous (RssAnon: heap, stacks) |")
    out("|---|---:|---:|")
    for what, (kb, anon) in rss.items():
        out(f"| {what} | {kb} kB | {anon} kB |")
    values = list(rss.values())
    growth = values[2][0] - values[1][0]
    out()
    goal("growth", growth, f"{growth:+d} kB VmRSS, {values[2][1] - values[1][1]:+d} kB RssAnon; over the "
         f"{measured['after_calls']:,} calls after them {values[3][0] - values[2][0]:+d} kB VmRSS")
    out()


def measure():
    service = start_service([BINARY], SERVICE)
    time.sleep(0.5)

    def memory():
        return rss_kb(service.pid), status_kb(service.pid, "RssAnon")

    rss = {"idle, before any call": memory()}
    # The heap settles over the first few thousand updates (+40 kB of heap
    # pages touched once, with the access check's connection on the policy
    # thread's event loop and that thread's own malloc arena; nothing stays
    # allocated), so the warm-up has that many.
    client("latency", WARMUP_ROUNDS, LATENCY_CALLS)
    rss[f"after {WARMUP_ROUNDS * len(KINDS) * LATENCY_CALLS:,} warm-up calls"] = memory()
    latency = by_kind(client("latency", LATENCY_ROUNDS, LATENCY_CALLS))
    rss["after 10,000 more calls (latency run)"] = memory()
    throughput = by_kind(client("throughput", THROUGHPUT_ROUNDS, THROUGHPUT_CALLS, WINDOW))
    calls = THROUGHPUT_ROUNDS * 4 * THROUGHPUT_CALLS
    rss[f"after {calls:,} more calls (throughput run)"] = memory()

    # CPU time per call, the C service beside ours, both warm.
    c_service = start_service([helper("bench_c_service")], C_SERVICE)
    client("cpu", 2, CPU_CALLS)
    cpu_lines = client("cpu", CPU_ROUNDS, CPU_CALLS)
    stop_service(c_service)
    stop_service(service)

    costs = {kind: service_costs_per_call([BINARY], SERVICE, kind) for kind in KINDS}
    costs.update({kind: service_costs_per_call([helper("bench_c_service")], C_SERVICE, kind)
                  for kind in ("c-ping", "c-get")})
    return {"cpu": by_kind(cpu_lines, "cpu"), "faults": by_kind(cpu_lines, "minflt"),
            "ticks": by_kind(cpu_lines, "ticks"), "costs": costs, "rss": rss, "latency": latency,
            "throughput": throughput, "after_calls": calls}


def service_costs_per_call(argv, name, kind):
    """What a service spends per call of one kind, under callgrind with its
    cache and branch simulation: it runs once with CALLGRIND_CALLS calls and
    once with none, whose counts (start-up and the orderly exit) are taken
    off."""
    totals = {}
    for what in ("none", kind):
        out_file = f"/tmp/callgrind.service.{kind}.{what}"
        log_path = out_file + ".log"
        with open(log_path, "wb") as log:
            service = subprocess.Popen(["valgrind", "--tool=callgrind", "--cache-sim=yes", "--branch-sim=yes",
                                        f"--callgrind-out-file={out_file}", *argv],
                                       stdout=log, stderr=subprocess.STDOUT)
        while not testkit.has_owner(name):
            if service.poll() is not None:
                raise SystemExit(f"{argv[-1]} under callgrind ended before it took its name")
            time.sleep(0.05)
        # A service routes SIGTERM into its loop only after it has taken its
        # name; under callgrind that moment lasts, and a SIGTERM in it would
        # end the service by the signal's default action.
        time.sleep(1)
        if what != "none":
            client("repeat", kind, CALLGRIND_CALLS)
        service.send_signal(signal.SIGTERM)
        status = service.wait(timeout=60)
        if status != 0:
            raise SystemExit(f"{argv[-1]} under callgrind ended with status {status}:\n"
                             + sandbox.read(log_path).decode(errors="replace")[-2000:])
        totals[what] = callgrind_totals(out_file)
        if what != "none" and kind in ("get", "update", "c-get"):
            with open(os.path.join(RESULTS, f"callgrind-service-{kind}.txt"), "w") as f:
                subprocess.run(["callgrind_annotate", "--inclusive=yes", out_file], stdout=f, check=True)
    return {event: (totals[kind][event] - totals["none"][event]) / CALLGRIND_CALLS for event in totals[kind]}
