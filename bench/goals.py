"""The benchmark's goals, in one table: the report judges each figure by it
and bench/README.md shows it.

    bench/run --goals            prints the table in Markdown
    bench/run --goals --check    exits 1 when bench/README.md's copy differs
    bench/run --goals --update   writes it into bench/README.md

(bench/run runs this file for --goals, without root and without building.)
Every run of the benchmark also checks the README's copy and says so at the
top of its report when it differs.

A goal is judged `op` against `limit` in `unit`: "x" is a ratio, "holds" a
yes or no. Where one figure is judged by several goals (the attacks), the
section combines them as the goal's text says.
"""

import collections
import os
import sys

import sections

Goal = collections.namedtuple("Goal", "key section what op limit unit")

GOALS = [
    Goal("increment-wall", "oneshot",
         "`--mode increment-boot-count`, wall time: (mode − ((b) − bare)) / (a), median of per-round ratios",
         "<=", 1.15, "x"),
    Goal("increment-instructions", "oneshot",
         "`--mode increment-boot-count`, instructions: the same ratio of callgrind's totals", "<=", 1.15, "x"),
    Goal("update-wall", "oneshot",
         "`--mode update-usage-time`, wall time: (mode − ((b) − bare)) / (a), median of per-round ratios",
         "<=", 1.15, "x"),
    Goal("update-instructions", "oneshot",
         "`--mode update-usage-time`, instructions: the same ratio of callgrind's totals", "<=", 1.15, "x"),
    Goal("increment-calls", "oneshot",
         "`--mode increment-boot-count` makes (b)'s system calls from the store's lock to its release, "
         "and then (a)'s at the exit", "holds", None, None),
    Goal("update-calls", "oneshot",
         "`--mode update-usage-time` makes (b)'s system calls from the store's lock to its release, "
         "and then (a)'s at the exit", "holds", None, None),
    Goal("increment-step", "oneshot",
         "the increment's step (the lock's open to its close), wall time: ours / (b)'s, median of per-round "
         "ratios, within the noise (the 95 % interval of the same median of (b) against itself)",
         "holds", None, None),
    Goal("update-step", "oneshot",
         "the usage step (the lock's open to its close), wall time: ours / (b)'s, median of per-round "
         "ratios, within the noise (the 95 % interval of the same median of (b) against itself)",
         "holds", None, None),
    Goal("show-text-calls", "oneshot",
         "`--mode show` makes its (b)'s system calls from the first counter's open on, and then (a)'s at the exit",
         "holds", None, None),
    Goal("show-json-calls", "oneshot", "the same for `--mode show --format=json`", "holds", None, None),
    Goal("show-prometheus-calls", "oneshot", "the same for `--mode show --format=prometheus`", "holds", None, None),
    Goal("show-file-calls", "oneshot",
         "the same for `--mode show --format=prometheus --output-file=PATH` (on tmpfs), with its (b)'s atomic "
         "write", "holds", None, None),
    Goal("show-text-wall", "oneshot",
         "`--mode show`, wall time: (mode − ((b) − bare)) / (a), median of per-round ratios", "<=", 1.15, "x"),
    Goal("show-text-instructions", "oneshot", "`--mode show`, instructions: the same ratio of callgrind's totals",
         "<=", 1.15, "x"),
    Goal("show-json-wall", "oneshot", "`--mode show --format=json`, wall time: the same ratio", "<=", 1.15, "x"),
    Goal("show-json-instructions", "oneshot", "`--mode show --format=json`, instructions: the same ratio",
         "<=", 1.15, "x"),
    Goal("show-prometheus-wall", "oneshot", "`--mode show --format=prometheus`, wall time: the same ratio",
         "<=", 1.15, "x"),
    Goal("show-prometheus-instructions", "oneshot",
         "`--mode show --format=prometheus`, instructions: the same ratio", "<=", 1.15, "x"),
    Goal("show-file-wall", "oneshot", "`--mode show --format=prometheus --output-file=PATH`, wall time: the same ratio",
         "<=", 1.15, "x"),
    Goal("show-file-instructions", "oneshot",
         "`--mode show --format=prometheus --output-file=PATH`, instructions: the same ratio", "<=", 1.15, "x"),
    Goal("count-boot-wall", "oneshot",
         "`--mode count-boot`, wall time: (mode − ((b) − bare)) / (a), median of per-round ratios",
         "<=", 1.15, "x"),
    Goal("count-boot-instructions", "oneshot", "`--mode count-boot`, instructions: the same ratio of callgrind's "
         "totals", "<=", 1.15, "x"),
    Goal("check-writes", "oneshot",
         "`--mode check-unclean-shutdown` makes at most one durable write (one rename, its file's and "
         "directory's fsyncs), after an orderly shutdown and after an unclean end alike", "holds", None, None),
    Goal("record-writes", "oneshot",
         "`--mode record-orderly-shutdown` makes at most one durable write (the marker's removal, its "
         "directory's fsync)", "holds", None, None),

    Goal("get-latency", "warm", "Get / Peer.Ping, latency (median of per-round ratios)", "<=", 1.2, "x"),
    Goal("getall-latency", "warm", "GetAll / Peer.Ping, latency", "<=", 1.3, "x"),
    Goal("update-latency", "warm", "UpdateUsageTime / Peer.Ping, latency", "<=", 3, "x"),
    Goal("get-cpu", "warm", "CPU time per Get, ours / the C service's (median of per-round ratios)",
         "<=", 1.15, "x"),
    Goal("growth", "warm", "VmRSS growth across 10,000 calls after the warm-up", "<=", 0, "kB"),

    Goal("first-call", "bus_activation", "first call under bus activation, ours / the C service's",
         "<=", 1.10, "x"),
    Goal("exec-to-name", "bus_activation", "exec to name owned, ours / the C service's", "<=", 1.10, "x"),
    Goal("idle-rss", "bus_activation", "idle VmRSS, ours / the C service's", "<=", 1.10, "x"),

    Goal("attack-answers", "floods", "every attack: the service keeps its name and answers every probe",
         "holds", None, None),
    Goal("attack-root-median", "floods",
         "every attack: root's UpdateUsageTime and Get, median", "<=", 10, "ms"),
    Goal("attack-root-slowest", "floods", "every attack: root's UpdateUsageTime and Get, slowest",
         "<=", 1000, "ms"),
    Goal("attack-root-yardstick", "floods",
         "instead of either of the two above where the same flood at the bus driver already misses it: root's "
         "calls' median, or slowest, against the yardstick's same figure", "<=", 1.2, "x"),
    Goal("attack-peak", "floods", "every attack: the service's peak VmHWM", "<=", 16, "MB"),
    Goal("attack-stop", "floods", "every attack: SIGTERM to exit, sent while the flood goes on, with STOPPING=1 "
         "and status 0", "<=", 2, "s"),
    Goal("hangups-after", "floods", "hang-ups: the service's RssAnon 5 s after the flood", "<", 4, "MB"),
    Goal("parked-bus-cpu", "floods",
         "two users' calls parked: dbus-daemon's CPU over a quiet window with sparse probes", "<=", 10, "%"),
    Goal("parked-root-median", "floods", "two users' calls parked: root's UpdateUsageTime and Get, median",
         "<=", 10, "ms"),
    Goal("parked-root-slowest", "floods", "two users' calls parked: root's UpdateUsageTime and Get, slowest",
         "<=", 1000, "ms"),
    Goal("signals-peak", "floods", "every signal flood: peak (VmHWM) / idle VmRSS", "<=", 1.5, "x"),

    Goal("boot-chain", "boot_cost", "the boot unit is not on multi-user.target's critical chain", "holds",
         None, None),
    Goal("boot-step", "boot_cost",
         "the boot unit's span as shipped (one `--mode count-boot`) / that of the two steps it had before "
         "(median of per-round ratios)", "<=", 0.6, "x"),

    Goal("fair-churn-ratio", "fair_turns",
         "the allowed user's UpdateUsageTime under the churn, median / its median alone", "<=", 3, "x"),
    Goal("fair-churn-median", "fair_turns", "the allowed user's UpdateUsageTime under the churn, median",
         "<=", 50, "ms"),
    Goal("fair-stall", "fair_turns",
         "polkitd stalled, the attacker's many calls: the allowed user answered, at the slowest", "<=", 10, "s"),
    Goal("fair-root", "fair_turns", "root's UpdateUsageTime under the churn, median", "<=", 10, "ms"),
]

_BY_KEY = {g.key: g for g in GOALS}
assert len(_BY_KEY) == len(GOALS), "two goals with one key"
assert all(g.section in dict(sections.SECTIONS) for g in GOALS), "a goal of no section"


def goal(key):
    return _BY_KEY[key]


def limit(key):
    return _BY_KEY[key].limit


def met(key, value):
    """Whether `value` meets the goal; for a "holds" goal, `value` is true or false."""
    g = _BY_KEY[key]
    if g.op == "holds":
        return bool(value)
    return value < g.limit if g.op == "<" else value <= g.limit


def shown(value, unit):
    if unit == "x":
        return f"{value:.3f}"
    if unit == "kB":
        return f"{value:+d} kB"
    return f"{value:g} {unit}" if isinstance(value, int) else f"{value:.2f} {unit}"


def limit_text(g):
    if g.op == "holds":
        return "holds"
    return f"{g.op} {g.limit:g}" + ("" if g.unit == "x" else f" {g.unit}")


def verdict(key, value, detail=None):
    """**met** or **missed**, with the figure against the limit (or `detail`)."""
    g = _BY_KEY[key]
    word = "**met**" if met(key, value) else "**missed**"
    if detail is None and g.op != "holds":
        sign = g.op if met(key, value) else (">" if g.op == "<=" else ">=")
        detail = f"{shown(value, g.unit)} {sign} {g.limit:g}{'' if g.unit == 'x' else ' ' + g.unit}"
    return f"{word} ({detail})" if detail else word


def line(key, value, detail=None):
    """The report's line for one goal."""
    return f"- {_BY_KEY[key].what}: {verdict(key, value, detail)}"


def markdown():
    rows = ["| section (`--only`) | goal | limit |", "|---|---|---|"]
    for g in GOALS:
        rows.append(f"| {sections.number(g.section)} {g.section} | {g.what} | {limit_text(g)} |")
    return "\n".join(rows) + "\n"


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "README.md")
BEGIN = "<!-- goals: bench/goals.py's table, written by `bench/run --goals --update` -->\n"
END = "<!-- end of goals -->\n"


def readme_copy(path=README):
    """The table as bench/README.md holds it between the markers, or None."""
    with open(path) as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        return None
    return text.split(BEGIN, 1)[1].split(END, 1)[0]


def update_readme(path=README):
    with open(path) as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        raise SystemExit(f"{path} has no markers for the goals' table")
    before, rest = text.split(BEGIN, 1)
    after = rest.split(END, 1)[1]
    with open(path, "w") as f:
        f.write(before + BEGIN + markdown() + END + after)


def main(argv):
    if argv == ["--check"]:
        if readme_copy() != markdown():
            sys.exit("bench/README.md's table of goals differs from bench/goals.py's: bench/run --goals --update")
    elif argv == ["--update"]:
        update_readme()
    elif not argv:
        sys.stdout.write(markdown())
    else:
        sys.exit("usage: bench/run --goals [--check | --update]")


if __name__ == "__main__":
    main(sys.argv[1:])
