#!/usr/bin/env python3
"""The watched root keeps its identity, end to end, in a private pid namespace.

The test re-runs itself as pid 1 of a new pid namespace with its own /proc (`unshare --pid --fork --mount-proc`),
where it can hand a pid out again on purpose through /proc/sys/kernel/ns_last_pid. There it starts a root with a
child, configures treemon (named by TREEMON_BINARY) on it, ends the root's tree, gives the root's pid to a new tree
and asks again: the newcomer's tree must not be reported as the watched tree until configure names the pid again,
whether it started a second or more after the root or within the same second (a start time on the wire is whole
seconds, so only the start in clock ticks tells those two apart). And a configure for a pid that no process holds
gives empty snapshots, also once a process takes the pid. Skipped where unshare is not permitted.
"""

import os
import subprocess
import sys
import time
import unittest
from typing import Callable, List, Optional, Tuple

from e2e_support import SKIP_STATUS, Treemon, pids_of, run_in_pid_namespace, scenario_main

# Tries at a reuse within one second of the root's start, each begun just after a second has turned.
SAME_SECOND_TRIES = 5


class Inconclusive(Exception):
    """The namespace did not hand out the pids or the start times the case needs."""


def start_tree() -> "subprocess.Popen[bytes]":
    """A root with one sleeping child; the root's pid is the Popen's."""
    return subprocess.Popen(["/bin/sh", "-c", "sleep 1000 & wait"])


def children_of(pid: int) -> List[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as file:
        return sorted(int(child) for child in file.read().split())


def wait_for_child(pid: int) -> int:
    deadline = time.monotonic() + 30
    while not (children := children_of(pid)):
        if time.monotonic() > deadline:
            raise AssertionError(f"{pid} started no child")
        time.sleep(0.01)
    return children[0]


def end_tree(tree: "subprocess.Popen[bytes]") -> None:
    children = children_of(tree.pid)
    for child in children:
        os.kill(child, 9)
    tree.kill()
    tree.wait()
    # The killed children passed to this process, pid 1 of the namespace.
    for child in children:
        try:
            os.waitpid(child, 0)
        except ChildProcessError:
            pass


def start_tree_at(pid: int) -> "subprocess.Popen[bytes]":
    """A new tree whose root has the given pid."""
    with open("/proc/sys/kernel/ns_last_pid", "w") as file:
        file.write(str(pid - 1))
    tree = start_tree()
    if tree.pid != pid:
        end_tree(tree)
        raise Inconclusive(f"another process took pid {pid} first")
    return tree


def watched(treemon: Treemon) -> Tuple[List[int], int]:
    """The pids a sampleNow reports, and the start time in ms of the lowest."""
    snapshot = treemon.request("sampleNow")
    processes = snapshot["processes"]
    return pids_of(snapshot), processes[0]["startTimeMs"] if processes else 0


def reused_root(binary: str, same_second: bool) -> List[str]:
    """The failures of one reuse of the root's pid: within the root's start second, or a second or more later."""
    if same_second:
        # A start just after a second turns leaves the rest of that second for the reuse.
        time.sleep(1 - time.time() % 1 + 0.02)
    first = start_tree()
    first_child = wait_for_child(first.pid)
    treemon = Treemon(binary)
    try:
        treemon.send(type="configure", rootPid=first.pid, sampleIntervalMs=0)
        seen, root_start_ms = watched(treemon)
        if seen != sorted([first.pid, first_child]):
            return [f"before the root exits: expected {[first.pid, first_child]}, got {seen}"]

        end_tree(first)
        if not same_second:
            time.sleep(1.1)
        second = start_tree_at(first.pid)
        try:
            second_child = wait_for_child(second.pid)
            failures = []
            seen, _ = watched(treemon)
            if seen != []:
                failures.append(f"a newcomer holding the root's pid was reported as the watched tree: {seen}")
            treemon.send(type="configure", rootPid=second.pid, sampleIntervalMs=0)
            seen, newcomer_start_ms = watched(treemon)
            if seen != sorted([second.pid, second_child]):
                expected = sorted([second.pid, second_child])
                failures.append(f"configure did not bind the pid afresh: expected {expected}, got {seen}")
            elif (newcomer_start_ms == root_start_ms) != same_second:
                raise Inconclusive(f"the root started at {root_start_ms} ms and the newcomer at {newcomer_start_ms} ms")
            return failures
        finally:
            end_tree(second)
    finally:
        treemon.close()


def pid_never_held(binary: str) -> List[str]:
    """configure for a pid no process holds, then a process takes the pid: nothing is reported."""
    with open("/proc/sys/kernel/ns_last_pid") as file:
        pid = int(file.read()) + 100
    if os.path.exists(f"/proc/{pid}"):
        raise Inconclusive(f"pid {pid} is taken")
    treemon = Treemon(binary)
    try:
        treemon.send(type="configure", rootPid=pid, sampleIntervalMs=0)
        failures = []
        seen, _ = watched(treemon)
        if seen != []:
            failures.append(f"a pid no process holds was reported: {seen}")
        tree = start_tree_at(pid)
        try:
            child = wait_for_child(tree.pid)
            for request in range(2):
                snapshot = treemon.request("sampleNow")
                counts = (snapshot["retainedProcessCount"], snapshot["inaccessibleProcessCount"])
                if pids_of(snapshot) != [] or counts != (0, 0):
                    failures.append(f"the first process to take the pid was reported ({request}): {snapshot}")
            treemon.send(type="configure", rootPid=pid, sampleIntervalMs=0)
            seen, _ = watched(treemon)
            if seen != sorted([pid, child]):
                failures.append(f"configure did not bind the pid afresh: expected {[pid, child]}, got {seen}")
            return failures
        finally:
            end_tree(tree)
    finally:
        treemon.close()


def identity_scenario(binary: str) -> int:
    """Runs as pid 1 of the namespace; 0 passed, 1 failed (the failures on standard error), SKIP_STATUS skipped."""
    cases: List[Tuple[str, Callable[[], List[str]], int]] = [
        ("reused a second or more after the root's start", lambda: reused_root(binary, same_second=False), 1),
        ("reused within the root's start second", lambda: reused_root(binary, same_second=True), SAME_SECOND_TRIES),
        ("held by no process at configure", lambda: pid_never_held(binary), 1),
    ]
    failures = []
    for name, case, tries in cases:
        why: Optional[Inconclusive] = None
        for attempt in range(1, tries + 1):
            try:
                failures += [f"{name}: {failure}" for failure in case()]
                print(f"{name}: decided at attempt {attempt}")
                why = None
                break
            except Inconclusive as inconclusive:
                why = inconclusive
        if why is not None:
            print(f"{name}: {why}", file=sys.stderr)
            return SKIP_STATUS
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


class RootIdentityTest(unittest.TestCase):
    def test_a_reused_root_pid_is_not_the_root(self) -> None:
        run_in_pid_namespace(self, __file__, "identity", timeout_s=120)


if __name__ == "__main__":
    if not scenario_main({"identity": identity_scenario}):
        unittest.main()
