"""Our stand-in access-policy library (platform/tellu) on a thread of its
caller's own (tellu_threads.c): the thread's connection is released by that
thread when it ends, though it never ran its event loop, and the main
thread's own connection at exit. No write reaches the ended thread's storage:
glibc is told to unmap an ended thread's stack (and its thread-local
storage) at once, so that a late write there crashes the process, and
memcheck sees every access."""

import os
import subprocess
import unittest

import rig
import sandbox
import wire

HELPER = os.environ["USAGE_STATISTICS_TELLU_THREADS"]
NO_STACK_CACHE = "glibc.pthread.stack_cache_size=0"
ERROR_EXIT = 99


class ThreadsOwnConnections(unittest.TestCase):
    def setUp(self):
        sandbox.reset()
        self.enterContext(rig.system_bus())
        # A root caller to check: the library grants root without asking polkit.
        self.caller = wire.Connection()
        self.addCleanup(self.caller.close)

    def test_each_thread_releases_its_own(self):
        wrappers = {"plain": []}
        if not sandbox.EMULATOR and not sandbox.SANITIZED:
            wrappers["memcheck"] = ["valgrind", "-q", f"--error-exitcode={ERROR_EXIT}"]
        for name, wrapper in wrappers.items():
            with self.subTest(name):
                r = subprocess.run(wrapper + sandbox.EMULATOR + [HELPER, self.caller.unique_name],
                                   env=dict(os.environ, GLIBC_TUNABLES=NO_STACK_CACHE), capture_output=True,
                                   text=True, timeout=120)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (0, "thread: granted, 1 sockets\nended: 0 sockets\nmain: granted, 1 sockets\n", ""))


if __name__ == "__main__":
    sandbox.enter()
    sandbox.run_tests()
