"""One-shot updates as whole processes on tmpfs: each mode against (a), an
empty C program with the same C libraries, plus (b), the mode's system calls
alone; what start-up does beyond (a), by strace and callgrind; and the
update's own step, timed from the open of the state directory to its close, against (b)'s.
Then `--mode show` in each of its outputs, judged the same way beside `cat`
of the counters, and the boot's steps beside (a) and the boot count's
increment: their time, system calls and durable writes; the boot unit's one
step, `--mode count-boot`, judged against (a) and its own (b) as the updates
are.
"""

import collections
import difflib
import itertools
import os
import re
import statistics
import subprocess

import sandbox
import testkit
from harness import (BINARY, C_LIBRARIES, QUICK, RESULTS, callees, callgrind_graph, callgrind_ir, goal, heading, helper,
                     interleaved, needed, out, raw, run_timed, strace_calls, syscall_count, us)

PROGRAMS = {
    "bare": [helper("bench_bare")],
    "empty": [helper("bench_empty")],
    "empty-cxx": [helper("bench_empty_cxx")],
    "syscalls-increment": [helper("bench_syscalls_increment")],
    "increment": [BINARY, "--mode", "increment-boot-count"],
    "syscalls-update": [helper("bench_syscalls_update")],
    "update": [BINARY, "--mode", "update-usage-time"],
}
LABELS = {"bare": "bare process (libc only)",
          "empty": "(a) empty C program, the C libraries (GLib, libsystemd, nrvlog, tellu)",
          "empty-cxx": "for reference: (a) plus libstdc++ and libgcc_s",
          "syscalls-increment": "(b) the increment's system calls only",
          "increment": "usage-statistics --mode increment-boot-count",
          "syscalls-update": "(b) the usage update's system calls only",
          "update": "usage-statistics --mode update-usage-time"}
PROCESS_ROUNDS = 30 if QUICK else 300
# Rounds of the step alone (a few milliseconds each).
STEP_ROUNDS = 120 if QUICK else 600
# Each mode and its (b).
MODES = {"increment": "syscalls-increment", "update": "syscalls-update"}
# What iconv's module cache is, should start-up load it again.
ICONV_FILES = ("charset.alias", "gconv-modules")
STATE_DIR = testkit.STATE_DIR


def run():
    for yardstick in ("bench_empty", "bench_c_service"):
        got = set(needed(helper(yardstick)))
        if got != C_LIBRARIES:
            raise SystemExit(f"{yardstick} links {sorted(got)}, not {sorted(C_LIBRARIES)}")
    # As on a device after its first boot; the system-call programs do not
    # make the directories.
    os.makedirs(testkit.STATE_DIR, exist_ok=True)
    os.makedirs(testkit.RUN_DIR, exist_ok=True)
    count_before = boot_count()
    rounds = interleaved(PROGRAMS, PROCESS_ROUNDS)
    for row in rounds:
        # What each mode costs beyond the system-call work it must do,
        # relative to merely loading the same C libraries.
        for mode, calls in MODES.items():
            row[mode + "-ratio"] = (row[mode] - (row[calls] - row["bare"])) / row["empty"]
            row[mode + "-cxx-ratio"] = (row[mode] - (row[calls] - row["bare"])) / row["empty-cxx"]
        raw.append("process " + " ".join(f"{k}={v}" for k, v in row.items()))
    expected = count_before + 20 + PROCESS_ROUNDS
    if boot_count() != expected:
        raise SystemExit(f"boot count is {boot_count()} after {expected - count_before} increments")

    ir, cg_files = {}, {}
    for name in PROGRAMS:
        ir[name], cg_files[name] = callgrind_ir(name, PROGRAMS[name])
        if name in MODES:
            with open(os.path.join(RESULTS, f"callgrind-{name}.txt"), "w") as f:
                subprocess.run(["callgrind_annotate", "--inclusive=yes", cg_files[name]], stdout=f, check=True)
    calls = {name: syscall_count(PROGRAMS[name]) for name in PROGRAMS}
    traces = {name: strace_calls(PROGRAMS[name]) for name in ("empty", *MODES, *MODES.values())}

    heading("oneshot")
    out(f"{PROCESS_ROUNDS} interleaved rounds.")
    out()
    out("| program | wall time (median) | instructions (callgrind Ir) | system calls (strace -f -c) |")
    out("|---|---:|---:|---:|")
    for name in PROGRAMS:
        out(f"| {LABELS[name]} | {us(statistics.median(r[name] for r in rounds))} | {ir[name]:,} | {calls[name]} |")
    out()
    extra = [lib for lib in needed(BINARY) if lib not in C_LIBRARIES]
    out("The executable links " + ", ".join(needed(BINARY)) + "; (a) links " + ", ".join(sorted(C_LIBRARIES))
        + (". Beyond (a): " + ", ".join(extra) + "." if extra else ", and nothing beyond."))
    out()
    report_calls(traces)
    out("Goal: each mode <= 1.15 x (a) + ((b) - bare), with its own (b). Judged as the per-round ratio "
        "(mode - ((b) - bare)) / (a), median over the rounds; instructions once (callgrind counts do not vary):")
    out()
    for mode, syscalls in MODES.items():
        goal(mode + "-wall", statistics.median(r[mode + "-ratio"] for r in rounds))
        goal(mode + "-instructions", (ir[mode] - (ir[syscalls] - ir["bare"])) / ir["empty"])
    out()
    out("For reference, the same ratios against (a) plus the C++ runtime (not a goal): "
        + "; ".join(f"{mode} {statistics.median(r[mode + '-cxx-ratio'] for r in rounds):.3f} wall time, "
                    f"{(ir[mode] - (ir[syscalls] - ir['bare'])) / ir['empty-cxx']:.3f} instructions"
                    for mode, syscalls in MODES.items()) + ".")
    out()
    report_start_up(traces, cg_files, ir)
    report_steps(STEP_ROUNDS)
    report_show()
    report_boot_steps()


def boot_count():
    try:
        return int(sandbox.read(testkit.BOOT_COUNT))
    except FileNotFoundError:
        return 0


# ----- The system calls: start-up, the step, the exit -----

def split(trace):
    """A one-shot update's trace as (start-up, step, exit): the step from the
    open of the state directory, which the step opens before its lock, to
    its close, the exit whatever comes after."""
    opened = [i for i, (name, args, _) in enumerate(trace)
              if name in ("open", "openat") and f'"{STATE_DIR}"' in args and "O_DIRECTORY" in args]
    if not opened:
        return trace, [], []
    first = opened[0]
    closes = [i for i, (name, args, _) in enumerate(trace) if name == "close" and i > first
              and args.strip() == str(trace[first][2])]
    last = closes[-1] if closes else len(trace) - 1
    return trace[:first], trace[first:last + 1], trace[last + 1:]


def shape(calls):
    """Each call as its name, with the flags of an open and the operation of
    a flock, the paths left out (the yardsticks write files of their own)."""
    shaped = []
    for name, args, _ in calls:
        if name in ("openat", "open"):
            flags = re.search(r"\b(O_[A-Z|_]+)", args)
            name += "(" + (flags.group(1) if flags else "") + ")"
        elif name == "flock":
            name += "(" + args.split(",", 1)[1].strip() + ")"
        shaped.append(name)
    return shaped


def report_calls(traces):
    """Whether the system-call yardstick (b) of each mode still makes the
    program's system calls from the state directory's open to its close, and
    whether the program's exit is (a)'s."""
    floor_exit = shape(traces["empty"])
    for mode, syscalls in MODES.items():
        _, ours, exit_calls = split(traces[mode])
        _, theirs, _ = split(traces[syscalls])
        judge_calls("syscalls-step", mode, syscalls, shape(ours), shape(theirs), shape(exit_calls), floor_exit)
    out()


def judge_calls(tag, mode, syscalls, ours, theirs, exit_calls, floor_exit):
    """The goal that `mode` makes its yardstick's system calls (`ours`
    against `theirs`, shaped) and then ends as (a) does (`floor_exit`)."""
    raw.append(f"{tag} {mode}: " + " ".join(ours) + " | exit: " + " ".join(exit_calls))
    raw.append(f"{tag} {syscalls}: " + " ".join(theirs))
    same_exit = floor_exit[len(floor_exit) - len(exit_calls):] == exit_calls
    if ours == theirs:
        detail = f"{len(ours)} system calls, as strace shows them"
    else:
        diff = [d for d in difflib.ndiff(theirs, ours) if d[:1] in "+-"]
        detail = (f"{len(theirs)} system calls against {len(ours)}; `-` only in (b), `+` only in the "
                  f"program: {', '.join(diff)}")
    detail += ("; then, as (a) ends, " if same_exit else "; then, **unlike (a)**, ") + ", ".join(exit_calls)
    goal(mode + "-calls", ours == theirs and same_exit, detail)


def call_key(call):
    """A system call of start-up as it compares with (a)'s: its name, the
    path it names, and its flags; no addresses, sizes or descriptors."""
    name, args, _ = call
    args = re.sub(r"\{.*\}", "", args)  # what the call gave back (a stat, say)
    path = re.search(r'"(/[^"]*)"', args)
    flags = sorted(set(re.findall(r"\b((?:O|PROT|MAP|AT|STATX)_[A-Z_]+)\b", args)))
    return name + "(" + ", ".join(([path.group(1)] if path else []) + flags) + ")"


def report_start_up(traces, cg_files, ir):
    """What start-up does beyond (a): system calls by strace, instructions
    by callgrind, split over what main() calls."""
    floor = traces["empty"]
    out("What start-up does beyond (a). System calls from strace, each with the path and the flags it names "
        "(the execve left out), before the store's lock for the modes, all but the exit for (a); instructions "
        "from callgrind, main()'s callees inclusive:")
    out()
    for mode, syscalls in MODES.items():
        start, step, exit_calls = split(traces[mode])
        floor_start = floor[:len(floor) - len(exit_calls)]
        ours = collections.Counter(call_key(c) for c in start if c[0] != "execve")
        theirs = collections.Counter(call_key(c) for c in floor_start if c[0] != "execve")
        beyond, lacking = ours - theirs, theirs - ours
        iconv = [c for c in start if any(name in c[1] for name in ICONV_FILES)]
        raw.append(f"start-up {mode}: beyond (a): {dict(beyond)}; lacking: {dict(lacking)}")

        def listed(counter):
            return ", ".join(f"`{key}`" + (f" x {n}" if n > 1 else "") for key, n in sorted(counter.items())) or "none"

        out(f"- {mode}: {len(start)} system calls before the lock ((a): {len(floor_start)} before its exit, "
            f"{len(floor)} in all), {len(step)} in the step, {len(exit_calls)} at the exit. Beyond (a): "
            f"{listed(beyond)}; of (a)'s, none missing" + ("" if not lacking else f" but {listed(lacking)}")
            + ". iconv's module cache (" + ", ".join(ICONV_FILES) + "): "
            + ("not opened" if not iconv else "**opened**: " + ", ".join(f"{n}({a})" for n, a, _ in iconv)) + ".")
        ours_main = callees(cg_files[mode], "main")
        floor_main = callees(cg_files["empty"], "main").get(None, 0)
        step_main = callees(cg_files[syscalls], "main").get(None, 0)
        total = ours_main.pop(None, 0)
        parts = collections.Counter()
        for name, n in ours_main.items():
            parts[what_it_is(name)] += n
        step = max(ours_main, key=ours_main.get)
        out(f"  Instructions: {ir[mode]:,} against (a)'s {ir['empty']:,} ({ir[mode] - ir['empty']:+,}); "
            f"main() {total:,} inclusive ((a)'s {floor_main:,}), the rest of the process (loading, relocating, "
            f"the exit) {ir[mode] - total:,} against (a)'s {ir['empty'] - floor_main:,}. main() calls: "
            + ", ".join(f"{name} {n:,}" for name, n in parts.most_common()) + ".")
        out(f"  The step, `{short(step)}`: {ours_main[step]:,} ({split_text(step_split(cg_files[mode], step))}) "
            f"against (b)'s main(), its step and nothing else: {step_main:,} "
            f"({split_text(step_split(cg_files[syscalls], 'main'))}).")
    out()


def step_split(out_file, root):
    """Where the instructions of `root` and what it calls go: {what: count}.
    Its own code is every function of its executable that it reaches."""
    own, edges, objects = callgrind_graph(out_file)
    binary = objects[root]
    inside, todo = set(), [root]
    while todo:
        f = todo.pop()
        if f not in inside:
            inside.add(f)
            todo += [callee for caller, callee in edges if caller == f and objects.get(callee) == binary]
    split = collections.Counter({"its own code": sum(own.get(f, 0) for f in inside)})
    for (caller, callee), n in edges.items():
        if caller in inside and objects.get(callee) != binary:
            if "_dl_runtime_resolve" in callee:
                split["lazy binding of the calls it makes first"] += n
            elif callee.startswith("g_"):
                split["GLib (" + ", ".join(sorted({c for a, c in edges if a in inside and c.startswith("g_")})) + ")"] += n
            else:
                split["the C library"] += n
    return split


def split_text(split):
    return ", ".join(f"{what} {n:,}" for what, n in split.most_common())


def short(name):
    """A function's name without its namespaces and parameters."""
    name = re.sub(r"\(anonymous namespace\)::", "", name)
    return re.sub(r"\(.*\)$", "", name).split("::")[-1]


def what_it_is(name):
    """What a callee of main() is there for."""
    if "_dl_runtime_resolve" in name:
        return "lazy binding of main()'s own calls"
    if name.startswith("g_option_context_"):
        return "option parsing (`g_option_context_*`)"
    if name == "nrv_log_stdout":
        return "the log's set-up (`nrv_log_stdout`)"
    if "partition" in name:
        return f"the mount check (`{short(name)}`)"
    return f"`{short(name)}`"


# ----- The step alone -----

def step_rounds(mode, rounds):
    """Per round, the step's wall time of the mode, of its (b), and of (b)
    once more (the noise of the measure itself), in changing order: each
    timed by the preloaded step clock (bench/step_clock.c)."""
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    os.set_inheritable(write_end, True)
    env = dict(os.environ, LD_PRELOAD=helper("libbench_step_clock.so"), BENCH_STEP_FD=str(write_end))
    programs = {"ours": PROGRAMS[mode], "b": PROGRAMS[MODES[mode]], "b-again": PROGRAMS[MODES[mode]]}

    def step_ns(argv):
        run_timed(argv, env=env)
        try:
            return int(os.read(read_end, 64))
        except (BlockingIOError, ValueError):
            raise SystemExit(f"{argv} did not open and close the store's lock") from None

    # Every order in turn: each program follows each other as often, and
    # one that follows a run of the same binary is a little faster.
    orders = list(itertools.permutations(programs))
    for _ in range(20):
        for name in programs:
            step_ns(programs[name])
    rows = []
    for r in range(rounds):
        rows.append({name: step_ns(programs[name]) for name in orders[r % len(orders)]})
        raw.append(f"step {mode} " + " ".join(f"{k}={v}" for k, v in rows[-1].items()))
    os.close(read_end)
    os.close(write_end)
    return rows


def median_interval(values):
    """The median of `values` and its 95 % interval by ranks (no
    distribution assumed): (low, median, high)."""
    values = sorted(values)
    n = len(values)
    k = max(0, int(n / 2 - 0.98 * n ** 0.5))
    return values[k], statistics.median(values), values[min(n - 1, n - 1 - k)]


def report_steps(rounds):
    out(f"The step alone, from the open of the store's lock to its close, timed inside each process by a "
        f"preloaded clock (bench/step_clock.c, in all three alike); {rounds} rounds of the mode, its (b) and "
        "(b) again, interleaved, each of the six orders in turn. The noise is (b) against itself: the 95 % "
        "interval of the median of its per-round ratios.")
    out()
    out("| step | ours (median) | (b) (median) | ours / (b), median of per-round ratios (95 % interval) "
        "| (b) again / (b): the noise |")
    out("|---|---:|---:|---:|---:|")
    judged = {}
    for mode in MODES:
        rows = step_rounds(mode, rounds)
        lo, mid, hi = median_interval([r["ours"] / r["b"] for r in rows])
        noise_lo, noise_mid, noise_hi = median_interval([r["b-again"] / r["b"] for r in rows])
        judged[mode] = (mid, noise_lo, noise_hi)
        out(f"| {mode} | {us(statistics.median(r['ours'] for r in rows))} | "
            f"{us(statistics.median(r['b'] for r in rows))} | {mid:.3f} ({lo:.3f}–{hi:.3f}) | "
            f"{noise_mid:.3f} ({noise_lo:.3f}–{noise_hi:.3f}) |")
    out()
    for mode, (mid, noise_lo, noise_hi) in judged.items():
        where = "below" if mid < noise_lo else "within" if mid <= noise_hi else "above"
        goal(mode + "-step", mid <= noise_hi, f"{mid:.3f} {where} {noise_lo:.3f}–{noise_hi:.3f}")
    out()


# ----- --mode show -----

# In the bus's order of its properties, as the show reads them.
COUNTERS = list(testkit.COUNTERS.values())
# On tmpfs, as the node_exporter's textfile directory is not: the write's own
# calls, not a disk's fsync.
SHOW_DIR = "/run/bench-show"
SHOW_PROGRAMS = {
    "bare": PROGRAMS["bare"],
    "empty": PROGRAMS["empty"],
    "cat": ["/bin/cat", *COUNTERS],
    "syscalls-show": [helper("bench_syscalls_show")],
    "show-text": [BINARY, "--mode", "show"],
    "show-json": [BINARY, "--mode", "show", "--format=json"],
    "show-prometheus": [BINARY, "--mode", "show", "--format=prometheus"],
    "syscalls-show-file": [helper("bench_syscalls_show"), SHOW_DIR + "/syscalls.prom"],
    "show-file": [BINARY, "--mode", "show", "--format=prometheus", f"--output-file={SHOW_DIR}/usage-statistics.prom"],
}
SHOW_LABELS = {"bare": LABELS["bare"], "empty": LABELS["empty"],
               "cat": "`/bin/cat` of the four counter files",
               "syscalls-show": "(b) the show's system calls only, to standard output",
               "show-text": "usage-statistics --mode show",
               "show-json": "usage-statistics --mode show --format=json",
               "show-prometheus": "usage-statistics --mode show --format=prometheus",
               "syscalls-show-file": "(b) the show's system calls only, with the atomic write of a file",
               "show-file": "usage-statistics --mode show --format=prometheus --output-file=(tmpfs)"}
# Each output of the mode and its (b).
SHOWS = {"show-text": "syscalls-show", "show-json": "syscalls-show", "show-prometheus": "syscalls-show",
         "show-file": "syscalls-show-file"}


def report_show():
    # A device's four counters, each with a count in it; what the updates
    # above wrote stays as it is.
    for path, value in zip(COUNTERS, ("1250", "310", "7", "4500000")):
        if not os.path.exists(path):
            sandbox.write(path, value)
    os.makedirs(SHOW_DIR, exist_ok=True)
    rounds = interleaved(SHOW_PROGRAMS, PROCESS_ROUNDS)
    for row in rounds:
        for mode, calls in SHOWS.items():
            row[mode + "-ratio"] = (row[mode] - (row[calls] - row["bare"])) / row["empty"]
        raw.append("show " + " ".join(f"{k}={v}" for k, v in row.items()))
    ir = {name: callgrind_ir(name, argv)[0] for name, argv in SHOW_PROGRAMS.items()}
    calls = {name: syscall_count(argv) for name, argv in SHOW_PROGRAMS.items()}
    traces = {name: strace_calls(SHOW_PROGRAMS[name]) for name in ("empty", *SHOWS, *set(SHOWS.values()))}

    out(f"`--mode show`, whole processes, the four counters on tmpfs: {PROCESS_ROUNDS} interleaved rounds.")
    out()
    out("| program | wall time (median) | instructions (callgrind Ir) | system calls (strace -f -c) |")
    out("|---|---:|---:|---:|")
    for name in SHOW_PROGRAMS:
        out(f"| {SHOW_LABELS[name]} | {us(statistics.median(r[name] for r in rounds))} | {ir[name]:,} "
            f"| {calls[name]} |")
    out()
    out(f"`cat` of the four files takes {statistics.median(r['cat'] / r['show-text'] for r in rounds):.2f} x the "
        "show's wall time (median of per-round ratios): it loads libc only.")
    out()
    floor_exit = shape(traces["empty"])
    for mode, syscalls in SHOWS.items():
        ours, theirs = from_first_counter(traces[mode]), from_first_counter(traces[syscalls])
        # The yardstick ends with its own exit_group; the mode, with (a)'s exit.
        theirs = shape(theirs[:-1])
        judge_calls("syscalls-show", mode, syscalls, shape(ours[:len(theirs)]), theirs, shape(ours[len(theirs):]),
                    floor_exit)
    out()
    for mode, syscalls in SHOWS.items():
        goal(mode + "-wall", statistics.median(r[mode + "-ratio"] for r in rounds))
        goal(mode + "-instructions", (ir[mode] - (ir[syscalls] - ir["bare"])) / ir["empty"])
    out()


def from_first_counter(trace):
    """A show's trace from the open of its first counter file on."""
    first = next((i for i, (name, args, _) in enumerate(trace)
                  if name in ("open", "openat") and f'"{COUNTERS[0]}"' in args), len(trace))
    return trace[first:]


# ----- The boot's unclean-shutdown steps -----

def disarmed():
    """A boot after an orderly shutdown: not checked yet, no marker."""
    for path in (testkit.BOOT_CHECKED, testkit.BOOT_MARKER):
        if os.path.exists(path):
            os.unlink(path)


def armed_unchecked():
    """A boot after an unclean end: the boot before left its marker."""
    if os.path.exists(testkit.BOOT_CHECKED):
        os.unlink(testkit.BOOT_CHECKED)
    armed()


def armed():
    """A boot that is running, armed, and shuts down in order."""
    if not os.path.exists(testkit.BOOT_MARKER):
        sandbox.write(testkit.BOOT_MARKER, "")


def kernel_boot():
    """A kernel boot after an orderly end, as count-boot meets it: no record
    in the run directory, no marker."""
    disarmed()


def yardstick_kernel_boot():
    """The same for count-boot's (b), in its files."""
    for path in (testkit.RUN_DIR + "/syscalls-boot-checked", testkit.STATE_DIR + "/syscalls-marker"):
        if os.path.exists(path):
            os.unlink(path)


BOOT_PROGRAMS = {
    "bare": PROGRAMS["bare"],
    "empty": PROGRAMS["empty"],
    "syscalls-count-boot": [helper("bench_syscalls_count_boot")],
    "count-boot": [BINARY, "--mode", "count-boot"],
    "increment": PROGRAMS["increment"],
    "check": [BINARY, "--mode", "check-unclean-shutdown"],
    "check-unclean": [BINARY, "--mode", "check-unclean-shutdown"],
    "record": [BINARY, "--mode", "record-orderly-shutdown"],
}
BOOT_LABELS = {"bare": LABELS["bare"], "empty": LABELS["empty"], "increment": LABELS["increment"],
               "syscalls-count-boot": "(b) count-boot's system calls only, at a kernel boot after an orderly end",
               "count-boot": "usage-statistics --mode count-boot, at a kernel boot after an orderly end (counts it, "
                             "arms the boot): what the boot unit runs",
               "check": "usage-statistics --mode check-unclean-shutdown, after an orderly shutdown (arms the boot)",
               "check-unclean": "usage-statistics --mode check-unclean-shutdown, after an unclean end (counts it)",
               "record": "usage-statistics --mode record-orderly-shutdown (disarms the boot)"}
BOOT_STATES = {"check": disarmed, "check-unclean": armed_unchecked, "record": armed,
               "count-boot": kernel_boot, "syscalls-count-boot": yardstick_kernel_boot}


def durable(trace):
    """(fsync calls, renames and removals made) of a trace."""
    syncs = sum(1 for name, _, _ in trace if name in ("fsync", "fdatasync"))
    replaced = sum(1 for name, _, result in trace if name in ("rename", "renameat", "renameat2", "unlink", "unlinkat")
                   and result == "0")
    return syncs, replaced


def report_boot_steps():
    def counted():
        try:
            return int(sandbox.read(testkit.UNCLEAN_SHUTDOWN_COUNT))
        except FileNotFoundError:
            return 0

    before = counted()
    rounds = interleaved(BOOT_PROGRAMS, PROCESS_ROUNDS, before=BOOT_STATES)
    for row in rounds:
        raw.append("boot-step " + " ".join(f"{k}={v}" for k, v in row.items()))
    if counted() != before + 20 + PROCESS_ROUNDS:
        raise SystemExit(f"the unclean-shutdown count went from {before} to {counted()} in "
                         f"{20 + PROCESS_ROUNDS} boots after an unclean end")

    def prepared(name, measure):
        BOOT_STATES.get(name, lambda: None)()
        return measure(BOOT_PROGRAMS[name])

    calls = {name: prepared(name, syscall_count) for name in BOOT_PROGRAMS}
    traces = {name: prepared(name, strace_calls) for name in BOOT_PROGRAMS}

    out(f"The boot's steps, whole processes on tmpfs as above: {PROCESS_ROUNDS} interleaved "
        "rounds, each step run in the state it meets on a device (set before each run, untimed). The boot "
        "unit runs count-boot, one process; the orderly shutdown's stop of it, the record. The increment and "
        "the check are the two steps it ran before.")
    out()
    out("| program | wall time (median) | beyond (a) (median of per-round differences) "
        "| / the increment (median of per-round ratios) | system calls (strace -f -c) | fsyncs | renames, removals |")
    out("|---|---:|---:|---:|---:|---:|---:|")
    for name in BOOT_PROGRAMS:
        syncs, replaced = durable(traces[name])
        beyond = statistics.median(r[name] - r["empty"] for r in rounds)
        ratio = statistics.median(r[name] / r["increment"] for r in rounds)
        out(f"| {BOOT_LABELS[name]} | {us(statistics.median(r[name] for r in rounds))} | "
            f"{'' if name in ('bare', 'empty') else us(beyond)} | {ratio:.3f} | {calls[name]} | {syncs} | "
            f"{replaced} |")
    out()
    ir = {name: prepared(name, lambda argv, name=name: callgrind_ir("boot-" + name, argv)[0])
          for name in ("bare", "empty", "syscalls-count-boot", "count-boot")}
    out(f"Instructions (callgrind Ir): count-boot {ir['count-boot']:,}, its (b) {ir['syscalls-count-boot']:,}, "
        f"(a) {ir['empty']:,}, bare {ir['bare']:,}. Goal: count-boot <= 1.15 x (a) + ((b) - bare), as the "
        "updates above:")
    out()
    goal("count-boot-wall", statistics.median(
        (r["count-boot"] - (r["syscalls-count-boot"] - r["bare"])) / r["empty"] for r in rounds))
    goal("count-boot-instructions", (ir["count-boot"] - (ir["syscalls-count-boot"] - ir["bare"])) / ir["empty"])
    out()
    out("So the two steps of before cost, beyond (a) each: the increment "
        f"{us(statistics.median(r['increment'] - r['empty'] for r in rounds))} and the check "
        f"{us(statistics.median(r['check'] - r['empty'] for r in rounds))}; the check adds "
        f"{us(statistics.median(r['check'] for r in rounds))} to the boot unit's start on tmpfs, a process "
        "of its own (section 7 has it on a disk); count-boot does both in one, beyond (a) "
        f"{us(statistics.median(r['count-boot'] - r['empty'] for r in rounds))}.")
    out()
    check = [durable(traces[name]) for name in ("check", "check-unclean")]
    goal("check-writes", all(syncs <= 2 and replaced <= 1 for syncs, replaced in check),
         "; ".join(f"{what}: {syncs} fsyncs, {replaced} rename" for what, (syncs, replaced)
                   in zip(("after an orderly shutdown", "after an unclean end"), check)))
    syncs, replaced = durable(traces["record"])
    goal("record-writes", syncs <= 1 and replaced <= 1, f"{syncs} fsync, {replaced} removal")
    out()
