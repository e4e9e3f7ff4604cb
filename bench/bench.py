"""The benchmark, run by bench/run as PID 1 of a private mount and PID namespace.

Three parts, each comparing usage-statistics with yardsticks measured in the
same run. This machine's speed jumps for a second at a time, so the programs
compared are interleaved round by round, every goal is judged on the median of
per-round ratios, and instruction counts (callgrind) back the wall times where
small differences matter.

1. One-shot increment: whole processes on tmpfs.
2. The bus service: latency and throughput of Get, GetAll and UpdateUsageTime
   against Peer.Ping, and its resident memory.
3. Bus activation: the first call that starts the service, against a warm Get
   plus the start-up of an empty sd-bus service.
"""

import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import sysconfig
import time

SOURCE = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import sandbox  # noqa: E402

HELPERS = os.path.join(os.environ["USAGE_STATISTICS_BUILD_DIR"], "bench")
BINARY = sandbox.BINARY
RESULTS = os.path.join(SOURCE, "bench", "results")
QUICK = "--quick" in sys.argv[1:]

SERVICE = "com.norvane.UsageStatistics1"
BUS_DIR = "/run/bench"
BUS_SOCKET = "/run/dbus/system_bus_socket"

# Rounds: fewer with --quick, to try the benchmark out.
PROCESS_ROUNDS = 30 if QUICK else 300
LATENCY_ROUNDS, LATENCY_CALLS = 25, 100  # 25 rounds x 4 kinds x 100 = 10,000 calls
THROUGHPUT_ROUNDS, THROUGHPUT_CALLS, WINDOW = (3 if QUICK else 10), 2000, 32
ACTIVATION_ROUNDS = 4 if QUICK else 20

report = []  # lines of bench/results/latest.md
raw = []  # every per-round figure, for bench/results/raw.txt


def out(line=""):
    print(line, flush=True)
    report.append(line)


def helper(name):
    return os.path.join(HELPERS, name)


def us(ns):
    return f"{ns / 1000:.1f} µs"


def ms(ns):
    return f"{ns / 1e6:.2f} ms"


def verdict(value, limit):
    return f"**met** ({value:.3f} <= {limit})" if value <= limit else f"**missed** ({value:.3f} > {limit})"


def median_of(rows, key):
    return statistics.median(row[key] for row in rows)


# ----- 1. The one-shot increment as a whole process -----

PROGRAMS = {
    "bare": [helper("bench_bare")],
    "empty": [helper("bench_empty")],
    "syscalls": [helper("bench_syscalls")],
    "increment": [BINARY, "--mode", "increment-boot-count"],
}


def run_timed(argv):
    """Wall time of one whole process, from spawn to reaped, in ns."""
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv} failed with status {status}")
    return elapsed


def callgrind_ir(name, argv):
    """Total instructions of one run of the whole process under callgrind."""
    out_file = f"/tmp/callgrind.{name}"
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *argv],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out_file) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1]), out_file
    raise SystemExit(f"no total in {out_file}")


def syscall_count(argv):
    """System calls of one run, the process's start-up included."""
    subprocess.run(["strace", "-f", "-c", "-o", "/tmp/strace.out", *argv], check=True, stdout=subprocess.DEVNULL)
    with open("/tmp/strace.out") as f:
        total = [line for line in f if line.rstrip().endswith("total")]
    return int(total[-1].split()[3]) if total else 0


def bench_processes():
    names = list(PROGRAMS)
    # As on a device after its first boot; the system-call program does not
    # make the parents.
    os.makedirs(sandbox.STATE_DIR)
    for _ in range(20):  # warm the page cache and the CPU's clocks
        for name in names:
            run_timed(PROGRAMS[name])
    rounds = []
    for r in range(PROCESS_ROUNDS):
        order = names[r % len(names):] + names[:r % len(names)]
        row = {name: run_timed(PROGRAMS[name]) for name in order}
        # What our increment costs beyond the system-call work it must do,
        # relative to merely loading the same libraries.
        row["ratio"] = (row["increment"] - (row["syscalls"] - row["bare"])) / row["empty"]
        rounds.append(row)
        raw.append("process " + " ".join(f"{k}={v}" for k, v in row.items()))
    expected = 20 + PROCESS_ROUNDS
    got = int(sandbox.read(sandbox.BOOT_COUNT))
    if got != expected:
        raise SystemExit(f"boot count is {got} after {expected} increments")

    ir = {}
    for name in names:
        ir[name], cg_file = callgrind_ir(name, PROGRAMS[name])
        if name == "increment":
            with open(os.path.join(RESULTS, "callgrind-increment.txt"), "w") as f:
                subprocess.run(["callgrind_annotate", "--inclusive=yes", cg_file], stdout=f, check=True)
    calls = {name: syscall_count(PROGRAMS[name]) for name in names}
    ir_ratio = (ir["increment"] - (ir["syscalls"] - ir["bare"])) / ir["empty"]

    out(f"## 1. One-shot increment, whole process on tmpfs ({PROCESS_ROUNDS} interleaved rounds)")
    out()
    out("| program | wall time (median) | instructions (callgrind Ir) | system calls (strace -f -c) |")
    out("|---|---:|---:|---:|")
    labels = {"bare": "bare process (libc only)", "empty": "(a) empty, same libraries",
              "syscalls": "(b) the increment's system calls only", "increment": "usage-statistics --mode increment-boot-count"}
    for name in names:
        out(f"| {labels[name]} | {us(median_of(rounds, name))} | {ir[name]:,} | {calls[name]} |")
    out()
    out("Goal: increment <= 1.15 x (a) + ((b) - bare). Judged as the per-round ratio "
        "(increment - ((b) - bare)) / (a), median over the rounds:")
    out()
    out(f"- wall time: {verdict(statistics.median(r['ratio'] for r in rounds), 1.15)}")
    out(f"- instructions: {verdict(ir_ratio, 1.15)}")
    out()


# ----- The private system bus -----

BUS_CONFIG = f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={BUS_SOCKET}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>{BUS_DIR}/services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""

EMPTY_SERVICE = "com.norvane.BenchEmptyService1"
ACTIVATION_FILE = """[D-BUS Service]
Name={name}
Exec={exec}
User=root
"""


def start_bus():
    sandbox.write(f"{BUS_DIR}/system.conf", BUS_CONFIG)
    for name, binary in ((SERVICE, BINARY), (EMPTY_SERVICE, helper("bench_empty_service"))):
        sandbox.write(f"{BUS_DIR}/services/{name}.service", ACTIVATION_FILE.format(name=name, exec=binary))
    os.makedirs(os.path.dirname(BUS_SOCKET), exist_ok=True)
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + BUS_SOCKET
    log = open(os.path.join(RESULTS, "dbus-daemon.log"), "w")
    bus = subprocess.Popen(["dbus-daemon", f"--config-file={BUS_DIR}/system.conf", "--nofork", "--print-address"],
                           stdout=subprocess.PIPE, stderr=log, text=True)
    bus.stdout.readline()  # the address: the bus is listening
    return bus


def name_has_owner(name):
    answer = subprocess.run(["busctl", "--system", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "NameHasOwner", "s", name],
                            check=True, capture_output=True, text=True).stdout
    return answer.strip() == "b true"


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^VmRSS:\s+(\d+)", f.read(), re.M).group(1))


def client(*args):
    """Runs the bus client; its lines, split into words."""
    lines = subprocess.run([helper("bench_client"), *map(str, args)], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    raw.extend(lines)
    return [line.split() for line in lines]


def by_kind(lines):
    """{kind: {round: figure}} from the client's "what kind round figure" lines."""
    table = {}
    for _, kind, r, figure in lines:
        table.setdefault(kind, {})[int(r)] = float(figure)
    return table


# ----- 2. The service warm: latency, throughput, memory -----

def bench_service():
    service = subprocess.Popen([BINARY], stdout=subprocess.DEVNULL)
    while not name_has_owner(SERVICE):
        time.sleep(0.01)
    time.sleep(0.5)
    rss = {"idle, before any call": rss_kb(service.pid)}
    client("latency", 3, LATENCY_CALLS)
    rss["after 1,200 warm-up calls"] = rss_kb(service.pid)
    latency = by_kind(client("latency", LATENCY_ROUNDS, LATENCY_CALLS))
    rss["after 10,000 more calls (latency run)"] = rss_kb(service.pid)
    throughput = by_kind(client("throughput", THROUGHPUT_ROUNDS, THROUGHPUT_CALLS, WINDOW))
    calls = THROUGHPUT_ROUNDS * 4 * THROUGHPUT_CALLS
    rss[f"after {calls:,} more calls (throughput run)"] = rss_kb(service.pid)
    service.send_signal(signal.SIGTERM)
    if service.wait(timeout=10) != 0:
        raise SystemExit("the service did not end with status 0")

    kinds = ["ping", "get", "getall", "update"]
    labels = {"ping": "Peer.Ping (dispatch floor)", "get": "Get BootCount", "getall": "GetAll",
              "update": "UpdateUsageTime (root)"}
    out(f"## 2. The bus service, warm (root caller, state on tmpfs)")
    out()
    out(f"Latency: {LATENCY_ROUNDS} rounds x {LATENCY_CALLS} sequential calls of each kind, kinds interleaved; "
        f"throughput: {THROUGHPUT_ROUNDS} rounds x {THROUGHPUT_CALLS:,} calls of each kind with {WINDOW} in flight "
        "from one client.")
    out()
    ir = service_ir_per_call()
    out("| call | latency (median) | latency / Ping | throughput | cost / Ping (from throughput) "
        "| service instructions per call | instructions / Ping |")
    out("|---|---:|---:|---:|---:|---:|---:|")
    ratios = {}
    for kind in kinds:
        lat = latency[kind]
        ratios[kind] = statistics.median(lat[r] / latency["ping"][r] for r in lat)
        tp = throughput[kind]
        cost = statistics.median(throughput["ping"][r] / tp[r] for r in tp)
        out(f"| {labels[kind]} | {us(statistics.median(lat.values()))} | {ratios[kind]:.2f} | "
            f"{statistics.median(tp.values()):,.0f} calls/s | {cost:.2f} | {ir[kind]:,.0f} | "
            f"{ir[kind] / ir['ping']:.2f} |")
    out()
    out(f"- Get within 1.2 x Ping: {verdict(ratios['get'], 1.2)}")
    out(f"- UpdateUsageTime within 3 x Ping: {verdict(ratios['update'], 3)}")
    out()
    out("| resident memory of the service (VmRSS) | kB |")
    out("|---|---:|")
    for what, kb in rss.items():
        out(f"| {what} | {kb} |")
    values = list(rss.values())
    growth = values[2] - values[1]
    out()
    out(f"- No growth across 10,000 calls (after the warm-up): "
        f"{'**met**' if growth <= 0 else '**missed**'} ({growth:+d} kB)")
    out()


def service_ir_per_call(calls=1000):
    """Instructions the service spends per call of each kind: the service runs
    under callgrind once per kind, and once with no call at all, whose count
    (start-up and the orderly exit) is taken off."""
    totals = {}
    for kind in ["none", "ping", "get", "getall", "update"]:
        out_file = f"/tmp/callgrind.service.{kind}"
        service = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", BINARY],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not name_has_owner(SERVICE):
            time.sleep(0.05)
        if kind != "none":
            client("repeat", kind, calls)
        service.send_signal(signal.SIGTERM)
        if service.wait(timeout=60) != 0:
            raise SystemExit("the service under callgrind did not end with status 0")
        with open(out_file) as f:
            totals[kind] = next(int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:")))
        if kind in ("get", "update"):
            with open(os.path.join(RESULTS, f"callgrind-service-{kind}.txt"), "w") as f:
                subprocess.run(["callgrind_annotate", "--inclusive=yes", out_file], stdout=f, check=True)
    return {kind: (totals[kind] - totals["none"]) / calls for kind in totals if kind != "none"}


# ----- 3. Bus activation and start-up -----

def bench_activation():
    rows = []
    for words in client("activation", ACTIVATION_ROUNDS, BINARY, helper("bench_empty_service")):
        first, empty_first, warm, exec_ns, empty_exec, rss, empty_rss = map(int, words[2:])
        rows.append({"first": first, "empty_first": empty_first, "warm": warm, "exec": exec_ns,
                     "empty_exec": empty_exec, "rss": rss, "empty_rss": empty_rss,
                     "ratio": first / (warm + empty_exec)})
    out(f"## 3. Bus activation and start-up ({ACTIVATION_ROUNDS} interleaved rounds)")
    out()
    out("| figure | median |")
    out("|---|---:|")
    out(f"| first call, starting the service through bus activation | {ms(median_of(rows, 'first'))} |")
    out(f"| warm Get right after it | {us(median_of(rows, 'warm'))} |")
    out(f"| first call (Ping) starting the empty sd-bus service through bus activation "
        f"| {ms(median_of(rows, 'empty_first'))} |")
    out(f"| usage-statistics: exec to name owned | {ms(median_of(rows, 'exec'))} |")
    out(f"| empty sd-bus service: exec to name owned | {ms(median_of(rows, 'empty_exec'))} |")
    out(f"| usage-statistics idle VmRSS | {median_of(rows, 'rss'):.0f} kB |")
    out(f"| empty sd-bus service idle VmRSS | {median_of(rows, 'empty_rss'):.0f} kB |")
    out()
    out("- First call within 1.5 x (warm Get + empty service's exec to name), per-round ratio: "
        + verdict(median_of(rows, "ratio"), 1.5))
    out("- For comparison, per-round ratios: first call of ours / first call of the empty service, both "
        f"activated: {statistics.median(r['first'] / r['empty_first'] for r in rows):.2f}; exec to name, ours / "
        f"empty: {statistics.median(r['exec'] / r['empty_exec'] for r in rows):.2f}")
    rss_ratio = statistics.median(r["rss"] / r["empty_rss"] for r in rows)
    out(f"- Idle VmRSS within 1.1 x the empty sd-bus service's: {verdict(rss_ratio, 1.1)}")
    out()


def install_platform_libraries():
    """Puts our platform libraries where a device has them, in the system's
    library directory (an overlay inside this namespace) and its loader cache,
    so that every program here loads its libraries the same way, without the
    build tree's RUNPATH."""
    libdir = "/usr/lib/" + sysconfig.get_config_var("MULTIARCH")
    for name in ("libnrvlog.so", "libtellu.so.0"):
        shutil.copy(os.path.join(os.environ["USAGE_STATISTICS_BUILD_DIR"], "platform", name), libdir)
    # -X: no links made anywhere; the new cache is bound over the real one.
    subprocess.run(["ldconfig", "-X", "-C", "/tmp/ld.so.cache"], check=True)
    subprocess.run(["mount", "--bind", "/tmp/ld.so.cache", "/etc/ld.so.cache"], check=True)


def main():
    sandbox.enter()
    install_platform_libraries()
    os.makedirs(RESULTS, exist_ok=True)
    commit = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    out("# usage-statistics benchmark")
    out()
    out(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, commit {commit or '?'}, "
        f"{os.cpu_count()} cores, {platform.machine()}, Linux {platform.release()}"
        f"{', --quick' if QUICK else ''}.")
    out()
    bench_processes()
    bus = start_bus()
    try:
        bench_service()
        bench_activation()
    finally:
        bus.terminate()
        bus.wait()
    with open(os.path.join(RESULTS, "latest.md"), "w") as f:
        f.write("\n".join(report) + "\n")
    with open(os.path.join(RESULTS, "raw.txt"), "w") as f:
        f.write("\n".join(raw) + "\n")


if __name__ == "__main__":
    main()
