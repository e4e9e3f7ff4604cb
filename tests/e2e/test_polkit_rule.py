"""The shipped example polkit rule grants UpdateUsageTime to the members of
its group, and to nobody else. The callers are logged in: they have the
supplementary groups that the group database gives them, which is what
polkit 126 and later judge a rule's group by (earlier ones read the group
database itself)."""

import rig
import sandbox
import testkit

MEMBER = testkit.NOBODY
OTHER = 1  # daemon: a user outside the group

class ExampleRule(rig.ServiceTestCase):
    def setUp(self):
        super().setUp()
        self.grant_by_example_rule(MEMBER)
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
