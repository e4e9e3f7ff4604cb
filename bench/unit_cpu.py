#!/usr/bin/env python3
"""The CPU time each of our units takes at a boot and at a shutdown, as the
service manager itself accounts it (CPUUsageNSec; the journal's "Consumed …
CPU time" record, CPU_USAGE_NSEC, when a unit ends), on the emulated Arm
device (tests/vm/arm_vm.py: qemu-system-arm, Debian's Arm kernel) and on
amd64 (the boot tests' nspawn container, tests/boot/machine.py), beside
systemd-timesyncd, a small Debian service started at the same boot of the
Arm guest (nspawn skips it: ConditionVirtualization=!container). The goal:
the boot unit's CPU time at a boot no more than timesyncd's at that boot.

By hand, as root, after the dev build has made the packages, the roots and
the guest's image (`ctest --preset dev -R 'packages.build|boot.roots|vm.images'`):

    bench/unit_cpu.py [--boots N]     # N boots each (default 4), the first an image's first boot

The boots after the first are the steady state (the first does the image's
one-time work: ldconfig, the journal's catalogue, the first unit start of
each kind); the tables give the median of those and the first apart. At a
boot: each unit's CPUUsageNSec once start-up is done (a one-shot that
remains active keeps its cgroup, so its start's time stays readable), and
the usage tick and the collector each started once by hand (their
"Consumed" record). At a shutdown: the "Consumed" record of each unit that
ended then, read at the next boot, less what it had used at its start.
Environment: USAGE_STATISTICS_PACKAGES (default build/dev/packages).
"""

import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
for sub in ("tests/common", "tests/boot", "tests/vm", "tests/dist"):
    sys.path.insert(0, os.path.join(SOURCE, sub))

OURS = ["usage-statistics-boot.service", "usage-statistics-reboot.service", "usage-statistics-shutdown.service",
        "usage-statistics-usage.service", "usage-statistics-prometheus.service", "usage-statistics.service"]
OTHER = "systemd-timesyncd.service"
# Started by hand once a boot: the timers start them a minute or more later.
BY_HAND = ["usage-statistics-usage.service", "usage-statistics-prometheus.service"]


def environment():
    """The build's paths (testkit reads them) and the packages' directory."""
    env = dict(os.environ)
    with open(os.path.join(SOURCE, "build/dev/generated/paths.env")) as f:
        for line in f:
            name, _, value = line.strip().partition("=")
            env.setdefault(name, value)
    env.setdefault("USAGE_STATISTICS_PACKAGES", os.path.join(SOURCE, "build/dev/packages"))
    env.setdefault("USAGE_STATISTICS_SOURCE_DIR", SOURCE)
    return env


def consumed(entries):
    """{unit: CPU nanoseconds} of the journal's "Consumed" records."""
    found = {}
    for e in entries:
        if "CPU_USAGE_NSEC" in e:
            unit = e.get("UNIT") or e.get("USER_UNIT") or ""
            found[unit] = found.get(unit, 0) + int(e["CPU_USAGE_NSEC"])
    return found


def measure(sh, journal, boots, reboot, boot):
    """Per boot: ({unit: ns at boot}, {unit: ns at the shutdown that ended it})."""
    at_boot, at_shutdown = [], []
    units = OURS + [OTHER]
    for n in range(boots):
        out = sh("systemctl show -p Id,CPUUsageNSec " + " ".join(units))
        shown, unit = {}, None
        for line in out.splitlines():
            key, _, value = line.partition("=")
            if key == "Id":
                unit = value
            elif key == "CPUUsageNSec" and value.isdigit():
                shown[unit] = int(value)
        for unit in BY_HAND:
            sh(f"systemctl start {unit}")
        by_hand = consumed(journal("-b", "0", *(f"--unit={u}" for u in BY_HAND)))
        shown.update({u: by_hand[u] for u in BY_HAND if u in by_hand})
        at_boot.append(shown)
        before = {u: v for u, v in shown.items() if u not in BY_HAND}
        if n + 1 == boots:
            break
        reboot()
        boot()
        ended = consumed(journal("-b", "-1", *(f"--unit={u}" for u in units)))
        at_shutdown.append({u: v - before.get(u, 0) for u, v in ended.items() if u not in BY_HAND})
    return at_boot, at_shutdown


def arm(boots):
    import arm_vm
    import packages
    import testkit
    testkit.skip_script(arm_vm.unsupported())
    found = packages.debs("armhf", "armhf")
    g = arm_vm.Guest("bench-unit-cpu-" + arm_vm.RELEASE, [found[packages.NAME], found[packages.STAND_INS]])
    try:
        g.boot()
        result = measure(g.check, g.journal, boots, lambda: g.shutdown("reboot"), g.boot)
        g.shutdown("poweroff")
    finally:
        g.stop()
    return result


def amd64(boots):
    import machine
    machine.enter()
    m = machine.Machine("bench-unit-cpu", "merged-usr", machine.debs())
    try:
        m.boot()

        def sh(script):
            r = m.run("sh", "-c", script)
            if r.returncode != 0:
                raise AssertionError(f"{script}: {r.stderr}")
            return r.stdout

        def reboot():
            m.shutdown("reboot")
        result = measure(sh, m.journal, boots, reboot, m.boot)
    finally:
        m.stop()
    return result


def ms(values):
    return f"{statistics.median(values) / 1e6:.1f}" if values else "–"


def table(results):
    lines = ["| unit | Arm: first boot | Arm: boot | Arm: shutdown | amd64: first boot | amd64: boot | amd64: shutdown |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for unit in OURS + [OTHER]:
        cells = []
        for name in ("arm", "amd64"):
            at_boot, at_shutdown = results.get(name, ([], []))
            first = [at_boot[0][unit]] if at_boot and unit in at_boot[0] else []
            cells += [ms(first), ms([b[unit] for b in at_boot[1:] if unit in b]),
                      ms([s[unit] for s in at_shutdown if unit in s])]
        lines.append(f"| `{unit}` | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main():
    args = sys.argv[1:]
    boots = int(args[args.index("--boots") + 1]) if "--boots" in args else 4
    if "--part" in args:
        part = args[args.index("--part") + 1]
        print(json.dumps((arm if part == "arm" else amd64)(boots)))
        return 0
    env = environment()
    results = {}
    for part, wrapper in (("arm", ["unshare", "--mount"]),
                          ("amd64", ["unshare", "--mount", "--pid", "--fork", "--kill-child"])):
        r = subprocess.run([*wrapper, sys.executable, "-B", os.path.abspath(__file__), "--part", part,
                            "--boots", str(boots)], env=env, capture_output=True, text=True)
        if r.returncode != 0 or not r.stdout.strip():
            print(f"{part}: not measured ({r.returncode}):\n{r.stdout[-2000:]}{r.stderr[-4000:]}", file=sys.stderr)
            continue
        results[part] = json.loads(r.stdout.strip().splitlines()[-1])
    print(f"CPU time, ms (median of boots 2-{boots}; the first boot apart)\n")
    print(table(results))
    if "arm" in results:
        steady = results["arm"][0][1:] or results["arm"][0]
        ratios = [b["usage-statistics-boot.service"] / b[OTHER] for b in steady
                  if b.get(OTHER) and "usage-statistics-boot.service" in b]
        if ratios:
            verdict = "holds" if statistics.median(ratios) <= 1 else "missed"
            print(f"\nGoal: the boot unit's CPU time at a boot ≤ {OTHER}'s at the same boot (Arm): "
                  f"median ratio {statistics.median(ratios):.2f}, {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
