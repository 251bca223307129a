#!/usr/bin/env python3
"""treemon works within a handful of descriptors.

Started with a descriptor limit (soft and hard) of 4, 5, 6 and 7, treemon holds its three standard streams and has
one to four descriptors to spare; with one, even /proc itself is opened only for a listing and closed after it. The descriptors it keeps open to save work are only
a saving, so it gives them up when they run short, and one spare descriptor is enough to read each file of a pass in
turn: the process table must still list the machine, and every snapshot of a small tree the test starts must measure
the whole tree, neither counting it inaccessible nor missing it as if the machine were empty. treemon is named by
TREEMON_BINARY.
"""

import os
import resource
import subprocess
import time
import unittest
from typing import List

from e2e_support import Treemon, pids_of

LIMITS = (4, 5, 6, 7)
# Passes in a row: the first opens what treemon may keep, the later ones run on what it kept.
PASSES = 3


@unittest.skipIf(
    os.environ.get("TREEMON_SANITIZED") == "1",
    "a sanitizer's runtime checks memory through a pipe of its own, and reports treemon's valid objects as invalid "
    "when so few descriptors leave no room for it",
)
class DescriptorLimitTest(unittest.TestCase):
    def setUp(self) -> None:
        # A root with two sleeping children.
        self.tree = subprocess.Popen(["/bin/sh", "-c", "sleep 1000 & sleep 1000 & wait"])
        self.addCleanup(self.end_tree)
        self.members = [self.tree.pid] + self.wait_for_children(2)

    def wait_for_children(self, count: int) -> List[int]:
        for _ in range(3000):
            with open(f"/proc/{self.tree.pid}/task/{self.tree.pid}/children") as file:
                children = [int(child) for child in file.read().split()]
            if len(children) == count:
                return children
            time.sleep(0.01)
        raise AssertionError(f"the tree's root started {children} instead of {count} children")

    def end_tree(self) -> None:
        for child in self.members[1:]:
            os.kill(child, 9)
        self.tree.wait()

    def test_the_table_and_a_tree_are_whole_with_few_descriptors(self) -> None:
        for limit in LIMITS:
            with self.subTest(nofile=limit):
                treemon = Treemon(
                    os.environ["TREEMON_BINARY"],
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)),
                )
                try:
                    table = treemon.process_table()
                    self.assertIn(1, table)
                    self.assertIn(os.getpid(), table)
                    self.assertTrue(set(self.members) <= set(table), f"{self.members} not all in {table}")

                    treemon.send(type="configure", rootPid=self.tree.pid, sampleIntervalMs=0)
                    for _ in range(PASSES):
                        snapshot = treemon.request("sampleNow")
                        seen = pids_of(snapshot)
                        self.assertGreaterEqual(snapshot["scannedProcessCount"], len(self.members), snapshot)
                        # One spare descriptor is enough to open each file of a pass in turn.
                        self.assertEqual(seen, sorted(self.members), snapshot)
                        self.assertEqual(snapshot["inaccessibleProcessCount"], 0, snapshot)
                finally:
                    treemon.close()


if __name__ == "__main__":
    unittest.main()
