"""The tests that act as an unprivileged user, run from a checkout that only
root may enter, as one under /root or made by `mktemp -d` is: nothing that
user runs may be read from the checkout. The source and build trees are seen
here under a directory of mode 0700, and each test runs from there in a
namespace of its own, as ctest would start it."""

import os
import subprocess
import sys

from testkit import SKIPPED

# Those that run something as the user 65534.
SCRIPTS = ["test_service.py", "test_valgrind.py", "test_show.py"]
HIDDEN = "/mnt/private"


def mount(*args):
    subprocess.run(["mount", *args], check=True)


def main():
    if os.getpid() != 1:
        raise SystemExit("run it through ctest: it needs a private namespace")
    source, build = os.environ["USAGE_STATISTICS_SOURCE_DIR"], os.environ["USAGE_STATISTICS_BUILD_DIR"]
    binary = os.environ["USAGE_STATISTICS_BIN"]
    mount("--make-rprivate", "/")
    mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/mnt")
    os.mkdir(HIDDEN, 0o700)
    seen = {source: HIDDEN + "/source", build: HIDDEN + "/build"}
    for real, hidden in seen.items():
        os.mkdir(hidden)
        mount("--bind", real, hidden)
    env = dict(os.environ, USAGE_STATISTICS_SOURCE_DIR=seen[source], USAGE_STATISTICS_BUILD_DIR=seen[build],
               USAGE_STATISTICS_BIN=seen[build] + binary[len(build):], PYTHONPATH=seen[source] + "/tests/common")
    failed, skipped = [], []
    for script in SCRIPTS:
        r = subprocess.run(["unshare", "--mount", "--pid", "--fork", "--kill-child", sys.executable, "-B",
                            f"{seen[source]}/tests/e2e/{script}"], env=env)
        if r.returncode == SKIPPED:
            skipped.append(script)
        elif r.returncode != 0:
            failed.append(script)
    if failed:
        raise SystemExit("failed from a checkout under a mode-0700 directory: " + ", ".join(failed))
    if skipped == SCRIPTS:
        raise SystemExit(SKIPPED)


if __name__ == "__main__":
    main()
