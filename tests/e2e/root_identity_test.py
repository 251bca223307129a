#!/usr/bin/env python3
"""The watched root keeps its identity, end to end, in a private pid namespace.

The test re-runs itself as pid 1 of a new pid namespace with its own /proc (`unshare --pid --fork --mount-proc`),
where it can hand a pid out again on purpose through /proc/sys/kernel/ns_last_pid. There it starts a root with a
child, configures treemon (named by TREEMON_BINARY) on it, ends the root's tree, gives the root's pid to a new tree
and asks again: the newcomer's tree must not be reported as the watched tree until configure names the pid again.
Skipped where unshare is not permitted.
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest
from typing import Any, Optional

INSIDE_FLAG = "--inside-namespace"
SKIP_STATUS = 77
# A bound against a hung treemon, not a measurement.
REPLY_TIMEOUT_S = 30.0


def command(**fields: Any) -> bytes:
    return (json.dumps({"version": 3, **fields}, separators=(",", ":")) + "\n").encode()


class Treemon:
    def __init__(self, binary: str) -> None:
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.read()  # hello

    def send(self, **fields: Any) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(command(**fields))
        self.process.stdin.flush()

    def read(self) -> dict[str, Any]:
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("treemon ended its output")
        message: dict[str, Any] = json.loads(line)
        return message

    def sample(self, request_id: str) -> list[int]:
        self.send(type="sampleNow", requestId=request_id)
        snapshot = self.read()
        assert snapshot["type"] == "snapshot" and snapshot["requestId"] == request_id, snapshot
        return sorted(process["pid"] for process in snapshot["processes"])

    def close(self) -> None:
        self.send(type="shutdown")
        self.process.wait(REPLY_TIMEOUT_S)


def start_tree() -> subprocess.Popen[bytes]:
    """A root with one sleeping child; the root's pid is the Popen's."""
    return subprocess.Popen(["/bin/sh", "-c", "sleep 1000 & wait"])


def children_of(pid: int) -> list[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as file:
        return sorted(int(child) for child in file.read().split())


def wait_for_child(pid: int) -> list[int]:
    deadline = time.monotonic() + REPLY_TIMEOUT_S
    while not (children := children_of(pid)):
        if time.monotonic() > deadline:
            raise AssertionError(f"{pid} started no child")
        time.sleep(0.01)
    return children


def end_tree(tree: subprocess.Popen[bytes]) -> None:
    for child in children_of(tree.pid):
        os.kill(child, 9)
    tree.kill()
    tree.wait()


def reuse_pid(pid: int) -> Optional[subprocess.Popen[bytes]]:
    """A new tree whose root has the given pid, or None when another process took the pid first."""
    with open("/proc/sys/kernel/ns_last_pid", "w") as file:
        file.write(str(pid - 1))
    tree = start_tree()
    if tree.pid == pid:
        return tree
    end_tree(tree)
    return None


def scenario(binary: str) -> int:
    """Runs as pid 1 of the namespace; the exit status says how it went (0 passed, SKIP_STATUS skipped)."""
    # The sleeping children killed with their roots are orphaned to this process and stay zombies until the
    # namespace ends; they belong to no watched tree.
    first = start_tree()
    first_child = wait_for_child(first.pid)[0]
    treemon = Treemon(binary)
    treemon.send(type="configure", rootPid=first.pid, sampleIntervalMs=0)
    seen = treemon.sample("before")
    if seen != sorted([first.pid, first_child]):
        print(f"before the root exits: expected {[first.pid, first_child]}, got {seen}", file=sys.stderr)
        return 1

    end_tree(first)
    # Start seconds tell processes apart, so the newcomer must start in a later second than the root did.
    time.sleep(1.1)
    second = reuse_pid(first.pid)
    if second is None:
        treemon.close()
        return SKIP_STATUS
    second_child = wait_for_child(second.pid)[0]
    failures = []
    seen = treemon.sample("after reuse")
    if seen != []:
        failures.append(f"a newcomer holding the root's pid was reported as the watched tree: {seen}")
    treemon.send(type="configure", rootPid=second.pid, sampleIntervalMs=0)
    seen = treemon.sample("configured again")
    if seen != sorted([second.pid, second_child]):
        failures.append(f"configure did not bind the pid afresh: expected {[second.pid, second_child]}, got {seen}")
    treemon.close()
    end_tree(second)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


class RootIdentityTest(unittest.TestCase):
    def test_a_reused_root_pid_is_not_the_root(self) -> None:
        binary = os.environ["TREEMON_BINARY"]
        unshare = shutil.which("unshare")
        if unshare is None:
            self.skipTest("unshare is not installed")
        result = subprocess.run(
            [unshare, "--pid", "--fork", "--mount-proc", sys.executable, __file__, INSIDE_FLAG, binary],
            capture_output=True,
            text=True,
            timeout=120,
        )
        if result.returncode == SKIP_STATUS:
            self.skipTest("the root's pid could not be handed out again")
        if result.returncode != 0 and "unshare" in result.stderr and "Operation not permitted" in result.stderr:
            self.skipTest("unshare is not permitted here")
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == INSIDE_FLAG:
        sys.exit(scenario(sys.argv[2]))
    unittest.main()
