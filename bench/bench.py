"""The benchmark, run by bench/run as PID 1 of a private mount and PID namespace.

    bench.py [--quick] [--only SECTION]...

Each section (sections.py, a module of its own here) compares
usage-statistics with yardsticks measured in the same run, and judges its
figures by the goals of goals.py. This machine's speed jumps for a second
at a time, so the programs compared are interleaved round by round, every
goal is judged on the median of per-round ratios, and instruction counts
(callgrind) back the wall times where small differences matter.

--only runs the sections named (by key or number; again for more), and the
sections whose figures they use; --quick fewer rounds and shorter floods.
"""

import importlib
import os
import platform
import shutil
import subprocess
import sys
import sysconfig
import time
import traceback

import goals
import harness
import sandbox
import sections
from harness import BUILD, QUICK, RESULTS, SOURCE, out


def chosen(argv):
    """The keys of the sections to run, in their order."""
    only, rest = set(), list(argv)
    while rest:
        arg = rest.pop(0)
        if arg == "--only" and rest:
            only.add(sections.by_name(rest.pop(0)))
        elif arg != "--quick":
            raise SystemExit(__doc__)
    for key in list(only):
        only.update(sections.USES.get(key, []))
    return [key for key, _ in sections.SECTIONS if not only or key in only]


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


def main(argv):
    keys = chosen(argv)
    sandbox.enter()
    install_platform_libraries()
    os.makedirs(RESULTS, exist_ok=True)
    commit = subprocess.run(["git", "-C", SOURCE, "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    out("# usage-statistics benchmark")
    out()
    out(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, commit {commit or '?'}, "
        f"{os.cpu_count()} cores, {platform.machine()}, Linux {platform.release()}"
        f"{', --quick' if QUICK else ''}"
        f"{'' if len(keys) == len(sections.SECTIONS) else ', sections ' + ', '.join(keys)}.")
    out()
    if goals.readme_copy() != goals.markdown():
        out("**bench/README.md's table of goals differs from bench/goals.py's** (bench/run --goals --update).")
        out()
    for key in keys:
        try:
            importlib.import_module(key).run()
        except (Exception, SystemExit) as e:
            # The other sections still run; what went wrong is in raw.txt.
            harness.raw.append(f"section {key}:\n" + traceback.format_exc())
            out(f"## {sections.heading(key)}")
            out()
            out(f"Not measured: {type(e).__name__}: {e}")
            out()
    with open(os.path.join(RESULTS, "latest.md"), "w") as f:
        f.write("\n".join(harness.report) + "\n")
    with open(os.path.join(RESULTS, "raw.txt"), "w") as f:
        f.write("\n".join(harness.raw) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
