"""The demo's steps, run by scripts/demo as PID 1 of a private mount and PID
namespace: the end-to-end tests' sandbox (throwaway tmpfs over the state
directories and /run) and their fixtures (tests/e2e/rig.py: a private system
bus with the shipped policy, a real polkitd with the shipped action, a
notification socket standing in for the service manager), and the real
service on them, called with busctl and dbus-send as root and as user 65534.

Environment: USAGE_STATISTICS_BIN, USAGE_STATISTICS_SOURCE_DIR and the state
paths of the build (its generated/paths.env).
"""

import os
import signal
import subprocess
import sys

SOURCE = os.environ["USAGE_STATISTICS_SOURCE_DIR"]
sys.path[:0] = [SOURCE + "/tests/e2e", SOURCE + "/tests/common"]
import rig  # noqa: E402
import sandbox  # noqa: E402
import testkit  # noqa: E402

OBJECT_ARGS = [testkit.SERVICE, testkit.OBJECT, testkit.SERVICE]
# dbus-send shows a refusal's error name and text as the service sent them.
UPDATE = ["dbus-send", "--system", "--print-reply", "--dest=" + testkit.SERVICE, testkit.OBJECT,
          testkit.SERVICE + ".UpdateUsageTime"]


def heading(text):
    print(f"\n== {text} ==")


def show(argv, uid=0):
    """Runs a command and shows it as a shell would."""
    who = "nobody" if uid else "root"
    print(f"{who}$ {' '.join(argv)}")
    r = subprocess.run(testkit.as_user(uid) + argv, capture_output=True, text=True)
    print((r.stdout + r.stderr).rstrip() or "(no output)")


def main():
    sandbox.enter()
    # A device that has booted a few times and been used for two hours.
    sandbox.write(testkit.BOOT_COUNT, "12")
    sandbox.write(testkit.REBOOT_COUNT, "3")
    sandbox.write(testkit.USAGE_TOTAL, "7200")

    heading("A private system bus and polkitd, only root may call UpdateUsageTime")
    with rig.system_bus(), rig.Polkit(), rig.NotifySocket() as notify:
        print(f"system bus at {rig.BUS_SOCKET}, polkitd running")
        with rig.Service() as service:
            print(f"usage-statistics started, owns {testkit.SERVICE} as {service.unique_name}")

            heading("Its object")
            show(["busctl", "--system", "introspect", *OBJECT_ARGS])

            heading("The three statistics, read by any user")
            for name in ("BootCount", "RebootCount", "UsageTime"):
                show(["busctl", "--system", "get-property", *OBJECT_ARGS, name], uid=testkit.NOBODY)

            heading("UpdateUsageTime as root: folds in the uptime since the last update")
            show(UPDATE)
            show(["cat", testkit.USAGE_TOTAL])

            heading("UpdateUsageTime as an unprivileged user: refused by polkit")
            show(UPDATE, uid=testkit.NOBODY)

            heading("SIGTERM: the name is handed back, then the service exits")
            service.signal(signal.SIGTERM)
            status = service.wait()
            print("exit status:", status)
            print("sent to the service manager:", ", ".join(notify.messages()) or "nothing")
            print(f"{testkit.SERVICE} still owned:", "yes" if testkit.has_owner(testkit.SERVICE) else "no")
            print("the service's log:")
            for line in service.log().splitlines():
                print("  " + line)
    print("\nDone; the sandbox is gone, nothing on the host changed.")


if __name__ == "__main__":
    main()
