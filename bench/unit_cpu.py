#!/usr/bin/env python3
"""The CPU time each of our units takes at a boot and at a shutdown, as the
service manager itself accounts it (CPUUsageNSec, from the unit's cgroup),
on the emulated Arm device (tests/vm/arm_vm.py: qemu-system-arm, Debian's
Arm kernel) and on amd64 (the boot tests' nspawn container,
tests/boot/machine.py), beside systemd-timesyncd, a small Debian service
started at the same boot of the Arm guest (nspawn skips it:
ConditionVirtualization=!container). The goal: the boot unit's CPU time at
a boot no more than timesyncd's at that boot.

By hand, as root, after the dev build has made the packages, the roots and
the guest's image (`ctest --preset dev -R 'packages.build|boot.roots|vm.images'`):

    bench/unit_cpu.py [--boots N]     # N boots each (default 4), the first an image's first boot

The boots after the first are the steady state (the first does an image's
one-time work); the table gives the median of those and the first apart. At
a boot: each unit's CPUUsageNSec once start-up is done (a one-shot that
remains active keeps its cgroup, so what its start used stays readable),
and the usage tick and the collector each started once by hand. At a
shutdown: what each of our units used over its life, written by a unit of
the benchmark's own that stops after ours (RECORDER), less what it had used
before the shutdown; read at the next boot, so only reboots are measured.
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


# A unit of the benchmark's own, in the root it boots: started before ours
# and timesyncd, so stopped after them at a shutdown, when it writes what
# each used over its whole life (the service manager keeps a unit's last
# CPUUsageNSec once it has ended) where the next boot reads it.
RECORD = "/var/lib/unit-cpu-at-shutdown"
RECORDER = "bench-unit-cpu-recorder.service"
RECORDER_TEXT = f"""[Unit]
DefaultDependencies=no
After=local-fs.target
Conflicts=shutdown.target
Before=shutdown.target {' '.join(OURS)} {OTHER}

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/true
ExecStop=/bin/sh -c 'systemctl show -p Id,CPUUsageNSec {' '.join(OURS)} {OTHER} > {RECORD}; sync'
"""
RECORDER_FILES = {f"/etc/systemd/system/{RECORDER}": RECORDER_TEXT,
                  f"/etc/systemd/system/multi-user.target.wants/{RECORDER}": f"->/etc/systemd/system/{RECORDER}"}


def parse(shown):
    """{unit: CPU ns} of `systemctl show -p Id,CPUUsageNSec`'s blocks (a unit
    that never ran has none)."""
    found = {}
    for block in shown.strip().split("\n\n"):
        fields = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
        if fields.get("CPUUsageNSec", "").isdigit():
            found[fields["Id"]] = int(fields["CPUUsageNSec"])
    return found


def measure(sh, boots, reboot, boot):
    """Per boot: ({unit: ns at boot}, {unit: ns at the shutdown that ended it})."""
    at_boot, at_shutdown = [], []
    units = " ".join(OURS + [OTHER])
    if sh("systemctl show -P CPUAccounting dbus.service").strip() != "yes":
        # A container on a host of the hybrid (v1) cgroup hierarchy: its
        # service manager cannot account CPU time per unit.
        return None
    for n in range(boots):
        shown = parse(sh(f"systemctl show -p Id,CPUUsageNSec {units}"))
        for unit in BY_HAND:
            sh(f"systemctl start {unit}")
        by_hand = parse(sh(f"systemctl show -p Id,CPUUsageNSec {' '.join(BY_HAND)}"))
        shown.update({u: v - shown.get(u, 0) for u, v in by_hand.items()})
        at_boot.append(shown)
        # A unit whose cgroup is gone by now (a remain-after-exit one-shot
        # whose processes have ended may lose it) gets a new one for its
        # stop, counted from zero: its stop's time is then the whole record.
        live = sh(f"for u in {units}; do cg=$(systemctl show -P ControlGroup $u); "
                  '[ -n "$cg" ] && [ -d "/sys/fs/cgroup$cg" ] && echo $u; done; true').split()
        before = {u: v for u, v in parse(sh(f"systemctl show -p Id,CPUUsageNSec {units}")).items() if u in live}
        if n + 1 == boots:
            break
        reboot()
        boot()
        ended = parse(sh(f"cat {RECORD}"))
        at_shutdown.append({u: v - before.get(u, 0) for u, v in ended.items() if u not in BY_HAND + [OTHER]})
    return at_boot, at_shutdown


def arm(boots):
    import arm_vm
    import packages
    import testkit
    testkit.skip_script(arm_vm.unsupported())
    found = packages.debs("armhf", "armhf")
    g = arm_vm.Guest("bench-unit-cpu-" + arm_vm.RELEASE, [found[packages.NAME], found[packages.STAND_INS]],
                     files=RECORDER_FILES)
    try:
        g.boot()
        result = measure(g.check, boots, lambda: g.shutdown("reboot"), g.boot)
        g.shutdown("poweroff")
    finally:
        g.discard()
    return result


def amd64(boots):
    import machine
    machine.enter()
    # The container's own cgroup hierarchy the unified one, even on a host of
    # the hybrid one: there its service manager reads each unit's cpu.stat.
    machine.ENV = {**machine.ENV, "SYSTEMD_NSPAWN_UNIFIED_HIERARCHY": "1"}
    m = machine.Machine("bench-unit-cpu", "merged-usr", machine.debs())
    for path, text in RECORDER_FILES.items():
        if text.startswith("->"):
            os.makedirs(os.path.dirname(m.root + path), exist_ok=True)
            os.symlink(text[2:], m.root + path)
        else:
            with open(m.root + path, "w") as f:
                f.write(text)
    try:
        m.boot()

        def sh(script):
            r = m.run("sh", "-c", script)
            if r.returncode != 0:
                raise AssertionError(f"{script}: {r.stderr}")
            return r.stdout

        def reboot():
            m.shutdown("reboot")
        result = measure(sh, boots, reboot, m.boot)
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
        if results[part] is None:
            print(f"{part}: not measured: the service manager there has no CPU accounting (CPUAccounting=no; "
                  "a container on a host whose cgroup hierarchy is the hybrid, v1 one)\n")
            del results[part]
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
