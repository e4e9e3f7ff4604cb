"""Bus activation and start-up, against the C service activated the same
way from an activation file of its own on the permissive bus: the first call
that starts each, its exec to name owned, and its idle memory.
"""

import statistics

from harness import BINARY, QUICK, bus, client, goal, heading, helper, median_of, ms, out, reap, us

ACTIVATION_ROUNDS = 4 if QUICK else 20


def run():
    with bus(permissive=True):
        lines = client("activation", ACTIVATION_ROUNDS, BINARY, helper("bench_c_service"))
    reap(lines)
    rows = []
    for words in lines:
        if words[0] != "activation":
            continue
        first, c_first, warm, c_warm, exec_ns, c_exec, rss, c_rss = map(int, words[2:])
        rows.append({"first": first, "c_first": c_first, "warm": warm, "c_warm": c_warm, "exec": exec_ns,
                     "c_exec": c_exec, "rss": rss, "c_rss": c_rss})
    heading("bus_activation")
    out(f"{ACTIVATION_ROUNDS} interleaved rounds.")
    out()
    out("| figure | usage-statistics | C service | ours / its (per-round median) |")
    out("|---|---:|---:|---:|")
    ratios = {}
    for label, key, fmt in (("first call (a Get), starting the service through bus activation", "first", ms),
                            ("warm Get right after it (median of 50)", "warm", us),
                            ("exec to name owned, started by hand", "exec", ms),
                            ("idle VmRSS, 200 ms after taking the name", "rss", lambda kb: f"{kb:.0f} kB")):
        ratios[key] = statistics.median(r[key] / r["c_" + key] for r in rows)
        out(f"| {label} | {fmt(median_of(rows, key))} | {fmt(median_of(rows, 'c_' + key))} | "
            f"{ratios[key]:.3f} |")
    out()
    goal("first-call", ratios["first"])
    goal("exec-to-name", ratios["exec"])
    goal("idle-rss", ratios["rss"])
    out()
