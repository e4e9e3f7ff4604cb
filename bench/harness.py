"""What the benchmark's sections share: the paths, the report and its goal
lines, the helper programs, and the ways of timing a whole process, of
reading callgrind's and strace's figures, of starting a bus and a service
and of asking the bus client for figures.

The sections run inside the namespace that bench.py sets up (see there).
"""

import contextlib
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import textwrap
import time

SOURCE = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
# Appended, not put first: the bench's own modules keep their names. What
# every layer shares is in tests/common (ctest puts it on the tests' path;
# the bench, run by hand, puts it here itself); the end-to-end tests' own
# sandbox and rig in tests/e2e.
sys.path.append(os.path.join(SOURCE, "tests", "common"))
sys.path.append(os.path.join(SOURCE, "tests", "e2e"))
import testkit  # noqa: E402
from testkit import needed, status_kb  # noqa: E402,F401
import rig  # noqa: E402
import sandbox  # noqa: E402

import goals  # noqa: E402
import sections  # noqa: E402

BUILD = os.environ["USAGE_STATISTICS_BUILD_DIR"]
HELPERS = os.path.join(BUILD, "bench")
BINARY = sandbox.BINARY
RESULTS = os.path.join(SOURCE, "bench", "results")
# Fewer rounds and shorter floods, to try the benchmark out.
QUICK = "--quick" in sys.argv[1:]

SERVICE = testkit.SERVICE
C_SERVICE = "com.norvane.BenchCService1"

# The C libraries that the executable must use, and that yardstick (a) and the
# C service link: exactly these (and libc), checked with readelf.
C_LIBRARIES = {"libnrvlog.so", "libtellu.so.0", "libsystemd.so.0", "libglib-2.0.so.0", "libc.so.6"}

# The bus client's kinds of call: the service's own, then the C service's.
KINDS = ["ping", "get", "getall", "update"]
LABELS = {"ping": "Peer.Ping (dispatch floor)", "get": "Get BootCount", "getall": "GetAll",
          "update": "UpdateUsageTime (root)", "c-ping": "C service: Peer.Ping", "c-get": "C service: Get BootCount"}

report = []  # lines of bench/results/latest.md
raw = []  # every per-round figure, for bench/results/raw.txt
# Figures a section leaves for a later one (sections.USES), by section.
figures = {}


def out(line=""):
    """One line of the report: prose wrapped as bench/README.md holds it
    (lintian finds lines over 512 characters in the source package); tables
    and code as they are."""
    global _in_code
    if line.startswith("```"):
        _in_code = not _in_code
    if not _in_code and not line.startswith("|") and len(line) > WIDTH:
        indent = " " * len(re.match(r"^(\s*(?:- )?)", line).group(1))
        # No continuation line may begin as a list item or a heading would.
        for width in range(WIDTH, WIDTH // 2, -1):
            wrapped = textwrap.wrap(line, width, subsequent_indent=indent, break_long_words=False,
                                    break_on_hyphens=False)
            if not any(re.match(r"\s*([-+*>#]|\d+\.)(\s|$)", w) for w in wrapped[1:]):
                break
        line = "\n".join(wrapped)
    print(line, flush=True)
    report.extend(line.split("\n"))


WIDTH = 100
_in_code = False


def heading(key):
    out(f"## {sections.heading(key)}")
    out()


def goal(key, value, detail=None):
    """The report's line for one goal of goals.py, judged."""
    out(goals.line(key, value, detail))


def helper(name):
    return os.path.join(HELPERS, name)


def us(ns):
    return f"{ns / 1000:.1f} µs"


def ms(ns):
    return f"{ns / 1e6:.2f} ms"


def median_of(rows, key):
    return statistics.median(row[key] for row in rows)


def rss_kb(pid):
    return status_kb(pid, "VmRSS")


def cpu_seconds(pid):
    """utime + stime of a process, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ----- Whole processes -----

def run_timed(argv, env=None, file_actions=()):
    """Wall time of one whole process, from spawn to reaped, in ns."""
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env or os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0), *file_actions])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - t0
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv} failed with status {status}")
    return elapsed


def interleaved(programs, rounds, warm_up=20, before=None):
    """{name: ns} per round for the {name: argv} programs, each round in an
    order rotated by one: first `warm_up` unrecorded rounds (the page cache,
    the CPU's clocks). `before` may name, for a program, what to call before
    each of its runs, untimed: the state that it is to find."""
    names = list(programs)
    before = before or {}

    def timed(name):
        if name in before:
            before[name]()
        return run_timed(programs[name])

    for _ in range(warm_up):
        for name in names:
            timed(name)
    rows = []
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        rows.append({name: timed(name) for name in order})
    return rows


def callgrind_totals(out_file):
    """{event: total} of a callgrind output file."""
    with open(out_file) as f:
        text = f.read()
    events = re.search(r"^events:\s*(.+)$", text, re.M).group(1).split()
    totals = re.search(r"^(?:summary|totals):\s*(.+)$", text, re.M).group(1).split()
    return dict(zip(events, map(int, totals)))


def callgrind_ir(name, argv):
    """Total instructions of one run of the whole process under callgrind,
    and callgrind's output file."""
    out_file = f"/tmp/callgrind.{name}"
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", *argv],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return callgrind_totals(out_file)["Ir"], out_file


def callgrind_graph(out_file):
    """What callgrind's output file says of each function, read from the file
    itself (callgrind_annotate splits a function by the files its code was
    inlined from): ({function: its own instructions}, {(caller, callee):
    the calls' inclusive instructions}, {function: its object file})."""
    names, own, edges, objects = {}, {}, {}, {}
    current = callee = obj = None
    call = False
    with open(out_file) as f:
        for line in f:
            key, _, rest = line.rstrip("\n").partition("=")
            if key in ("fn", "cfn", "ob", "cob"):
                m = re.match(r"\((\d+)\)(?: (.*))?$", rest)
                if m and m.group(2) is not None:
                    names[key[-2:], m.group(1)] = m.group(2)
                name = names[key[-2:], m.group(1)] if m else rest
                if key == "ob":
                    obj = name
                elif key == "fn":
                    current = name
                    objects.setdefault(name, obj)
                elif key == "cfn":
                    callee = name
            elif key == "calls":
                call = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                words = line.split()
                cost = int(words[1]) if len(words) > 1 else 0
                if call:
                    edges[current, callee] = edges.get((current, callee), 0) + cost
                else:
                    own[current] = own.get(current, 0) + cost
                call = False
    return own, edges, objects


def callees(out_file, function):
    """{callee: inclusive instructions} of the calls that `function` makes,
    and the function's own inclusive total under the key None."""
    own, edges, _ = callgrind_graph(out_file)
    found = {callee: n for (caller, callee), n in edges.items() if caller == function}
    found[None] = own.get(function, 0) + sum(found.values())
    return found


def syscall_count(argv):
    """System calls of one run, the process's start-up included."""
    subprocess.run(["strace", "-f", "-c", "-o", "/tmp/strace.out", *argv], check=True, stdout=subprocess.DEVNULL)
    with open("/tmp/strace.out") as f:
        total = [line for line in f if line.rstrip().endswith("total")]
    return int(total[-1].split()[3]) if total else 0


STRACE_LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(\S+)")


def strace_calls(argv):
    """The system calls of one run, each as (name, arguments, result)."""
    subprocess.run(["strace", "-f", "-o", "/tmp/strace.seq", *argv], check=True, stdout=subprocess.DEVNULL)
    calls = []
    with open("/tmp/strace.seq") as f:
        for line in f:
            m = STRACE_LINE.match(line)
            if m:
                calls.append(m.groups())
    return calls


# ----- Services on a bus -----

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
# The activation files of the permissive bus.
SERVICE_DIR = "/run/bench/services"


@contextlib.contextmanager
def bus(permissive):
    """A system bus: the permissive one, which activates the service and the
    C service, or the end-to-end tests' (Debian's default policy and limits).
    Its log is kept with the results."""
    # A bus before may have left its socket behind.
    if os.path.exists(rig.BUS_SOCKET):
        os.unlink(rig.BUS_SOCKET)
    if permissive:
        for name, binary in ((SERVICE, BINARY), (C_SERVICE, helper("bench_c_service"))):
            sandbox.write(f"{SERVICE_DIR}/{name}.service", ACTIVATION_FILE.format(name=name, exec=binary))
        bus_options = {"extra_config": f"<servicedir>{SERVICE_DIR}</servicedir>", "base_config": BUS_CONFIG}
    else:
        bus_options = {}
    try:
        with rig.system_bus(**bus_options) as daemon:
            yield daemon
    finally:
        shutil.copy(rig.RIG_DIR + "/dbus-daemon.log", RESULTS)


def start_service(argv, name, stdout=subprocess.DEVNULL, **options):
    """Starts a service by hand and waits until it owns its name (testkit's
    start_service()); the benchmark ends where it does not."""
    try:
        service = testkit.start_service(argv, name, stdout=stdout, **options)
    except AssertionError:
        service = None
    if service is None or service.poll() is not None:
        raise SystemExit(f"{argv[-1]} did not take its name {name}")
    return service


def stop_service(service):
    service.send_signal(signal.SIGTERM)
    if service.wait(timeout=60) != 0:
        raise SystemExit(f"{service.args[-1]} did not end with status 0")


def client(*args, check=True, uid=0):
    """Runs the bus client (bench/client.c) as `uid`; its lines, split into words."""
    lines = subprocess.run(testkit.as_user(uid) + [helper("bench_client"), *map(str, args)], check=check,
                           capture_output=True, text=True).stdout.splitlines()
    raw.extend((f"uid {uid} " if uid else "") + line for line in lines)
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
