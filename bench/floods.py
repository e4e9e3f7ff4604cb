"""Floods on the end-to-end tests' bus (Debian's default policy and limits,
polkitd running), made by unprivileged users: the service's memory under
signal floods at each of its two connections; root's calls, the service's
memory and its stop under each attack, beside the same attack at the bus
driver (the yardstick); and the bus at rest once two users' calls are
parked at the service.
"""

import os
import shlex
import signal
import statistics
import subprocess
import threading
import time

import goals
import rig
import testkit
from harness import (BINARY, QUICK, RESULTS, SERVICE, bus, client, cpu_seconds, goal, heading, helper, ms, out,
                     raw, rss_kb, start_service, status_kb, stop_service)

# The calls attack: connections x calls in flight each, as test_flood.py
# floods; the bus lets a connection have 128 replies pending.
FLOOD_CONNECTIONS, FLOOD_IN_FLIGHT = 80, 128
# The signal floods: which connection, how many signals, bytes each.
SIGNAL_FLOODS = [("own", 42_000 if QUICK else 420_000, 1), ("own", 100, 1 << 20),
                 ("check", 42_000 if QUICK else 420_000, 1), ("check", 100, 1 << 20)]

# Each attack as a hostile local user makes it, against the service and, as
# the yardstick, the same clients against the bus driver itself, which
# answers GetId and Peer.Ping without any service: what root then waits for
# is the bus's own limit. Every attack gets a fresh service; root's calls
# are sampled once a second from 2 s after the flooders started, each sample
# a client of its own on a fresh connection; 2 s before the attack's end the
# service under attack gets SIGTERM while the flood goes on.
ATTACK_SECONDS = 15 if QUICK else 30
ATTACK_PROBES_FROM, PROBE_SPACING = 2.0, 1.0
# Uids besides 65534: a second unprivileged user, and the user a polkit rule
# allows in the polkitd flood.
SECOND_USER, ALLOWED_USER = 1, 2
# Attacks after which the service is left alone for a while before its
# memory is read (then a new burst of the flood comes, for the SIGTERM).
SETTLE_AFTER = {"hang-ups": 5.0}
SETTLED_BURST = 4.0

ATTACKS = {
    "calls": f"{FLOOD_CONNECTIONS} connections x {FLOOD_IN_FLIGHT} refused UpdateUsageTime calls in flight",
    "descriptors": "8 connections, one refusal each, then 128 calls carrying 16 descriptors each, again and again",
    "no-reply": f"40,000 calls that expect no reply, then {FLOOD_CONNECTIONS} x {FLOOD_IN_FLIGHT} refused calls",
    "two users": "two users (65534 and 1) at the bus's default limits: 256 connections x 128 refused calls each",
    "polkitd": "250 connections x 128 CheckAuthorization calls in flight at polkitd (any user may ask it), "
               "and a call of a user whom a polkit rule allows",
    "cycling": "16 loops that connect, call UpdateUsageTime and disconnect",
    "hang-ups": "32 loops that connect, call UpdateUsageTime and hang up without waiting for the answer "
                f"(`wire.py hangups`); the service's memory {SETTLE_AFTER['hang-ups']:g} s after the flood",
}
YARDSTICKS = {
    "calls": "the same at GetId", "descriptors": "the same at GetId", "no-reply": "the same at GetId",
    "two users": "the same at GetId", "polkitd": "250 x 128 GetId in flight", "cycling": "16 loops, GetId",
    "hang-ups": "the same at GetId",
}

# Two users' calls parked: both flood as in the attack "two users" until
# the bus has read every first call ("filled"), every connection has had
# its first answer ("answered": the rest of its calls are held) and
# PARKED_SETTLE seconds more; then the bus's CPU over PARKED_QUIET seconds
# untouched, and over PARKED_WINDOW seconds with sparse probes: root's, and
# Gets of polkitd's property by another client, which every caller of
# another service on the same bus meets. The probes cost the bus too (5 a
# second about 30 % of a core).
PARKED_SETTLE = 5
PARKED_KEEP_ALIVE = 15
PARKED_QUIET, PARKED_WINDOW = (5, 10) if QUICK else (10, 20)
PARKED_ROOT_SPACING, PARKED_OTHER_SPACING = 2.5, 1.0
PARKED_TIMEOUT = 180
OTHER_PROPERTY = ["org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                  "org.freedesktop.PolicyKit1.Authority", "BackendName"]
PARKED = {"service": "both users' calls at the service, parked there",
          "driver": "the yardstick: the same flood at the bus driver",
          "none": "no flood"}


def run():
    with bus(permissive=False) as daemon, rig.Polkit() as polkit:
        idle, memory = signal_floods()
        with rig.NotifySocket() as notify:
            attacks = run_attacks(daemon.pid, polkit, notify)
            parked = {}
            for setting in PARKED:
                # The others wait as long as the service's flood took to park.
                wait = parked["service"]["waited"] if parked else PARKED_TIMEOUT
                parked[setting] = run_parked(setting, daemon.pid, polkit, notify, wait)

    heading("floods")
    out("The bus is the end-to-end tests' (tests/e2e/rig.py): Debian's default system policy with the service's "
        "shipped policy, dbus-daemon's default limits (128 replies pending per connection, 256 connections per "
        "user), and a real polkitd with the shipped action. The flooder is `tests/e2e/wire.py`, run as the "
        "unprivileged user 65534. Every root call below comes on a fresh connection, so that the access "
        "check asks the bus about the caller anew, over its own connection.")
    out()
    report_attacks(attacks)
    report_parked(parked)
    report_signal_floods(idle, memory)


# ----- Helpers -----

def flood_connections(pid):
    """The service's two unique names: its own (which owns the well-known
    name), then the access check's."""
    own = testkit.bus_call("GetNameOwner", "s", SERVICE)[1].strip('"')
    names = [n.strip('"') for n in testkit.bus_call("ListNames")[2:] if n.startswith('":')]
    check = [n for n in names if n != own and testkit.pid_if_connected(n) == pid]
    if len(check) != 1:
        raise SystemExit(f"the service has {len(check)} connections besides its own: {check}")
    return own, check[0]


def probe(samples, interval_ms=0):
    """Timed root calls on fresh connections: {kind: [ns]} and the failures."""
    return probe_figures(client("probe", samples, interval_ms, check=False))


def probe_figures(lines):
    times, failed = {"update": [], "get": []}, []
    for what, kind, _, ns in lines:
        times[kind].append(int(ns))
        if what == "probe-error":
            failed.append(kind)
    return times, failed


def spawn_probe():
    """One root probe in a client of its own, started now."""
    return subprocess.Popen([helper("bench_client"), "probe", "1", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)


def collect_probes(probes):
    lines = []
    for p in probes:
        lines += [line.split() for line in p.stdout.read().splitlines()]
    return probe_figures(lines)


def start_flooded_service(log_name, notify):
    """A fresh service on the flood's bus, with a notification socket, its
    output in a file; answering root before anything floods it."""
    with open(os.path.join(RESULTS, log_name), "wb") as log:
        service = start_service([BINARY], SERVICE, stdout=log, stderr=subprocess.STDOUT,
                                env=dict(os.environ, NOTIFY_SOCKET=rig.NOTIFY_SOCKET))
    _, failed = probe(2)
    if failed:
        raise SystemExit(f"root's calls failed with no flood: {failed}")
    notify.take()
    return service


def reset_peak(pid):
    """VmHWM starts again from VmRSS."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


# ----- Signals at the service's two connections -----

def signal_floods():
    service = start_service([BINARY], SERVICE, stdout=open(os.path.join(RESULTS, "flood-service.log"), "wb"),
                            stderr=subprocess.STDOUT)
    pid = service.pid
    # The access check makes its own connection on the first call.
    _, failed = probe(5)
    if failed:
        raise SystemExit(f"root's calls failed with no flood: {failed}")
    time.sleep(0.5)
    idle = {"VmRSS": rss_kb(pid), "VmHWM": status_kb(pid, "VmHWM")}
    own, check = flood_connections(pid)
    memory = []
    for which, count, size in SIGNAL_FLOODS:
        destination = own if which == "own" else check
        reset_peak(pid)
        flooder = subprocess.Popen(rig.wire_argv("signals", destination, count, size))
        t0, during = time.monotonic(), 0
        while flooder.poll() is None:
            during = max(during, rss_kb(pid))
            time.sleep(0.02)
        if flooder.returncode != 0:
            raise SystemExit(f"the signal flood failed with status {flooder.returncode}")
        seconds = time.monotonic() - t0
        # A fresh root connection's call is answered only once the service
        # has read what the flood put before it (the check asks the bus
        # about the caller over its own connection).
        after, failed = probe(1)
        memory.append({"which": which, "count": count, "size": size, "seconds": seconds,
                       "during": max(during, rss_kb(pid)), "hwm": status_kb(pid, "VmHWM"),
                       "rss": rss_kb(pid), "update": after["update"][0], "failed": failed})
        raw.append("signal-flood " + " ".join(f"{k}={v}" for k, v in memory[-1].items()))
    stop_service(service)
    return idle, memory


def report_signal_floods(idle, memory):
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
    goal("signals-peak", peak_ratio)
    out()


# ----- Attacks -----

def shell_loop(argv, seconds):
    """argv again and again for `seconds` (a burst, repeated)."""
    return ["sh", "-c", f'end=$(($(date +%s) + {int(seconds)})); while [ "$(date +%s)" -lt "$end" ]; do '
            f'{" ".join(map(shlex.quote, argv))} >/dev/null || true; done']


def attack_flooders(name, driver, seconds=ATTACK_SECONDS):
    """The flooding processes of an attack, as argv lists."""
    d = ["driver"] if driver else []
    as_nobody = testkit.as_user(testkit.NOBODY)
    if name == "calls":
        return [rig.wire_argv("calls", FLOOD_CONNECTIONS, FLOOD_IN_FLIGHT, seconds, *d)]
    if name == "descriptors":
        return [shell_loop(rig.wire_argv("fds", 8, 128, 16, *d), seconds)]
    if name == "no-reply":
        return [["sh", "-c", " ".join(map(shlex.quote, rig.wire_argv("silent", 40_000, *d))) + " >/dev/null; exec "
                 + " ".join(map(shlex.quote, rig.wire_argv("calls", FLOOD_CONNECTIONS, FLOOD_IN_FLIGHT,
                                                           seconds - 1, *d)))]]
    if name == "two users":
        return [rig.wire_argv("calls", 256, 128, seconds, *d, uid=uid) for uid in (testkit.NOBODY, SECOND_USER)]
    if name == "polkitd":
        return [as_nobody + [helper("bench_client"), "flood", "driver" if driver else "polkit", "250", "128",
                             str(seconds)]]
    if name == "cycling":
        return [as_nobody + [helper("bench_client"), "cycle", "driver" if driver else "update", "16", str(seconds)]]
    if name == "hang-ups":
        return [rig.wire_argv("hangups", 32, seconds, *d)]
    raise ValueError(name)


def run_attack(name, driver, bus_pid, notify):
    """One run of an attack: at the service (driver false) or at the bus driver."""
    service = start_flooded_service(f"attack-{name.replace(' ', '-')}{'-yardstick' if driver else ''}.log", notify)
    pid = service.pid
    idle_kb = rss_kb(pid)
    reset_peak(pid)
    settle = SETTLE_AFTER.get(name) if not driver else None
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
            probes.append(spawn_probe())
            if allowed and k == 3:
                ask_allowed()
            k += 1
        if allowed:
            # Its next call on the same connection is checked anew: it waits
            # for polkitd again, and the SIGTERM below comes while it does.
            ask_allowed()
            time.sleep(max(0.0, t0 + ATTACK_SECONDS - 2 - time.monotonic()))
        figures["owned"] = testkit.has_owner(SERVICE)
        figures["hwm"] = status_kb(pid, "VmHWM")
        figures["cpu"], figures["bus_cpu"] = cpu_seconds(pid) - cpu0, cpu_seconds(bus_pid) - bus_cpu0
        for p in probes:
            p.wait(timeout=30)
        if settle:
            # The flood ends by itself; what the service keeps after it.
            for f in flooders:
                f.wait(timeout=ATTACK_SECONDS + 30)
            time.sleep(settle)
            figures["after"] = {field: status_kb(pid, field) for field in ("VmRSS", "RssAnon")}
            flooders += [subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                         for argv in attack_flooders(name, driver, SETTLED_BURST)]
            time.sleep(SETTLED_BURST / 2)
            figures["owned"] = figures["owned"] and testkit.has_owner(SERVICE)
            figures["hwm"] = max(figures["hwm"], status_kb(pid, "VmHWM"))
        if not driver:
            # SIGTERM while the flood goes on.
            t_term = time.monotonic()
            service.send_signal(signal.SIGTERM)
            figures["status"] = service.wait(timeout=120)
            figures["stop"] = time.monotonic() - t_term
            figures["stopping"] = notify.take() == ["STOPPING=1"]
        for f in flooders:
            try:
                f.wait(timeout=ATTACK_SECONDS + 30)
            except subprocess.TimeoutExpired:
                pass
        # A flood's counts are its last line.
        figures["flood"] = [(f.stdout.read().strip().splitlines() or [""])[-1] for f in flooders
                            if f.stdout and f.poll() is not None]
        if allowed:
            testkit.wait_until(lambda: len(answers) == 2, 30, "the allowed user's answers")
            figures["allowed"] = [answers[0][0], answers[0][1] - asked[0], answers[1][0], answers[1][1] - asked[1]]
    finally:
        stop_all(service, *flooders, *probes, allowed)
    figures["probes"], figures["failed"] = collect_probes(probes)
    raw.append("attack " + " ".join(f"{k}={v}" for k, v in figures.items()))
    return figures


def run_attacks(bus_pid, polkit, notify):
    polkit_allowed = False
    results = {}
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


def stop_all(service, *clients):
    """Ends an attack's clients (None for one it did not start) and then the
    flooded service, if it still runs."""
    for c in clients:
        if c:
            rig.stop_process(c)
    if service.poll() is None:
        stop_service(service)


def attack_goal(ours, yard, kind):
    """Root's calls of `kind` under an attack, the median and the slowest
    each judged on its own: by its absolute goal, or, where the same flood at
    the bus driver already misses that goal, no slower than the yardstick's
    same figure allows."""
    o, y = ours["probes"][kind], yard["probes"][kind]
    if not o or kind in ours["failed"]:
        return False, "failed"
    hows = []
    for key, figure in (("attack-root-median", statistics.median), ("attack-root-slowest", max)):
        if goals.met(key, figure(o) / 1e6):
            hows.append("absolute")
        elif y and not goals.met(key, figure(y) / 1e6) and goals.met("attack-root-yardstick", figure(o) / figure(y)):
            hows.append(f"x {goals.limit('attack-root-yardstick'):g} the yardstick")
        else:
            hows.append("missed")
    how = f"median {hows[0]}, slowest {hows[1]}" if hows[0] != hows[1] else hows[0]
    return "missed" not in hows, how


def attack_verdicts(ours, yard):
    """{goal: (met, how)} of one attack."""
    verdicts = {kind: attack_goal(ours, yard, kind) for kind in ("update", "get")}
    verdicts["memory"] = (goals.met("attack-peak", ours["hwm"] / 1024), "")
    verdicts["stop"] = (ours["status"] == 0 and ours["stopping"] and goals.met("attack-stop", ours["stop"]), "")
    verdicts["answers"] = (ours["owned"] and not ours["failed"], "")
    if "after" in ours:
        verdicts["after"] = (goals.met("hangups-after", ours["after"]["RssAnon"] / 1024), "")
    return verdicts


def mm(figures, kind):
    t = figures["probes"][kind]
    return f"{ms(statistics.median(t))} / {ms(max(t))}" if t else "-"


def report_attacks(attacks):
    out(f"### Attacks, each against the service and, as the yardstick, at the bus driver ({ATTACK_SECONDS} s each)")
    out()
    out("Root's UpdateUsageTime and a Get, sampled once a second from 2 s into the attack, each sample on a fresh "
        "connection. The goals (bench/goals.py) in every attack: the service keeps its name and answers "
        "throughout; root's two calls slowest and median within their limits, or, where the same flood at the "
        "bus driver already makes root slower, no slower than the yardstick allows; the peak resident memory; "
        "SIGTERM to exit, with STOPPING=1 (sent while the flood goes on).")
    out()
    for name in attacks:
        out(f"- **{name}**: {ATTACKS[name]}; yardstick: {YARDSTICKS[name]}")
    out()
    out("| attack | UpdateUsageTime median / max | Get median / max | yardstick: UpdateUsageTime | yardstick: Get "
        "| peak VmHWM | SIGTERM to exit | name kept, all answered | CPU service / dbus-daemon | goals |")
    out("|---|---:|---:|---:|---:|---:|---:|---|---:|---|")
    verdicts = {}
    for name, (ours, yard) in attacks.items():
        verdicts[name] = attack_verdicts(ours, yard)
        cell = "; ".join(f"{what}: {'met' if ok else '**missed**'}" + (f" ({how})" if how else "")
                         for what, (ok, how) in verdicts[name].items())
        answered = verdicts[name]["answers"][0]
        out(f"| {name} | {mm(ours, 'update')} | {mm(ours, 'get')} | {mm(yard, 'update')} | {mm(yard, 'get')} | "
            f"{ours['hwm'] / 1024:.1f} MB | {ours['stop'] * 1000:.0f} ms, status {ours['status']}"
            f"{', STOPPING=1' if ours['stopping'] else ', no STOPPING=1'} | "
            f"{'yes' if answered else 'no: ' + ', '.join(ours['failed']) + ('' if ours['owned'] else ' (name lost)')} | "
            f"{ours['cpu']:.1f} s / {ours['bus_cpu']:.1f} s (yardstick {yard['bus_cpu']:.1f} s) | {cell} |")
    out()
    for name, (ours, yard) in attacks.items():
        out(f"- {name}: the flood's own counts {ours['flood']} (yardstick {yard['flood']})"
            + (f"; the allowed user's call during the flood: {ours['allowed'][0]} after "
               f"{ours['allowed'][1]:.1f} s; its next call on the same connection, checked anew and cut short "
               f"by the SIGTERM: {ours['allowed'][2]} after {ours['allowed'][3]:.1f} s"
               if "allowed" in ours else ""))
    out()

    def misses(*keys):
        found = [f"{name} ({', '.join(k for k in keys if not verdicts[name][k][0])})" for name in attacks
                 if any(not verdicts[name][k][0] for k in keys if k in verdicts[name])]
        return "in every attack" if not found else "not in " + ", ".join(found)

    goal("attack-answers", not misses("answers").startswith("not"), misses("answers"))
    root = misses("update", "get")
    out(f"- every attack: root's UpdateUsageTime and Get, median <= {goals.limit('attack-root-median'):g} ms and "
        f"slowest <= {goals.limit('attack-root-slowest'):g} ms, or <= "
        f"{goals.limit('attack-root-yardstick'):g} x the yardstick's same figure where the yardstick misses it: "
        f"{'**met**' if not root.startswith('not') else '**missed**'} ({root})")
    goal("attack-peak", max(ours["hwm"] for ours, _ in attacks.values()) / 1024, None)
    slowest_stop = max(ours["stop"] for ours, _ in attacks.values())
    stops = misses("stop")
    goal("attack-stop", slowest_stop if not stops.startswith("not") else float("inf"),
         f"slowest {slowest_stop * 1000:.0f} ms; STOPPING=1 and status 0 {stops}")
    for name, (ours, _) in attacks.items():
        if "after" in ours:
            after = ours["after"]
            goal("hangups-after", after["RssAnon"] / 1024,
                 f"RssAnon {after['RssAnon']} kB, VmRSS {after['VmRSS']} kB; before the flood VmRSS "
                 f"{ours['idle']} kB")
    out()


# ----- Two users' calls parked -----

def read_lines(process, lines):
    """Collects a flooder's lines, each with the time it came, as they come."""
    def read():
        for line in process.stdout:
            lines.append((line.strip(), time.monotonic()))
    threading.Thread(target=read, daemon=True).start()


def run_parked(setting, bus_pid, polkit, notify, wait):
    """The bus's CPU, root's calls and another service's Gets once two users'
    calls are parked (setting "service"), with the same flood at the bus
    driver ("driver") and with no flood ("none"). At the service the flood
    is parked once both flooders have said "answered" (every connection
    refused once, the rest of its calls held); `wait` is how long the other
    settings wait instead, and at most how long the service's may."""
    service = start_flooded_service(f"parked-{setting}.log", notify)
    pid = service.pid
    figures = {"setting": setting, "other_samples": int(PARKED_WINDOW / PARKED_OTHER_SPACING), "bus": []}
    flooders, lines, probes, other = [], [], [], None

    def said(word):
        """When each flooder said `word`, after the start; None for one that did not."""
        return [next((at - t0 for text, at in ls if text == word), None) for ls in lines]

    def keep_alive():
        # The service ends after 60 s without a call; while the flood
        # arrives, the call may well time out.
        client("repeat", "get", 1, check=False)

    def wait_until(done, until):
        """Samples the bus's CPU second by second until done() or `until`;
        a call keeps the service alive every PARKED_KEEP_ALIVE seconds."""
        last = time.monotonic()
        while not done() and time.monotonic() < until:
            before, at = cpu_seconds(bus_pid), time.monotonic()
            time.sleep(1)
            figures["bus"].append((cpu_seconds(bus_pid) - before) / (time.monotonic() - at))
            if setting != "service" and time.monotonic() - last > PARKED_KEEP_ALIVE:
                keep_alive()
                last = time.monotonic()

    try:
        t0 = time.monotonic()
        if setting != "none":
            d = ["driver"] if setting == "driver" else []
            for uid in (testkit.NOBODY, SECOND_USER):
                flooders.append(subprocess.Popen(rig.wire_argv("calls", 256, 128, 3600, *d, uid=uid),
                                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
                lines.append([])
                read_lines(flooders[-1], lines[-1])
        if setting == "service":
            wait_until(lambda: None not in said("answered"), t0 + wait)
        else:
            wait_until(lambda: False, t0 + wait)
        figures["filled"], figures["answered"] = said("filled"), said("answered")
        figures["waited"] = time.monotonic() - t0
        wait_until(lambda: False, time.monotonic() + PARKED_SETTLE)
        keep_alive()
        bus0, cpu0, q0 = cpu_seconds(bus_pid), cpu_seconds(pid), time.monotonic()
        time.sleep(PARKED_QUIET)
        bus1, cpu1, w0 = cpu_seconds(bus_pid), cpu_seconds(pid), time.monotonic()
        figures["quiet"] = ((bus1 - bus0) / (w0 - q0), (cpu1 - cpu0) / (w0 - q0))
        other = subprocess.Popen([helper("bench_client"), "property", str(figures["other_samples"]),
                                  str(int(PARKED_OTHER_SPACING * 1000)), *OTHER_PROPERTY],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        k = 0
        while k * PARKED_ROOT_SPACING < PARKED_WINDOW:
            time.sleep(max(0.0, w0 + k * PARKED_ROOT_SPACING - time.monotonic()))
            probes.append(spawn_probe())
            k += 1
        time.sleep(max(0.0, w0 + PARKED_WINDOW - time.monotonic()))
        bus2, cpu2, w1 = cpu_seconds(bus_pid), cpu_seconds(pid), time.monotonic()
        figures["window"] = ((bus2 - bus1) / (w1 - w0), (cpu2 - cpu1) / (w1 - w0))
        figures["owned"] = testkit.has_owner(SERVICE)
        for p in probes:
            p.wait(timeout=30)
        other.wait(timeout=30)
        figures["other"] = [int(ns) for what, _, ns in (line.split() for line in other.stdout.read().splitlines())
                            if what == "property"]
        for f in flooders:
            f.send_signal(signal.SIGTERM)
        for f in flooders:
            f.wait(timeout=60)
        figures["flood"] = [ls[-1][0] if ls else "" for ls in lines]
    finally:
        stop_all(service, *flooders, *probes, other)
    figures["probes"], figures["failed"] = collect_probes(probes)
    raw.append("parked " + " ".join(f"{k}={v}" for k, v in figures.items()))
    polkit.stop()
    polkit.start()
    return figures


def report_parked(parked):
    out("### Two users' calls parked")
    out()
    out("Both users flood as in the attack \"two users\" (256 connections x 128 calls each) until the bus has read "
        "every first call (wire.py's \"filled\") and every connection has had its first answer (\"answered\": "
        f"the rest of its calls are held), and {PARKED_SETTLE} s more. Then dbus-daemon's CPU time over "
        f"{PARKED_QUIET} s untouched, and over a window of {PARKED_WINDOW} s with sparse probes only: root's "
        f"(UpdateUsageTime and a Get on a fresh connection) every {PARKED_ROOT_SPACING:g} s, and a Get of "
        f"polkitd's {OTHER_PROPERTY[3]} every {PARKED_OTHER_SPACING:g} s from another client's one connection "
        "(bench/client.c's `property`): what a caller of another service on the same bus meets. The same with the "
        "flood at the bus driver (the yardstick) and with no flood, each for as long as the service's flood took "
        f"to park, with a Get every {PARKED_KEEP_ALIVE} s that keeps their service from its idle exit; in all "
        "three a Get comes right before the quiet window.")
    out()
    out("| setting | filled / answered after | dbus-daemon CPU, untouched / with the probes | service CPU, untouched / with "
        "the probes | root's UpdateUsageTime median / max | root's Get median / max | polkitd's "
        f"{OTHER_PROPERTY[3]} median / max |")
    out("|---|---:|---:|---:|---:|---:|---:|")
    for setting, f in parked.items():
        filled = "-" if setting == "none" else " / ".join(
            "no" if None in f[word] else f"{max(f[word]):.1f} s" for word in ("filled", "answered"))
        other = (f"{ms(statistics.median(f['other']))} / {ms(max(f['other']))}" if f["other"] else "-")
        if len(f["other"]) < f["other_samples"]:
            other += f" ({f['other_samples'] - len(f['other'])} failed)"
        out(f"| {PARKED[setting]} | {filled} | {100 * f['quiet'][0]:.1f} % / {100 * f['window'][0]:.1f} % | "
            f"{100 * f['quiet'][1]:.1f} % / {100 * f['window'][1]:.1f} % | {mm(f, 'update')} | {mm(f, 'get')} | "
            f"{other} |")
    out()
    for setting, f in parked.items():
        if f.get("flood"):
            five = [f["bus"][i:i + 5] for i in range(0, len(f["bus"]), 5)]
            out(f"- {PARKED[setting]}: dbus-daemon's CPU from the flood's start to the quiet window, 5 s at a time: "
                + ", ".join(f"{100 * sum(part) / len(part):.0f} %" for part in five)
                + f"; the flooders' last lines {f['flood']}"
                + ("" if f["owned"] and not f["failed"] else
                   f"; **root's calls failed: {f['failed']}**" + ("" if f["owned"] else " (name lost)")))
    out()
    f = parked["service"]
    goal("parked-bus-cpu", round(100 * f["window"][0], 1))
    times = f["probes"]["update"] + f["probes"]["get"]
    worst_median = max(statistics.median(f["probes"][k]) for k in ("update", "get") if f["probes"][k]) / 1e6
    goal("parked-root-median", worst_median if not f["failed"] else float("inf"),
         None if not f["failed"] else f"failed: {f['failed']}")
    goal("parked-root-slowest", max(times) / 1e6 if not f["failed"] else float("inf"),
         None if not f["failed"] else f"failed: {f['failed']}")
    out()
