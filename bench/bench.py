"""The benchmark, run by bench/run as PID 1 of a private mount and PID namespace.

Each section compares usage-statistics with yardsticks measured in the same run.
This machine's speed jumps for a second at a time, so the programs compared
are interleaved round by round, every goal is judged on the median of
per-round ratios, and instruction counts (callgrind) back the wall times where
small differences matter.

1. One-shot updates (increment and usage update): whole processes on tmpfs,
   against an empty C program with the same C libraries plus each mode's
   system calls.
2. The bus service, warm: latency and throughput of Get, GetAll and
   UpdateUsageTime against Peer.Ping, CPU time and instructions per call
   against a C sd-bus service, and its resident memory.
3. Bus activation: the first call that starts the service and its exec to
   name, against the C sd-bus service activated the same way.
4. Floods, on a system bus with Debian's default policy and limits and a real
   polkitd: root's latency while an unprivileged user floods the service with
   refused calls (and the same flood at the C service standing in under the
   service's name), and the service's peak memory under signal floods.
5. Sizes: the executable and libraries as packaged, and the packages, for
   amd64 and armhf.
6. Where the CPU time of a Get goes: system calls, page faults, cache misses,
   mispredicted branches and perf's CPU-clock samples per call, of the service
   and the C service, and the CPU-time ratio with one thing changed at a time.
7. A counting unit at boot, in a booted Debian root (boot_cost.py): what each
   part of its sandbox costs, and whether multi-user.target waits for the boot
   count.
"""

import contextlib
import difflib
import glob
import os
import platform
import re
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import sysconfig
import threading
import time

SOURCE = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import rig  # noqa: E402
import sandbox  # noqa: E402

BUILD = os.environ["USAGE_STATISTICS_BUILD_DIR"]
HELPERS = os.path.join(BUILD, "bench")
BINARY = sandbox.BINARY
RESULTS = os.path.join(SOURCE, "bench", "results")
QUICK = "--quick" in sys.argv[1:]
# Only the floods (section 4), e.g. while working on them.
FLOOD_ONLY = "--flood-only" in sys.argv[1:]

SERVICE = rig.SERVICE
C_SERVICE = "com.norvane.BenchCService1"
# The activation files of sections 2, 3 and 6.
SERVICE_DIR = "/run/bench/services"

# Rounds: fewer with --quick, to try the benchmark out.
PROCESS_ROUNDS = 30 if QUICK else 300
WARMUP_ROUNDS = 32
LATENCY_ROUNDS, LATENCY_CALLS = 25, 100  # 25 rounds x 4 kinds x 100 = 10,000 calls
THROUGHPUT_ROUNDS, THROUGHPUT_CALLS, WINDOW = (3 if QUICK else 10), 2000, 32
CPU_ROUNDS, CPU_CALLS = (8 if QUICK else 100), 300
# Calls of one kind under callgrind, and under strace attached to a service.
CALLGRIND_CALLS, STRACE_CALLS = 1000, 2000
ACTIVATION_ROUNDS = 4 if QUICK else 20
# The call flood: connections x calls in flight each, as test_flood.py floods;
# the bus lets a connection have 128 replies pending.
FLOOD_CONNECTIONS, FLOOD_IN_FLIGHT = 80, 128
# Root's calls are sampled once a second while the flood lasts, each sample
# on a fresh connection and in a client of its own.
FLOOD_SECONDS = 15 if QUICK else 30
PROBES, PROBE_SPACING = (6 if QUICK else 20), 1.0
# The signal floods: which connection, how many signals, bytes each.
SIGNAL_FLOODS = [("own", 42_000 if QUICK else 420_000, 1), ("own", 100, 1 << 20),
                 ("check", 42_000 if QUICK else 420_000, 1), ("check", 100, 1 << 20)]

# The C libraries that the executable must use, and that yardstick (a) and the
# C service link: exactly these (and libc), checked with readelf.
C_LIBRARIES = {"libnrvlog.so", "libtellu.so.0", "libsystemd.so.0", "libglib-2.0.so.0", "libc.so.6"}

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


def needed(path):
    """The NEEDED entries of an ELF file."""
    text = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", text)


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{field}:\s+(\d+) kB$", f.read(), re.M).group(1))


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


# ----- 1. The one-shot updates as whole processes -----

PROGRAMS = {
    "bare": [helper("bench_bare")],
    "empty": [helper("bench_empty")],
    "empty-cxx": [helper("bench_empty_cxx")],
    "syscalls-increment": [helper("bench_syscalls_increment")],
    "increment": [BINARY, "--mode", "increment-boot-count"],
    "syscalls-update": [helper("bench_syscalls_update")],
    "update": [BINARY, "--mode", "update-usage-time"],
}
MODES = {"increment": "syscalls-increment", "update": "syscalls-update"}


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


def callgrind_totals(out_file):
    """{event: total} of a callgrind output file."""
    with open(out_file) as f:
        text = f.read()
    events = re.search(r"^events:\s*(.+)$", text, re.M).group(1).split()
    totals = re.search(r"^(?:summary|totals):\s*(.+)$", text, re.M).group(1).split()
    return dict(zip(events, map(int, totals)))


def callgrind_ir(name, argv):
    """Total instructions of one run of the whole process under callgrind."""
    out_file = f"/tmp/callgrind.{name}"
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *argv],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return callgrind_totals(out_file)["Ir"], out_file


def syscall_count(argv):
    """System calls of one run, the process's start-up included."""
    subprocess.run(["strace", "-f", "-c", "-o", "/tmp/strace.out", *argv], check=True, stdout=subprocess.DEVNULL)
    with open("/tmp/strace.out") as f:
        total = [line for line in f if line.rstrip().endswith("total")]
    return int(total[-1].split()[3]) if total else 0


STRACE_LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s")


def calls_after_start_up(argv):
    """The system calls of one run after start-up, from the first that touches
    the store (the lock's open) to the exit: each as its name, with the flags
    of an open and the operation of a flock, the paths left out (the
    yardsticks write files of their own)."""
    subprocess.run(["strace", "-f", "-o", "/tmp/strace.seq", *argv], check=True, stdout=subprocess.DEVNULL)
    calls, started = [], False
    with open("/tmp/strace.seq") as f:
        for line in f:
            m = STRACE_LINE.match(line)
            if not m:
                continue
            name, args = m.groups()
            if not started:
                if sandbox.STATE_DIR not in args and sandbox.RUN_DIR not in args:
                    continue
                started = True
            if name in ("openat", "open"):
                flags = re.search(r"\b(O_[A-Z|_]+)", args)
                name += "(" + (flags.group(1) if flags else "") + ")"
            elif name == "flock":
                name += "(" + args.split(",", 1)[1].strip() + ")"
            calls.append(name)
    return calls


def compare_calls(mode):
    """Says whether system-call yardstick (b) of `mode` still makes the
    program's system calls after start-up."""
    ours = calls_after_start_up(PROGRAMS[mode])
    theirs = calls_after_start_up(PROGRAMS[MODES[mode]])
    raw.append(f"syscalls-after-start-up {mode}: " + " ".join(ours))
    raw.append(f"syscalls-after-start-up {MODES[mode]}: " + " ".join(theirs))
    if ours == theirs:
        return f"- (b) for {mode} makes the program's {len(ours)} system calls after start-up, as strace shows them."
    diff = [d for d in difflib.ndiff(theirs, ours) if d[:1] in "+-"]
    return (f"- **(b) for {mode} no longer matches the program** ({len(theirs)} system calls against "
            f"{len(ours)}; `-` only in (b), `+` only in the program): {', '.join(diff)}")


def bench_processes():
    names = list(PROGRAMS)
    for yardstick in ("bench_empty", "bench_c_service"):
        got = set(needed(helper(yardstick)))
        if got != C_LIBRARIES:
            raise SystemExit(f"{yardstick} links {sorted(got)}, not {sorted(C_LIBRARIES)}")
    # As on a device after its first boot; the system-call programs do not
    # make the directories.
    os.makedirs(sandbox.STATE_DIR)
    os.makedirs(sandbox.RUN_DIR)
    for _ in range(20):  # warm the page cache and the CPU's clocks
        for name in names:
            run_timed(PROGRAMS[name])
    rounds = []
    for r in range(PROCESS_ROUNDS):
        order = names[r % len(names):] + names[:r % len(names)]
        row = {name: run_timed(PROGRAMS[name]) for name in order}
        # What each mode costs beyond the system-call work it must do,
        # relative to merely loading the same C libraries.
        for mode, calls in MODES.items():
            row[mode + "-ratio"] = (row[mode] - (row[calls] - row["bare"])) / row["empty"]
            row[mode + "-cxx-ratio"] = (row[mode] - (row[calls] - row["bare"])) / row["empty-cxx"]
        rounds.append(row)
        raw.append("process " + " ".join(f"{k}={v}" for k, v in row.items()))
    expected = 20 + PROCESS_ROUNDS
    got = int(sandbox.read(sandbox.BOOT_COUNT))
    if got != expected:
        raise SystemExit(f"boot count is {got} after {expected} increments")

    ir = {}
    for name in names:
        ir[name], cg_file = callgrind_ir(name, PROGRAMS[name])
        if name in MODES:
            with open(os.path.join(RESULTS, f"callgrind-{name}.txt"), "w") as f:
                subprocess.run(["callgrind_annotate", "--inclusive=yes", cg_file], stdout=f, check=True)
    calls = {name: syscall_count(PROGRAMS[name]) for name in names}

    out(f"## 1. One-shot updates, whole process on tmpfs ({PROCESS_ROUNDS} interleaved rounds)")
    out()
    out("| program | wall time (median) | instructions (callgrind Ir) | system calls (strace -f -c) |")
    out("|---|---:|---:|---:|")
    labels = {"bare": "bare process (libc only)",
              "empty": "(a) empty C program, the C libraries (GLib, libsystemd, nrvlog, tellu)",
              "empty-cxx": "for reference: (a) plus libstdc++ and libgcc_s",
              "syscalls-increment": "(b) the increment's system calls only",
              "increment": "usage-statistics --mode increment-boot-count",
              "syscalls-update": "(b) the usage update's system calls only",
              "update": "usage-statistics --mode update-usage-time"}
    for name in names:
        out(f"| {labels[name]} | {us(median_of(rounds, name))} | {ir[name]:,} | {calls[name]} |")
    out()
    extra = [lib for lib in needed(BINARY) if lib not in C_LIBRARIES]
    out("The executable links " + ", ".join(needed(BINARY)) + "; (a) links " + ", ".join(sorted(C_LIBRARIES))
        + (". Beyond (a): " + ", ".join(extra) + "." if extra else ", and nothing beyond."))
    out()
    for mode in MODES:
        out(compare_calls(mode))
    out()
    out("Goal: each mode <= 1.15 x (a) + ((b) - bare), with its own (b). Judged as the per-round ratio "
        "(mode - ((b) - bare)) / (a), median over the rounds; instructions once (callgrind counts do not vary):")
    out()
    for mode, syscalls in MODES.items():
        ir_ratio = (ir[mode] - (ir[syscalls] - ir["bare"])) / ir["empty"]
        wall = statistics.median(r[mode + "-ratio"] for r in rounds)
        out(f"- {mode}, wall time: {verdict(wall, 1.15)}")
        out(f"- {mode}, instructions: {verdict(ir_ratio, 1.15)}")
    out()
    out("For reference, the same ratios against (a) plus the C++ runtime (not a goal): "
        + "; ".join(f"{mode} {statistics.median(r[mode + '-cxx-ratio'] for r in rounds):.3f} wall time, "
                    f"{(ir[mode] - (ir[syscalls] - ir['bare'])) / ir['empty-cxx']:.3f} instructions"
                    for mode, syscalls in MODES.items()) + ".")
    out()


# ----- The private system bus of sections 2, 3 and 6 -----

# The rig's system bus (tests/e2e/rig.py) with this in place of Debian's
# default policy: every caller is root here, and may do anything.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
{extra}
</busconfig>
"""

ACTIVATION_FILE = """[D-BUS Service]
Name={name}
Exec={exec}
User=root
"""


@contextlib.contextmanager
def bench_bus():
    """The permissive bus, which activates both services; its log is kept
    with the results."""
    for name, binary in ((SERVICE, BINARY), (C_SERVICE, helper("bench_c_service"))):
        sandbox.write(f"{SERVICE_DIR}/{name}.service", ACTIVATION_FILE.format(name=name, exec=binary))
    try:
        with rig.system_bus(f"<servicedir>{SERVICE_DIR}</servicedir>", base_config=BUS_CONFIG):
            yield
    finally:
        shutil.copy(rig.RIG_DIR + "/dbus-daemon.log", RESULTS)


def start_service(argv, name, stdout=subprocess.DEVNULL, **options):
    """Starts a service by hand and waits until it owns its name."""
    service = subprocess.Popen(argv, stdout=stdout, **options)
    deadline = time.monotonic() + 60
    while not rig.has_owner(name):
        if service.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"{argv[-1]} did not take its name {name}")
        time.sleep(0.01)
    return service


def stop_service(service):
    service.send_signal(signal.SIGTERM)
    if service.wait(timeout=60) != 0:
        raise SystemExit(f"{service.args[-1]} did not end with status 0")


def client(*args, check=True):
    """Runs the bus client; its lines, split into words."""
    lines = subprocess.run([helper("bench_client"), *map(str, args)], check=check, capture_output=True,
                           text=True).stdout.splitlines()
    raw.extend(lines)
    return [line.split() for line in lines]


def by_kind(lines, what=None):
    """{kind: {round: figure}} from the client's "what kind round figure" lines."""
    table = {}
    for line in lines:
        if len(line) == 4 and what in (None, line[0]):
            table.setdefault(line[1], {})[int(line[2])] = float(line[3])
    return table


def reap(lines):
    """Reaps the bus-activated services the client saw end: the bus daemon's
    babysitter leaves them to PID 1, which is this process."""
    for line in lines:
        if line[0] == "activated":
            try:
                os.waitpid(int(line[1]), 0)
            except ChildProcessError:
                pass  # not left to us


# ----- 2. The service warm: latency, throughput, CPU time, memory -----

KINDS = ["ping", "get", "getall", "update"]
LABELS = {"ping": "Peer.Ping (dispatch floor)", "get": "Get BootCount", "getall": "GetAll",
          "update": "UpdateUsageTime (root)", "c-ping": "C service: Peer.Ping", "c-get": "C service: Get BootCount"}


def bench_service():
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
    cpu, faults, ticks = by_kind(cpu_lines, "cpu"), by_kind(cpu_lines, "minflt"), by_kind(cpu_lines, "ticks")
    syscalls = {kind: syscalls_per_call(service.pid if kind in KINDS else c_service.pid, kind)
                for kind in ("ping", "get", "c-ping", "c-get")}
    stop_service(c_service)
    stop_service(service)

    costs = {kind: service_costs_per_call([BINARY], SERVICE, kind) for kind in KINDS}
    costs.update({kind: service_costs_per_call([helper("bench_c_service")], C_SERVICE, kind)
                  for kind in ("c-ping", "c-get")})

    out("## 2. The bus service, warm (root caller, state on tmpfs)")
    out()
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
    out(f"- Get within 1.2 x Ping: {verdict(ratios['get'], 1.2)}")
    out(f"- GetAll within 1.3 x Ping: {verdict(ratios['getall'], 1.3)}")
    out(f"- UpdateUsageTime within 3 x Ping: {verdict(ratios['update'], 3)}")
    get_ratio = statistics.median(cpu["get"][r] / cpu["c-get"][r] for r in cpu["get"])
    ping_ratio = statistics.median(cpu["ping"][r] / cpu["c-ping"][r] for r in cpu["ping"])
    out(f"- CPU time per Get within 1.15 x the C service's, per-round ratio: {verdict(get_ratio, 1.15)}")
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
    out(f"- No growth across 10,000 calls (after the warm-up): "
        f"{'**met**' if growth <= 0 else '**missed**'} ({growth:+d} kB VmRSS, "
        f"{values[2][1] - values[1][1]:+d} kB RssAnon; over the {calls:,} calls after them "
        f"{values[3][0] - values[2][0]:+d} kB VmRSS)")
    out()
    return {"cpu": cpu, "faults": faults, "ticks": ticks, "syscalls": syscalls, "costs": costs}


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
        while not rig.has_owner(name):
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


# ----- 3. Bus activation and start-up -----

def bench_activation():
    rows = []
    lines = client("activation", ACTIVATION_ROUNDS, BINARY, helper("bench_c_service"))
    reap(lines)
    for words in lines:
        if words[0] != "activation":
            continue
        first, c_first, warm, c_warm, exec_ns, c_exec, rss, c_rss = map(int, words[2:])
        rows.append({"first": first, "c_first": c_first, "warm": warm, "c_warm": c_warm, "exec": exec_ns,
                     "c_exec": c_exec, "rss": rss, "c_rss": c_rss})
    out(f"## 3. Bus activation and start-up ({ACTIVATION_ROUNDS} interleaved rounds)")
    out()
    out("| figure | usage-statistics | C service | ours / its (per-round median) |")
    out("|---|---:|---:|---:|")
    figures = {}
    for label, key, fmt in (("first call (a Get), starting the service through bus activation", "first", ms),
                            ("warm Get right after it (median of 50)", "warm", us),
                            ("exec to name owned, started by hand", "exec", ms),
                            ("idle VmRSS, 200 ms after taking the name", "rss", lambda kb: f"{kb:.0f} kB")):
        figures[key] = statistics.median(r[key] / r["c_" + key] for r in rows)
        out(f"| {label} | {fmt(median_of(rows, key))} | {fmt(median_of(rows, 'c_' + key))} | "
            f"{figures[key]:.3f} |")
    out()
    out(f"- First call under bus activation within 1.10 x the C service's: {verdict(figures['first'], 1.10)}")
    out(f"- Exec to name owned within 1.10 x the C service's: {verdict(figures['exec'], 1.10)}")
    out(f"- Idle VmRSS within 1.10 x the C service's: {verdict(figures['rss'], 1.10)}")
    out()


# ----- 4. Floods, on a bus with Debian's default policy and limits -----

def flood_connections(pid):
    """The service's two unique names: its own (which owns the well-known
    name), then the access check's."""
    own = rig.bus_call("GetNameOwner", "s", SERVICE)[1].strip('"')
    names = [n.strip('"') for n in rig.bus_call("ListNames")[2:] if n.startswith('":')]
    check = [n for n in names if n != own and rig.pid_if_connected(n) == pid]
    if len(check) != 1:
        raise SystemExit(f"the service has {len(check)} connections besides its own: {check}")
    return own, check[0]


def probe(samples, interval_ms=0):
    """Timed root calls on fresh connections: {kind: [ns]} and the failures."""
    lines = client("probe", samples, interval_ms, check=False)
    times, failed = {"update": [], "get": []}, []
    for what, kind, _, ns in lines:
        times[kind].append(int(ns))
        if what == "probe-error":
            failed.append(kind)
    return times, failed


def client_as_nobody(*args):
    lines = subprocess.run(rig.as_user(rig.NOBODY) + [helper("bench_client"), *map(str, args)],
                           capture_output=True, text=True).stdout.splitlines()
    raw.extend("nobody " + line for line in lines)
    return [line.split() for line in lines]


def start_on_default_bus(argv, log_path):
    """Starts a service by hand on the flood's bus, its output in a file."""
    with open(log_path, "wb") as log:
        return start_service(argv, SERVICE, stdout=log, stderr=subprocess.STDOUT)


# Each attack as a hostile local user makes it, against the service and, as
# the yardstick, the same clients against the bus driver itself, which
# answers GetId and Peer.Ping without any service: what root then waits for
# is the bus's own limit. Every attack gets a fresh service; root's calls
# are sampled once a second from 2 s after the flooders started, each sample
# a client of its own on a fresh connection; 2 s before the attack's end the
# service under attack gets SIGTERM while the flood goes on.
ATTACK_SECONDS = 15 if QUICK else 30
ATTACK_PROBES_FROM = 2.0
# Uids besides 65534: a second unprivileged user, and the user a polkit rule
# allows in the polkitd flood.
SECOND_USER, ALLOWED_USER = 1, 2


def shell_loop(argv, seconds):
    """argv again and again for `seconds` (a burst, repeated)."""
    return ["sh", "-c", f'end=$(($(date +%s) + {int(seconds)})); while [ "$(date +%s)" -lt "$end" ]; do '
            f'{" ".join(map(shlex.quote, argv))} >/dev/null || true; done']


def attack_flooders(name, driver):
    """The flooding processes of an attack, as argv lists."""
    d = ["driver"] if driver else []
    seconds = ATTACK_SECONDS
    as_nobody = rig.as_user(rig.NOBODY)
    if name == "calls":
        return [rig.wire_argv("calls", FLOOD_CONNECTIONS, FLOOD_IN_FLIGHT, seconds, *d)]
    if name == "descriptors":
        return [shell_loop(rig.wire_argv("fds", 8, 128, 16, *d), seconds)]
    if name == "no-reply":
        return [["sh", "-c", " ".join(map(shlex.quote, rig.wire_argv("silent", 40_000, *d))) + " >/dev/null; exec "
                 + " ".join(map(shlex.quote, rig.wire_argv("calls", FLOOD_CONNECTIONS, FLOOD_IN_FLIGHT,
                                                           seconds - 1, *d)))]]
    if name == "two users":
        return [rig.wire_argv("calls", 256, 128, seconds, *d, uid=uid) for uid in (rig.NOBODY, SECOND_USER)]
    if name == "polkitd":
        return [as_nobody + [helper("bench_client"), "flood", "driver" if driver else "polkit", "250", "128",
                             str(seconds)]]
    if name == "cycling":
        return [as_nobody + [helper("bench_client"), "cycle", "driver" if driver else "update", "16", str(seconds)]]
    raise ValueError(name)


ATTACKS = {
    "calls": f"{FLOOD_CONNECTIONS} connections x {FLOOD_IN_FLIGHT} refused UpdateUsageTime calls in flight",
    "descriptors": "8 connections, one refusal each, then 128 calls carrying 16 descriptors each, again and again",
    "no-reply": f"40,000 calls that expect no reply, then {FLOOD_CONNECTIONS} x {FLOOD_IN_FLIGHT} refused calls",
    "two users": "two users (65534 and 1) at the bus's default limits: 256 connections x 128 refused calls each",
    "polkitd": "250 connections x 128 CheckAuthorization calls in flight at polkitd (any user may ask it), "
               "and a call of a user whom a polkit rule allows",
    "cycling": "16 loops that connect, call UpdateUsageTime and disconnect",
}
YARDSTICKS = {
    "calls": "the same at GetId", "descriptors": "the same at GetId", "no-reply": "the same at GetId",
    "two users": "the same at GetId", "polkitd": "250 x 128 GetId in flight", "cycling": "16 loops, GetId",
}


def run_attack(name, driver, bus_pid, notify):
    """One run of an attack: at the service (driver false) or at the bus driver."""
    log_path = os.path.join(RESULTS, f"attack-{name.replace(' ', '-')}{'-yardstick' if driver else ''}.log")
    with open(log_path, "wb") as log:
        service = start_service([BINARY], SERVICE, stdout=log, stderr=subprocess.STDOUT,
                                env=dict(os.environ, NOTIFY_SOCKET=rig.NOTIFY_SOCKET))
    pid = service.pid
    _, failed = probe(2)
    if failed:
        raise SystemExit(f"root's calls failed with no flood: {failed}")
    notify.take()
    idle_kb = rss_kb(pid)
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    allowed, answers, asked = None, [], []
    if name == "polkitd" and not driver:
        # A user whom a polkit rule allows, calling twice on one connection;
        # each answer with the time it came.
        allowed = subprocess.Popen(rig.wire_argv("prompted", uid=ALLOWED_USER), stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
        reader = threading.Thread(target=lambda: answers.extend((line.strip(), time.monotonic())
                                                                for line in allowed.stdout), daemon=True)
        reader.start()

    def ask_allowed():
        asked.append(time.monotonic())
        allowed.stdin.write("\n")
        allowed.stdin.flush()
    cpu0, bus_cpu0, t0 = cpu_seconds(pid), cpu_seconds(bus_pid), time.monotonic()
    flooders = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                for argv in attack_flooders(name, driver)]
    probes, figures = [], {"name": name, "driver": driver, "idle": idle_kb}
    try:
        k = 0
        while time.monotonic() - t0 < ATTACK_SECONDS - 2.5:
            time.sleep(max(0.0, t0 + ATTACK_PROBES_FROM + k * PROBE_SPACING - time.monotonic()))
            probes.append(subprocess.Popen([helper("bench_client"), "probe", "1", "0"], stdout=subprocess.PIPE,
                                           stderr=subprocess.DEVNULL, text=True))
            if allowed and k == 3:
                ask_allowed()
            k += 1
        if allowed:
            # Its next call on the same connection is checked anew: it waits
            # for polkitd again, and the SIGTERM below comes while it does.
            ask_allowed()
            time.sleep(max(0.0, t0 + ATTACK_SECONDS - 2 - time.monotonic()))
        figures["owned"] = rig.has_owner(SERVICE)
        figures["hwm"] = status_kb(pid, "VmHWM")
        figures["cpu"], figures["bus_cpu"] = cpu_seconds(pid) - cpu0, cpu_seconds(bus_pid) - bus_cpu0
        for p in probes:
            p.wait(timeout=30)
        if not driver:
            # SIGTERM while the flood goes on.
            t_term = time.monotonic()
            service.send_signal(signal.SIGTERM)
            figures["status"] = service.wait(timeout=120)
            figures["stop"] = time.monotonic() - t_term
            figures["stopping"] = notify.take() == ["STOPPING=1"]
            figures["hwm"] = max(figures["hwm"], 0)
        for f in flooders:
            try:
                f.wait(timeout=ATTACK_SECONDS + 30)
            except subprocess.TimeoutExpired:
                pass
        # A flood's counts are its last line.
        figures["flood"] = [(f.stdout.read().strip().splitlines() or [""])[-1] for f in flooders
                            if f.poll() is not None]
        if allowed:
            rig.wait_until(lambda: len(answers) == 2, 30, "the allowed user's answers")
            figures["allowed"] = [answers[0][0], answers[0][1] - asked[0], answers[1][0], answers[1][1] - asked[1]]
    finally:
        for f in flooders:
            rig.stop_process(f)
        for p in probes:
            rig.stop_process(p)
        if allowed:
            rig.stop_process(allowed)
        if service.poll() is None:
            stop_service(service)
    times, failures = {"update": [], "get": []}, []
    for p in probes:
        for what, kind, _, ns in (line.split() for line in p.stdout.read().splitlines()):
            times[kind].append(int(ns))
            if what == "probe-error":
                failures.append(kind)
    figures["probes"], figures["failed"] = times, failures
    raw.append("attack " + " ".join(f"{k}={v}" for k, v in figures.items()))
    return figures


def run_attacks(bus_pid, polkit):
    polkit_allowed = False
    results = {}
    with rig.NotifySocket() as notify:
        for name in ATTACKS:
            if name == "polkitd" and not polkit_allowed:
                polkit.allow(ALLOWED_USER)
                polkit_allowed = True
            results[name] = (run_attack(name, False, bus_pid, notify), run_attack(name, True, bus_pid, notify))
            # polkitd goes on with a flood's backlog for a while: the next
            # attack gets a fresh one.
            polkit.stop()
            polkit.start()
    return results


def attack_goal(ours, yard, kind):
    """Root's calls of `kind` under an attack: the absolute goal, or where the
    yardstick alone misses it, no slower than 1.2 x the yardstick."""
    o, y = ours["probes"][kind], yard["probes"][kind]
    if not o or kind in ours["failed"]:
        return False, "failed"
    absolute = max(o) <= 1e9 and statistics.median(o) <= 1e7
    if absolute:
        return True, "absolute"
    yard_misses = not (max(y) <= 1e9 and statistics.median(y) <= 1e7)
    relative = yard_misses and max(o) <= 1.2 * max(y) and statistics.median(o) <= 1.2 * statistics.median(y)
    return relative, "x 1.2 the yardstick" if relative else "missed"


def report_attacks(attacks):
    out(f"### Attacks, each against the service and, as the yardstick, at the bus driver ({ATTACK_SECONDS} s each)")
    out()
    out("Root's UpdateUsageTime and a Get, sampled once a second from 2 s into the attack, each sample on a fresh "
        "connection. Goals in every attack: the service keeps its name and answers throughout; root's two calls "
        "slowest <= 1 s and median <= 10 ms, or, where the same flood at the bus driver already makes root "
        "slower, no slower than 1.2 x that; peak resident memory <= 16 MB; SIGTERM to exit <= 2 s, with "
        "STOPPING=1 (sent while the flood goes on).")
    out()
    for name, what in ATTACKS.items():
        out(f"- **{name}**: {what}; yardstick: {YARDSTICKS[name]}")
    out()
    out("| attack | UpdateUsageTime median / max | Get median / max | yardstick: UpdateUsageTime | yardstick: Get "
        "| peak VmHWM | SIGTERM to exit | name kept, all answered | CPU service / dbus-daemon | goals |")
    out("|---|---:|---:|---:|---:|---:|---:|---|---:|---|")
    for name, (ours, yard) in attacks.items():
        def mm(figures, kind):
            t = figures["probes"][kind]
            return f"{ms(statistics.median(t))} / {ms(max(t))}" if t else "-"
        goals = []
        for kind in ("update", "get"):
            ok, how = attack_goal(ours, yard, kind)
            goals.append(f"{kind}: {'met' if ok else '**missed**'} ({how})")
        answered = ours["owned"] and not ours["failed"]
        memory_ok = ours["hwm"] <= 16 * 1024
        stop_ok = ours["status"] == 0 and ours["stop"] <= 2.0 and ours["stopping"]
        goals.append(f"memory: {'met' if memory_ok else '**missed**'}")
        goals.append(f"stop: {'met' if stop_ok else '**missed**'}")
        goals.append(f"answers: {'met' if answered else '**missed**'}")
        out(f"| {name} | {mm(ours, 'update')} | {mm(ours, 'get')} | {mm(yard, 'update')} | {mm(yard, 'get')} | "
            f"{ours['hwm'] / 1024:.1f} MB | {ours['stop'] * 1000:.0f} ms, status {ours['status']}"
            f"{', STOPPING=1' if ours['stopping'] else ', no STOPPING=1'} | "
            f"{'yes' if answered else 'no: ' + ', '.join(ours['failed']) + ('' if ours['owned'] else ' (name lost)')} | "
            f"{ours['cpu']:.1f} s / {ours['bus_cpu']:.1f} s (yardstick {yard['bus_cpu']:.1f} s) | "
            f"{'; '.join(goals)} |")
    out()
    for name, (ours, yard) in attacks.items():
        out(f"- {name}: the flood's own counts {ours['flood']} (yardstick {yard['flood']})"
            + (f"; the allowed user's call during the flood: {ours['allowed'][0]} after "
               f"{ours['allowed'][1]:.1f} s; its next call on the same connection, checked anew and cut short "
               f"by the SIGTERM: {ours['allowed'][2]} after {ours['allowed'][3]:.1f} s"
               if "allowed" in ours else ""))
    out()


def bench_flood():

    # The permissive bus has gone; its socket may be left behind.
    if os.path.exists(rig.BUS_SOCKET):
        os.unlink(rig.BUS_SOCKET)
    with rig.system_bus() as daemon, rig.Polkit() as polkit:
        log_path = os.path.join(RESULTS, "flood-service.log")
        service = start_on_default_bus([BINARY], log_path)
        pid = service.pid
        # The access check makes its own connection on the first call.
        quiet, failed = probe(5)
        if failed:
            raise SystemExit(f"root's calls failed with no flood: {failed}")
        time.sleep(0.5)
        idle = {"VmRSS": rss_kb(pid), "VmHWM": status_kb(pid, "VmHWM")}
        own, check = flood_connections(pid)

        memory = []
        for which, count, size in SIGNAL_FLOODS:
            destination = own if which == "own" else check
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # VmHWM starts again from VmRSS
            flooder = subprocess.Popen(rig.wire_argv("signals", destination, count, size))
            t0, during = time.monotonic(), 0
            while flooder.poll() is None:
                during = max(during, rss_kb(pid))
                time.sleep(0.02)
            if flooder.returncode != 0:
                raise SystemExit(f"the signal flood failed with status {flooder.returncode}")
            seconds = time.monotonic() - t0
            # A fresh root connection's call is answered only once the
            # service has read what the flood put before it (the check asks
            # the bus about the caller over its own connection).
            after, failed = probe(1)
            memory.append({"which": which, "count": count, "size": size, "seconds": seconds,
                           "during": max(during, rss_kb(pid)), "hwm": status_kb(pid, "VmHWM"),
                           "rss": rss_kb(pid), "update": after["update"][0], "failed": failed})
            raw.append("signal-flood " + " ".join(f"{k}={v}" for k, v in memory[-1].items()))

        stop_service(service)
        attacks = run_attacks(daemon.pid, polkit)

    out("## 4. Floods on a system bus with Debian's default policy and limits, polkitd running")
    out()
    out("The bus is the end-to-end tests' (tests/e2e/rig.py): Debian's default system policy with the service's "
        "shipped policy, dbus-daemon's default limits (128 replies pending per connection, 256 connections per "
        "user), and a real polkitd with the shipped action. The flooder is `tests/e2e/wire.py`, run as the "
        "unprivileged user 65534. Every root call below comes on a fresh connection, so that the access "
        "check asks the bus about the caller anew, over its own connection.")
    out()
    report_attacks(attacks)
    out("### Signals at each of the service's two connections")
    out()
    out(f"Idle, after the first UpdateUsageTime (the check's connection exists): VmRSS {idle['VmRSS']} kB, "
        f"VmHWM {idle['VmHWM']} kB. Before each flood VmHWM is set back to VmRSS (`/proc/PID/clear_refs`), "
        "so each peak is that flood's.")
    out()
    out("| flood | sent in | VmRSS during (max of samples) | peak (VmHWM) | VmRSS after | peak / idle VmRSS "
        "| root's UpdateUsageTime right after |")
    out("|---|---:|---:|---:|---:|---:|---:|")
    peak_ratio = 0
    for m in memory:
        ratio = m["hwm"] / idle["VmRSS"]
        peak_ratio = max(peak_ratio, ratio)
        where = "its own connection" if m["which"] == "own" else "the access check's connection"
        size = "1 byte" if m["size"] == 1 else f"{m['size'] >> 20} MB"
        out(f"| {m['count']:,} x {size} at {where} | {m['seconds']:.1f} s | {m['during']} kB | {m['hwm']} kB | "
            f"{m['rss']} kB | {ratio:.3f} | {ms(m['update'])}{' (failed)' if m['failed'] else ''} |")
    out()
    out(f"- Peak within 1.5 x idle VmRSS, every flood: {verdict(peak_ratio, 1.5)}")
    out()


def cpu_seconds(pid):
    """utime + stime of a process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ----- 5. Sizes -----

PACKAGES = os.environ.get("USAGE_STATISTICS_PACKAGES", "")
# Each architecture: its packages (tests/dist/packages.py) and its binutils' prefix.
ARCHES = {"amd64": ("native", ""), "armhf": ("armhf", "arm-linux-gnueabihf-")}


def text_data_bss(path, prefix):
    words = subprocess.run([prefix + "size", path], check=True, capture_output=True, text=True).stdout.split()
    return tuple(map(int, words[6:9]))


def deb_figures(path):
    installed = subprocess.run(["dpkg-deb", "-f", path, "Installed-Size"], check=True, capture_output=True,
                               text=True).stdout.strip()
    return os.path.getsize(path), int(installed)


def bench_sizes():
    out("## 5. Sizes")
    out()
    out("The packages of both architectures as dpkg-buildpackage makes them (bench/run, "
        "tests/dist/packages.py: hardened, stripped, the debug symbols in the -dbgsym packages), in "
        "build/bench-packages; the files as they are in the packages.")
    out()
    out("| file | arch | in the package | text | data | bss |")
    out("|---|---|---:|---:|---:|---:|")
    debs = []
    for arch, (name, prefix) in ARCHES.items():
        found = sorted(glob.glob(os.path.join(PACKAGES, name, f"*_{arch}.deb")))
        if not found:
            out(f"| (not built: {arch}) | {arch} | | | | |")
            continue
        root = f"/tmp/sizes-{arch}"
        for deb in found:
            debs.append((os.path.basename(deb), arch, *deb_figures(deb)))
            if "-dbgsym_" not in deb:
                subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        libdir = glob.glob(root + "/usr/lib/*-linux-gnu*")[0]
        for path in (root + "/usr/bin/usage-statistics", libdir + "/libnrvlog.so", libdir + "/libtellu.so.0"):
            real = os.path.realpath(path)
            text, data, bss = text_data_bss(real, prefix)
            out(f"| {os.path.basename(real)} | {arch} | {os.path.getsize(real):,} | {text:,} | {data:,} | {bss:,} |")
        shutil.rmtree(root)
    out()
    out("| package | arch | .deb | Installed-Size |")
    out("|---|---|---:|---:|")
    for name, arch, size, installed in debs:
        out(f"| {name} | {arch} | {size:,} bytes | {installed} KiB |")
    out()


# ----- 7. A counting unit at boot -----

def bench_boot_cost():
    """boot_cost.py in a mount and PID namespace of its own, where it boots a root."""
    r = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--kill-child", sys.executable, "-B",
                        os.path.join(SOURCE, "bench", "boot_cost.py")],
                       env=dict(os.environ, USAGE_STATISTICS_BENCH_QUICK="1" if QUICK else "0"),
                       capture_output=True, text=True)
    if r.returncode != 0:
        out("## 7. A counting unit at boot")
        out()
        out(f"Not measured: boot_cost.py failed ({r.returncode}).")
        out()
        raw.append("boot_cost.py:\n" + r.stdout + r.stderr)
        return
    for line in r.stdout.splitlines():
        out(line)


# ----- 6. Where the CPU time of a Get goes -----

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


def measure_cpu_controls():
    """The controls of section 6, while the bench bus runs."""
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
    shares = perf_per_call([ours.pid, theirs.pid], ["get", "c-get"])
    if shares:
        shares = {"ours": shares[ours.pid], "c": shares[theirs.pid]}
    stop_service(theirs)
    stop_service(ours)
    return {"controls": controls, "sequential": sequential, "perf": shares,
            "relocations": {"ours": relocations(BINARY), "c": relocations(c_bin)}}


def bench_cpu_findings(service, found):
    cpu, faults, ticks = service["cpu"], service["faults"], service["ticks"]
    syscalls, costs = service["syscalls"], service["costs"]
    out("## 6. Where the CPU time of a Get goes: the service against the C service")
    out()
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


def install_platform_libraries():
    """Puts our platform libraries where a device has them, in the system's
    library directory (an overlay inside this namespace) and its loader cache,
    so that every program here loads its libraries the same way, without the
    build tree's RUNPATH."""
    libdir = "/usr/lib/" + sysconfig.get_config_var("MULTIARCH")
    for name in ("libnrvlog.so", "libtellu.so.0"):
        shutil.copy(os.path.join(BUILD, "platform", name), libdir)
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
    if not FLOOD_ONLY:
        bench_processes()
        with bench_bus():
            service = bench_service()
            bench_activation()
            found = measure_cpu_controls()
    bench_flood()
    if not FLOOD_ONLY:
        bench_sizes()
        bench_cpu_findings(service, found)
        bench_boot_cost()
    with open(os.path.join(RESULTS, "latest.md"), "w") as f:
        f.write("\n".join(report) + "\n")
    with open(os.path.join(RESULTS, "raw.txt"), "w") as f:
        f.write("\n".join(raw) + "\n")


if __name__ == "__main__":
    main()
