"""Turns by user at the access check: the calls of a user whom the shipped
example polkit rule allows (its one member, with its groups as a logged-in
member has them), alone, under an attacker's churn (connections that call,
take the refusal and reconnect) and at a stalled polkitd under the
attacker's many calls; root's beside them. On the end-to-end tests' bus,
polkitd running.
"""

import os
import pwd
import shutil
import signal
import statistics
import subprocess
import time

import rig
import sandbox
import testkit
from harness import BINARY, QUICK, RESULTS, SERVICE, goal, heading, helper, ms, out, raw, start_service, stop_service
from harness import bus

EXAMPLE_RULE = rig.SOURCE_DIR + "/dist/polkit/50-usage-statistics-example.rules"
GROUP = "usage-stats"
# The rule's one member; the attacker is 65534.
MEMBER = 2
# The churn: connections kept at once, each calling once, then replaced.
CHURN_CONNECTIONS = 250
# The stall's flood: connections x calls in flight each, as many as the bus
# lets a connection have pending. More never reach the service: the bus
# refuses them itself, and logs each refusal (a gigabyte in a minute and a
# half).
STALL_CONNECTIONS, STALL_IN_FLIGHT = 12, 128
# Samples of each figure, each on a fresh connection; the stall's are a
# dbus-send each, timed from its start to its end, each made a little later
# after the answer before it (which comes as a check ends) than the one
# before, so that they meet the check under way at moments spread over its
# five seconds: the first just after it began, the worst moment.
SAMPLES = 20 if QUICK else 60
SAMPLE_SPACING_MS = 50
STALL_SAMPLES = 3 if QUICK else 8
STALL_PAUSES = [0.05 + 4.8 * k / (STALL_SAMPLES - 1) for k in range(STALL_SAMPLES)]
# Root's calls at the stalled polkitd: each waits for the check under way.
ROOT_STALL_SAMPLES = 5
FLOOD_START = 3.0


def as_member():
    return ["setpriv", f"--reuid={MEMBER}", f"--regid={MEMBER}", "--init-groups"]


def probes(member, samples=SAMPLES):
    """Timed UpdateUsageTime calls on fresh connections, the member's or
    root's: (ns of each, how many failed)."""
    argv = (as_member() if member else []) + [helper("bench_client"), "probe", str(samples), str(SAMPLE_SPACING_MS)]
    lines = subprocess.run(argv, capture_output=True, text=True).stdout.splitlines()
    raw.extend(("member " if member else "root ") + line for line in lines)
    times, failed = [], 0
    for what, kind, _, ns in (line.split() for line in lines):
        if kind == "update":
            times.append(int(ns))
            failed += what == "probe-error"
    return times, failed


def member_call():
    """The member's UpdateUsageTime through dbus-send: (seconds, the answer)."""
    t0 = time.monotonic()
    reply = testkit.Reply(subprocess.run(as_member() + testkit.call_argv("UpdateUsageTime", reply_timeout=90),
                                         capture_output=True, text=True, timeout=120))
    return time.monotonic() - t0, reply.error or "granted"


def run():
    figures = {}
    with bus(permissive=False), rig.Polkit() as polkit:
        with open("/etc/group") as f:
            groups = f.read()
        sandbox.write(rig.RIG_DIR + "/group", groups + f"{GROUP}:x:4711:{pwd.getpwuid(MEMBER).pw_name}\n")
        subprocess.run(["mount", "--bind", rig.RIG_DIR + "/group", "/etc/group"], check=True)
        try:
            shutil.copy(EXAMPLE_RULE, rig.Polkit.RULES_DIRS[0])
            polkit.stop()
            polkit.start()
            figures = measure(polkit)
        finally:
            subprocess.run(["umount", "/etc/group"], check=True)
    report(figures)


def measure(polkit):
    figures = {}
    with open(os.path.join(RESULTS, "fair-turns-service.log"), "wb") as log:
        service = start_service([BINARY], SERVICE, stdout=log, stderr=subprocess.STDOUT)
    flooders = []
    try:
        # The access check's connection exists before anything is timed.
        probes(False)
        figures["member alone"], figures["root alone"] = probes(True), probes(False)

        churn = subprocess.Popen(rig.wire_argv("churn", CHURN_CONNECTIONS, 600), stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        flooders.append(churn)
        if churn.stdout.readline().strip() != "churning":
            raise SystemExit("the churn did not begin")
        time.sleep(2)
        figures["member churn"], figures["root churn"] = probes(True), probes(False)
        churn.terminate()
        figures["churn counts"] = churn.communicate(timeout=60)[0].strip()

        polkit.daemon.send_signal(signal.SIGSTOP)
        try:
            flooders.append(subprocess.Popen(rig.wire_argv("calls", STALL_CONNECTIONS, STALL_IN_FLIGHT, 600),
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(FLOOD_START)
            # In step with the checks: an answer comes as a check ends.
            member_call()
            stalled = []
            for pause in STALL_PAUSES:
                time.sleep(pause)
                stalled.append(member_call())
            figures["member stall"] = stalled
            figures["root stall"] = probes(False, ROOT_STALL_SAMPLES)
        finally:
            polkit.daemon.send_signal(signal.SIGCONT)
        figures["member after"] = member_call()
    finally:
        for f in flooders:
            rig.stop_process(f)
        if service.poll() is None:
            stop_service(service)
    raw.append("fair-turns " + " ".join(f"{k.replace(' ', '-')}={v}" for k, v in figures.items()))
    return figures


def median_max(figure):
    times, failed = figure
    text = f"{ms(statistics.median(times))} / {ms(max(times))}" if times else "-"
    return text + (f" ({failed} failed)" if failed else "")


def report(figures):
    heading("fair_turns")
    out(f"The end-to-end tests' bus with polkitd and the shipped example rule (dist/polkit), its group holding one "
        f"user (uid {MEMBER}, run with its groups as a logged-in member has them: polkit asks for the groups the "
        "caller really has); the attacker is uid 65534, outside it. Each UpdateUsageTime below is timed on a fresh "
        f"connection (bench/client.c's `probe`, {SAMPLES} samples {SAMPLE_SPACING_MS} ms apart). The churn: "
        f"{CHURN_CONNECTIONS} connections of the attacker's at once, each making one call, taking its refusal and "
        "making way for a new connection (`tests/e2e/wire.py churn`). The stall: polkitd stopped (SIGSTOP), "
        f"standing for a flooded polkitd, and the attacker's {STALL_CONNECTIONS} connections x {STALL_IN_FLIGHT} "
        f"calls; the member's call then through dbus-send, {STALL_SAMPLES} times, each "
        f"{', '.join(f'{p:.2f}' for p in STALL_PAUSES)} s after the answer before it (which comes as a check ends), "
        "timed from dbus-send's start to its end. Each check at the stalled polkitd runs out at the access-policy "
        "library's bound, 5 s: the member waits for the check under way, then its own.")
    out()
    out("| | the member's UpdateUsageTime, median / max | root's UpdateUsageTime, median / max |")
    out("|---|---:|---:|")
    out(f"| alone | {median_max(figures['member alone'])} | {median_max(figures['root alone'])} |")
    out(f"| under the churn | {median_max(figures['member churn'])} | {median_max(figures['root churn'])} |")
    stalled = figures["member stall"]
    answers = ", ".join(f"{s:.1f} s ({a.rsplit('.', 1)[-1]})" for s, a in stalled)
    out(f"| polkitd stalled | {answers} | {median_max(figures['root stall'])} |")
    out()
    after_s, after = figures["member after"]
    out(f"- the churn's own counts: {figures['churn counts']}; the member's call once polkitd went on: {after} "
        f"after {after_s:.2f} s")
    out()
    alone, churn = figures["member alone"], figures["member churn"]
    ok = alone[0] and churn[0] and not churn[1]
    alone_median = statistics.median(alone[0]) if alone[0] else float("inf")
    churn_median = statistics.median(churn[0]) if ok else float("inf")
    goal("fair-churn-ratio", churn_median / alone_median)
    goal("fair-churn-median", churn_median / 1e6)
    # Answered, the policy's no or the check's time-out, within the bound.
    goal("fair-stall", max(s for s, a in stalled) if all(a != "org.freedesktop.DBus.Error.NoReply"
                                                          for _, a in stalled) else float("inf"))
    root, failed = figures["root churn"]
    goal("fair-root", statistics.median(root) / 1e6 if root and not failed else float("inf"))
    out()
