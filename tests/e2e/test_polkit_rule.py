"""The shipped example polkit rule grants UpdateUsageTime to the members of
its group, and to nobody else. The callers are logged in: they have the
supplementary groups that the group database gives them, which is what
polkit 126 and later judge a rule's group by (earlier ones read the group
database itself)."""

import pwd
import shutil
import subprocess

import rig
import sandbox
import testkit

EXAMPLE_RULE = rig.SOURCE_DIR + "/dist/polkit/50-usage-statistics-example.rules"
GROUP = "usage-stats"
MEMBER = testkit.NOBODY
OTHER = 1  # daemon: a user outside the group


class ExampleRule(rig.ServiceTestCase):
    def setUp(self):
        super().setUp()
        # The group exists only in this test's mount namespace.
        with open("/etc/group") as f:
            groups = f.read()
        sandbox.write(rig.RIG_DIR + "/group", groups + f"{GROUP}:x:4711:{pwd.getpwuid(MEMBER).pw_name}\n")
        subprocess.run(["mount", "--bind", rig.RIG_DIR + "/group", "/etc/group"], check=True)
        self.addCleanup(subprocess.run, ["umount", "/etc/group"], check=True)
        shutil.copy(EXAMPLE_RULE, rig.Polkit.RULES_DIRS[0])
        self.polkit.stop()
        self.polkit.start()
        self.start_service()

    def test_only_the_group_is_granted(self):
        sandbox.write(testkit.USAGE_TOTAL, b"100")
        reply = rig.call("UpdateUsageTime", uid=MEMBER, login=True)
        self.assertIsNone(reply.error, reply)
        self.assertGreaterEqual(reply.value, 100)
        reply = rig.call("UpdateUsageTime", uid=OTHER, login=True)
        self.assertEqual(testkit.error_of(reply), testkit.ACCESS_DENIED)


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
