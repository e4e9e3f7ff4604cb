"""A counting unit at boot: what it costs, in a Debian root booted with
systemd-nspawn (the boot tests' rig, tests/boot/machine.py) with the
packages installed and the persistent partition on a real disk, so that
each update's fsync reaches one.

- The activation of the usage unit (usage-statistics-usage.service, one
  update-usage-time with its two fsync'ed files) as shipped, with its whole
  sandbox reset by a drop-in, and with each part of the sandbox reset alone:
  what each part costs. The variants are copies of the unit under names of
  their own, started in rotating order, round by round; the figure is the
  service manager's own span of the activation (from leaving "inactive" to
  the end of the run), and the wall time of `systemctl start` beside it.
- The boot unit as shipped (one `--mode count-boot`: the boot's count, the
  unclean-shutdown check and the arming in one process and one sandbox)
  against the two steps it had before (`--mode increment-boot-count`, then
  `--mode check-unclean-shutdown`, each a command with its own sandbox),
  given back by a drop-in: the service manager's span of each activation
  and the CPU time of the unit's cgroup, started in turn in the running root
  as above, each start in the state of a kernel boot not yet counted; and
  the boot unit's span at real boots.
- Whether the boot unit delays multi-user.target: the critical chain of the
  target, and the time to reach it over alternating boots, as shipped,
  with a drop-in that gives the boot unit its default dependencies back
  (the target then waits for it, as it did before), and with the two steps
  of before.

The section's run() starts this file as a program in a mount and PID
namespace of its own, where it is PID 1, and adds what it prints (the
section's Markdown) to the report. Environment: USAGE_STATISTICS_SOURCE_DIR,
USAGE_STATISTICS_PACKAGES (bench/run's packages, see tests/dist/packages.py),
USAGE_STATISTICS_BENCH_QUICK.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import goals

SOURCE = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
QUICK = os.environ.get("USAGE_STATISTICS_BENCH_QUICK") == "1"
ROUNDS = 5 if QUICK else 20
BOOTS = 3 if QUICK else 8
# The boot tests' rig, imported by the program only (main()).
machine = roots = testkit = None


def run():
    """The section, from the benchmark's harness: this file as a program in
    a namespace of its own, where it boots a root."""
    import harness
    harness.heading("boot_cost")
    r = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--kill-child", sys.executable, "-B",
                        os.path.abspath(__file__)],
                       env=dict(os.environ, USAGE_STATISTICS_BENCH_QUICK="1" if harness.QUICK else "0"),
                       capture_output=True, text=True)
    if r.returncode != 0:
        harness.out(f"Not measured: boot_cost.py failed ({r.returncode}).")
        harness.out()
        harness.raw.append("boot_cost.py:\n" + r.stdout + r.stderr)
        return
    for line in r.stdout.splitlines():
        harness.out(line)


def load_rig():
    global machine, roots, testkit
    # The boot tests' rig, and what every layer shares (tests/common), which
    # ctest would put on the path.
    sys.path.insert(0, os.path.join(SOURCE, "tests", "boot"))
    sys.path.insert(1, os.path.join(SOURCE, "tests", "common"))
    import machine
    import roots
    import testkit


# Each part of the sandbox, as a drop-in resets it, and what it protects in
# a unit that runs one mode as root.
PARTS = [
    ("ProtectSystem=strict, ReadWritePaths=", ["ProtectSystem=no", "ReadWritePaths="],
     "the whole file system read-only but the partition and the run directory"),
    ("ProtectHome=", ["ProtectHome=no"], "home directories out of sight"),
    ("PrivateTmp=", ["PrivateTmp=no"], "no shared /tmp (no link planted there by another user)"),
    ("PrivateDevices=", ["PrivateDevices=no"], "no device nodes but the pseudo-devices"),
    ("PrivateIPC=", ["PrivateIPC=no"], "no shared SysV IPC and POSIX message queues"),
    ("PrivateNetwork=", ["PrivateNetwork=no"], "no network interface at all"),
    ("IPAddressDeny=any", ["IPAddressDeny="], "no IP traffic (a BPF filter on the unit's cgroup)"),
    ("RestrictAddressFamilies=AF_UNIX", ["RestrictAddressFamilies="], "no socket but AF_UNIX"),
    ("PrivateMounts=", ["PrivateMounts=no"], "no mount seen by or from the host"),
    ("ProtectKernelTunables=", ["ProtectKernelTunables=no"],
     "/sys and what /proc has of the kernel's settings read-only (root may write them without capabilities)"),
    ("ProtectKernelModules=", ["ProtectKernelModules=no"], "no module loading, the modules out of sight"),
    ("ProtectKernelLogs=", ["ProtectKernelLogs=no"], "the kernel's log out of reach"),
    ("ProtectControlGroups=", ["ProtectControlGroups=no"], "the cgroup tree read-only"),
    ("ProtectClock=", ["ProtectClock=no"], "the clocks unchangeable"),
    ("ProtectHostname=", ["ProtectHostname=no"], "the host name unchangeable"),
    ("ProtectProc=invisible, ProcSubset=pid", ["ProtectProc=default", "ProcSubset=all"],
     "other processes out of sight"),
    ("RestrictNamespaces=", ["RestrictNamespaces=no"], "no new namespaces"),
    ("RestrictRealtime=, RestrictSUIDSGID=, LockPersonality=", ["RestrictRealtime=no", "RestrictSUIDSGID=no",
                                                                 "LockPersonality=no"],
     "no real-time scheduling, set-ID files or personality change"),
    ("MemoryDenyWriteExecute=", ["MemoryDenyWriteExecute=no"], "no writable and executable memory"),
    ("SystemCallFilter=, SystemCallArchitectures=", ["SystemCallFilter=", "SystemCallArchitectures="],
     "only the system calls of a system service, native ones only"),
    ("CapabilityBoundingSet=", ["CapabilityBoundingSet=~"], "no capabilities"),
    ("NoNewPrivileges=", ["NoNewPrivileges=no"], "no privileges gained by exec"),
]


def out(line=""):
    print(line, flush=True)


def ms(usec):
    return f"{usec / 1000:.1f} ms"


def drop_in(lines):
    return "[Service]\n" + "".join(line + "\n" for line in lines)


RESET_ALL = [v for _, reset, _ in PARTS for v in reset]


def variants():
    """{name: drop-in text}: as shipped, the whole sandbox reset, each part
    reset alone, and each part alone with the rest reset."""
    found = {"as shipped": "", "the whole sandbox reset": drop_in(RESET_ALL)}
    for name, reset, _ in PARTS:
        found["without " + name] = drop_in(reset)
    for name, reset, _ in PARTS:
        found["only " + name] = drop_in([v for v in RESET_ALL if v not in reset])
    return found


def two_steps(m):
    """The boot unit's drop-in that gives it the two steps it had before the
    one: the boot count, then the check, each a command of its own."""
    with open(m.unit_file(machine.BOOT_UNIT)) as f:
        step = [line.strip() for line in f if line.startswith("ExecStart=") and "--mode count-boot" in line]
    if len(step) != 1:
        raise AssertionError(f"{machine.BOOT_UNIT} has no one ExecStart= of the boot step: {step}")
    binary = step[0][len("ExecStart="):].split()[0]
    return drop_in(["ExecStart=", f"ExecStart={binary} --mode increment-boot-count",
                    f"ExecStart={binary} --mode check-unclean-shutdown"])


def install_variants(m, unit, found, prefix):
    """A copy of `unit` for each variant, under a name of its own,
    which stays active after its run (else, referred to by nothing, the
    service manager would forget it and its times at once); {variant: unit name}."""
    units = {}
    for i, (name, text) in enumerate(found.items()):
        units[name] = f"{prefix}-{i}.service"
        m.copy_unit(unit, units[name], drop_in(["RemainAfterExit=yes"]) + text)
    return units


def unchecked(m):
    """The running boot as its boot unit finds it at a kernel boot: not
    counted or checked yet (the stop before has disarmed it)."""
    m.run("rm", "-f", testkit.RUN_DIR + "/boot-checked")


def children_cpu(m):
    """The user and system time of the container's PID 1's children that it
    has reaped so far, µs: every process of a unit is one (its sandbox is
    set up in it before the exec), and nothing else ends as often. Counted
    in clock ticks, so only a sum over many activations tells much."""
    with open(f"/proc/{m.pid1}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # cutime and cstime, the stat file's fields 16 and 17.
    return (int(fields[13]) + int(fields[14])) * 1e6 / os.sysconf("SC_CLK_TCK")


def activation(m, unit, before=None, cpu=None):
    """(the service manager's span of one activation, the wall time of systemctl start), µs; the
    CPU time of the processes that the activation ran appended to `cpu` (if given), µs."""
    m.run("systemctl", "stop", unit)
    if before:
        before(m)
    cpu_before = children_cpu(m) if cpu is not None else None
    started = time.monotonic()
    r = m.run("systemctl", "start", unit)
    wall = (time.monotonic() - started) * 1e6
    if r.returncode != 0:
        raise AssertionError(f"{unit} failed: {r.stderr}\n" + m.run("journalctl", "-u", unit, "-n", "20").stdout)
    s = m.show(unit, "InactiveExitTimestampMonotonic", "ActiveEnterTimestampMonotonic")
    cpu_after = children_cpu(m) if cpu is not None else None
    if cpu_before is not None and cpu_after is not None:
        cpu.append(cpu_after - cpu_before)
    return int(s["ActiveEnterTimestampMonotonic"]) - int(s["InactiveExitTimestampMonotonic"]), wall


def measure_activations(m, unit, found, prefix, before=None, cpu=None):
    """{variant: [span]} and {variant: [wall time]} of the activations of
    `unit`'s copies, one for each of the variants `found`, µs; with `cpu`
    ({}), {variant: [CPU time]} there too."""
    units = install_variants(m, unit, found, prefix)
    m.run("systemctl", "daemon-reload")
    m.run("systemctl", "stop", machine.TIMER)
    names = list(units)
    for name in names:  # one warm-up each
        activation(m, units[name], before)
    spans = {name: [] for name in names}
    walls = {name: [] for name in names}
    if cpu is not None:
        cpu.update({name: [] for name in names})
    for round_ in range(ROUNDS):
        order = names[round_ % len(names):] + names[:round_ % len(names)]
        for name in order:
            span, wall = activation(m, units[name], before, cpu[name] if cpu is not None else None)
            spans[name].append(span)
            walls[name].append(wall)
    return spans, walls


def multi_user_reached(m):
    """(when multi-user.target was reached, when the boot unit became active),
    µs after the service manager started, and the boot unit's span."""
    started = int(m.run("systemctl", "show", "-P", "UserspaceTimestampMonotonic").stdout)
    target = m.show("multi-user.target", "ActiveEnterTimestampMonotonic")["ActiveEnterTimestampMonotonic"]
    unit = m.show(machine.BOOT_UNIT, "InactiveExitTimestampMonotonic", "ActiveEnterTimestampMonotonic")
    active = int(unit["ActiveEnterTimestampMonotonic"])
    return int(target) - started, active - started, active - int(unit["InactiveExitTimestampMonotonic"])


def measure_boots(m):
    """{setting: [(target reached, boot unit active, its span)]} over boots in
    turn, and the critical chains."""
    restore = m.root + f"/etc/systemd/system/{machine.BOOT_UNIT}.d"
    settings = {"as shipped": None, "with the default dependencies back": "[Unit]\nDefaultDependencies=yes\n",
                "with the two steps of before": two_steps(m)}
    boots = {name: [] for name in settings}
    chains = {}
    for i in range(len(settings) * BOOTS):
        name = list(settings)[i % len(settings)]
        shutil.rmtree(restore, ignore_errors=True)
        if settings[name]:
            os.makedirs(restore)
            with open(restore + "/bench.conf", "w") as f:
                f.write(settings[name])
        m.boot()
        boots[name].append(multi_user_reached(m))
        if name not in chains:
            chains[name] = m.run("systemd-analyze", "critical-chain", "--no-pager", "multi-user.target").stdout
        m.shutdown("poweroff")
    shutil.rmtree(restore, ignore_errors=True)
    return boots, chains


def on_real_disk(m):
    """Binds a directory of a real disk over the partition's backing directory."""
    directory = tempfile.mkdtemp(prefix="usage-statistics-bench-", dir="/var/tmp")
    machine.run("mount", "--bind", directory, m.root + machine.PARTITION_BACKING)
    kind = machine.run("stat", "-f", "-c", "%T", directory).strip()
    return directory, kind


def main():
    load_rig()
    if roots.unsupported():
        out("Not measured: " + roots.unsupported())
        out()
        return
    machine.enter()
    m = machine.Machine("bench-boot", "merged-usr", machine.debs())
    directory, fs = on_real_disk(m)
    try:
        m.boot()
        spans, walls = measure_activations(m, machine.TICK, variants(), "bench-variant")
        step_cpu = {}
        step_spans, step_walls = measure_activations(
            m, machine.BOOT_UNIT, {"as shipped": "", "with the two steps of before": two_steps(m)},
            "bench-boot-variant", before=unchecked, cpu=step_cpu)
        m.shutdown("poweroff")
        boots, chains = measure_boots(m)
    finally:
        m.stop()
        subprocess.run(["umount", m.root + machine.PARTITION_BACKING])
        shutil.rmtree(directory, ignore_errors=True)

    out(f"A {roots.release_name()} root (merged /usr) booted with systemd-nspawn, the packages installed, the persistent "
        f"partition on a real disk ({fs}, every update fsync'ed there). {ROUNDS} rounds; in each, a copy of "
        f"{machine.TICK} (one `--mode update-usage-time`) for each variant of its sandbox, started in rotating order. "
        "The span is the service manager's own, from leaving inactive to the end of the run; the wall time is "
        "that of `systemctl start` (through nsenter). What a part costs, as the median over the rounds: "
        "beside the rest of the sandbox, the span as shipped less that without the part; alone, the span "
        "with only the part less that with the whole sandbox reset.")
    out()
    out("| variant | span (median) | min–max | `systemctl start` wall (median) |")
    out("|---|---:|---:|---:|")
    for name in ("as shipped", "the whole sandbox reset"):
        out(f"| {name} | {ms(statistics.median(spans[name]))} | {ms(min(spans[name]))}–{ms(max(spans[name]))} | "
            f"{ms(statistics.median(walls[name]))} |")
    out()
    out("| part of the sandbox | costs beside the rest | costs alone | what it protects |")
    out("|---|---:|---:|---|")
    shipped, reset = spans["as shipped"], spans["the whole sandbox reset"]
    for name, _, why in PARTS:
        beside = statistics.median(a - b for a, b in zip(shipped, spans["without " + name]))
        alone = statistics.median(a - b for a, b in zip(spans["only " + name], reset))
        out(f"| {name} | {ms(beside)} | {ms(alone)} | {why} |")
    out()
    shipped, before = step_spans["as shipped"], step_spans["with the two steps of before"]
    out(f"The boot unit ({machine.BOOT_UNIT}) as shipped, one `--mode count-boot`, and with the two steps of "
        "before given back by a drop-in (`--mode increment-boot-count`, then `--mode check-unclean-shutdown`, "
        f"each with its own sandbox): copies of it started in turn, {ROUNDS} rounds, each start in the state "
        "of a kernel boot not yet counted (the record in the run directory removed, the stop before has "
        "disarmed the boot: the boot's count and the marker, each durable on the disk). The CPU time is "
        "that of the activation's processes (the sandbox's set-up in them included), as the service manager "
        "reaped them, in clock ticks: the mean over the rounds.")
    out()
    out("| boot unit | span (median) | min–max | CPU time (mean) | `systemctl start` wall (median) |")
    out("|---|---:|---:|---:|---:|")
    for name, rows in step_spans.items():
        cpu = ms(statistics.mean(step_cpu[name])) if step_cpu.get(name) else "not measured"
        out(f"| {name} | {ms(statistics.median(rows))} | {ms(min(rows))}–{ms(max(rows))} | {cpu} | "
            f"{ms(statistics.median(step_walls[name]))} |")
    out()
    ratio = statistics.median(a / b for a, b in zip(shipped, before))
    out(f"- the span as shipped over that of the two steps, the median of per-round ratios: {ratio:.2f}")
    out()
    out(goals.line("boot-step", ratio))
    out()
    out(f"Reaching multi-user.target, {BOOTS} boots of each setting, in turn (after the service manager's start):")
    out()
    out("| boot unit | multi-user.target reached (median) | the boot unit active (median) "
        "| the boot unit's span (median) | target waited for it |")
    out("|---|---:|---:|---:|---|")
    for name, rows in boots.items():
        waited = sum(1 for target, unit, _ in rows if target >= unit)
        out(f"| {name} | {ms(statistics.median(t for t, _, _ in rows))} "
            f"| {ms(statistics.median(u for _, u, _ in rows))} | {ms(statistics.median(s for _, _, s in rows))} "
            f"| {waited} of {len(rows)} boots |")
    out()
    for name, chain in chains.items():
        on_chain = machine.BOOT_UNIT in chain
        out(f"- {name}: the boot unit is {'on' if on_chain else 'not on'} the critical chain of multi-user.target.")
    out()
    out(goals.line("boot-chain", machine.BOOT_UNIT not in chains["as shipped"], "as shipped"))
    out()
    out("```")
    out(chains["as shipped"].strip())
    out("```")
    out()


if __name__ == "__main__":
    main()
