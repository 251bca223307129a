#!/usr/bin/env python3
"""The table treemon keeps between passes, held to the kernel in a private pid namespace, where the test hands pids
out as it likes through /proc/sys/kernel/ns_last_pid.

- An external process named by the start time a snapshot showed ends, and an intruder takes its pid within the same
  second: the intruder is not the external, though its start second matches.
- The cursor is written back below live processes (as a wrap leaves it) and pids are handed out again within one
  interval: after every such step, the watched tree treemon reports is exactly the tree the test reads from /proc.
- 10,000 processes: the passes count and report them as a read of every process would, while some end and others
  start between passes.

Each scenario runs as pid 1 of the namespace (root only; skipped where that is not permitted); treemon is named by
TREEMON_BINARY.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Dict, List, Optional, Set, Tuple

from e2e_support import SKIP_STATUS, Treemon, pids_of, run_in_pid_namespace, scenario_main

# Tries at an intruder within one second of the external's start, each begun just after a second has turned.
SAME_SECOND_TRIES = 5
LARGE_POPULATION = 10_000
ROOT_OF_NOTHING = 4_000_000  # a root pid no process holds, so that only externals are watched


class Inconclusive(Exception):
    """The namespace did not hand out the pids or the start times the case needs."""


def set_cursor(pid: int) -> None:
    with open("/proc/sys/kernel/ns_last_pid", "w") as file:
        file.write(str(pid))


def stat_fields(pid: int) -> Optional[List[str]]:
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def ppid_of(pid: int) -> Optional[int]:
    fields = stat_fields(pid)
    return int(fields[1]) if fields else None


def sleeper() -> "subprocess.Popen[bytes]":
    return subprocess.Popen(["sleep", "1000"])


def end(process: "subprocess.Popen[bytes]") -> None:
    process.kill()
    process.wait()


def reap_orphans() -> None:
    """Orphans go to pid 1, which this scenario is."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG) == (0, 0):
                return
        except ChildProcessError:
            return


def same_second_intruder(binary: str) -> List[str]:
    time.sleep(1 - time.time() % 1 + 0.02)
    victim = sleeper()
    treemon = Treemon(binary)
    intruder: Optional["subprocess.Popen[bytes]"] = None
    try:
        treemon.send(type="configure", rootPid=ROOT_OF_NOTHING, sampleIntervalMs=0)
        treemon.send(type="setExternalProcesses", processes=[{"pid": victim.pid}])
        first = treemon.request("sampleNow")
        matched = [entry["startTimeMs"] for entry in first["externalProcesses"] if entry["pid"] == victim.pid]
        if not matched:
            return [f"the external {victim.pid} did not match by pid: {first['externalProcesses']}"]
        start_ms = matched[0]
        treemon.send(type="setExternalProcesses", processes=[{"pid": victim.pid, "startTimeMs": start_ms}])
        if pids_of(treemon.request("sampleNow")) != [victim.pid]:
            return ["the external named by its start time was not reported"]

        end(victim)
        set_cursor(victim.pid - 1)
        intruder = sleeper()
        if intruder.pid != victim.pid:
            raise Inconclusive(f"another process took pid {victim.pid} first")
        if time.time() * 1000 // 1000 * 1000 != start_ms:
            raise Inconclusive("the intruder started in another second")
        failures = []
        for named in ({"pid": victim.pid, "startTimeMs": start_ms}, {"pid": victim.pid, "startTimeMs": start_ms + 999}):
            treemon.send(type="setExternalProcesses", processes=[named])
            snapshot = treemon.request("sampleNow")
            if snapshot["externalProcesses"] or snapshot["processes"]:
                failures.append(f"named as {named}, the intruder was reported as the external: {pids_of(snapshot)}")
        return failures
    finally:
        treemon.close()
        if intruder is not None:
            end(intruder)
        if victim.poll() is None:
            end(victim)


def external_scenario(binary: str) -> int:
    for _ in range(SAME_SECOND_TRIES):
        try:
            failures = same_second_intruder(binary)
        except Inconclusive as reason:
            print(reason, file=sys.stderr)
            continue
        for failure in failures:
            print(failure, file=sys.stderr)
        return 1 if failures else 0
    print("no try handed the pid to an intruder within the same second", file=sys.stderr)
    return SKIP_STATUS


# The family's root: for each line, the cursor set to it and a sleeping child forked, its pid written back. Ended
# children are reaped by the kernel at once (SIGCHLD ignored), so their pids are free again right away.
FAMILY = """
import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
for line in sys.stdin:
    with open("/proc/sys/kernel/ns_last_pid", "w") as cursor:
        cursor.write(line.strip())
    child = os.fork()
    if child == 0:
        os.execvp("sleep", ["sleep", "1000"])
    print(child, flush=True)
"""


class Family:
    """A root whose children the test starts, ends and replaces at the pids it picks; as the namespace's init the test
    is the reaper of whatever ends."""

    def __init__(self) -> None:
        self.root = subprocess.Popen([sys.executable, "-c", FAMILY], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def spawn_after(self, cursor: int) -> int:
        """A child of the root at the pid after cursor, if free."""
        assert self.root.stdin is not None and self.root.stdout is not None
        self.root.stdin.write(b"%d\n" % cursor)
        self.root.stdin.flush()
        return int(self.root.stdout.readline())

    def children(self) -> Set[int]:
        with open(f"/proc/{self.root.pid}/task/{self.root.pid}/children") as file:
            return {int(child) for child in file.read().split()}

    def close(self) -> None:
        for child in self.children():
            os.kill(child, signal.SIGKILL)
        assert self.root.stdin is not None and self.root.stdout is not None
        self.root.stdin.close()
        self.root.wait()
        self.root.stdout.close()
        reap_orphans()


def tree_as_read(root: int) -> Dict[int, int]:
    """pid -> ppid of the root and its children, read from /proc by the test."""
    tree = {root: ppid_of(root) or 0}
    with open(f"/proc/{root}/task/{root}/children") as file:
        for child in file.read().split():
            tree[int(child)] = root
    return tree


def wrap_scenario(binary: str) -> int:
    family = Family()
    treemon = Treemon(binary)
    failures: List[str] = []
    try:
        treemon.send(type="configure", rootPid=family.root.pid, sampleIntervalMs=0)
        high = [family.spawn_after(5000 + 10 * step) for step in range(5)]
        steps: List[Tuple[str, int]] = []
        for step in range(12):
            if step % 3 == 0:
                # Below every live child, as a cursor that wrapped leaves it.
                child = family.spawn_after(300 + step)
                steps.append(("a pid below the cursor", child))
            elif step % 3 == 1:
                # An ended child's pid handed out again before the next pass.
                victim = sorted(family.children())[0]
                os.kill(victim, signal.SIGKILL)
                while ppid_of(victim) is not None:
                    time.sleep(0.001)
                child = family.spawn_after(victim - 1)
                steps.append(("a pid handed out again", child))
            else:
                child = family.spawn_after(high[-1] + step)
                steps.append(("a new pid above the cursor", child))
            snapshot = treemon.request("sampleNow")
            reported = {process["pid"]: process["ppid"] for process in snapshot["processes"]}
            expected = tree_as_read(family.root.pid)
            if reported != expected:
                failures.append(f"after {steps[-1][0]} ({child}): reported {sorted(reported)}, read {sorted(expected)}")
            if snapshot["inaccessibleProcessCount"] != 0:
                failures.append(f"after {steps[-1][0]}: {snapshot['inaccessibleProcessCount']} inaccessible")
    finally:
        treemon.close()
        family.close()
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


def compile_sleeping_tree(directory: str) -> str:
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "sleeping_tree.c")
    binary = os.path.join(directory, "sleeping_tree")
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        raise Inconclusive("no C compiler")
    subprocess.run([compiler, "-O2", "-o", binary, source], check=True)
    return binary


def machine_pids() -> Set[int]:
    return {int(name) for name in os.listdir("/proc") if name.isdigit()}


def large_scenario(binary: str) -> int:
    scratch = tempfile.mkdtemp()
    failures: List[str] = []
    try:
        try:
            tree_binary = compile_sleeping_tree(scratch)
        except Inconclusive as reason:
            print(reason, file=sys.stderr)
            return SKIP_STATUS
        # sleeping_tree prints its root once every child runs; its group is killed at the end.
        population = subprocess.Popen([tree_binary, str(LARGE_POPULATION)], stdout=subprocess.PIPE,
                                      start_new_session=True)
        assert population.stdout is not None
        root = int(population.stdout.readline())
        watched = subprocess.Popen([tree_binary, "11"], stdout=subprocess.PIPE, start_new_session=True)
        assert watched.stdout is not None
        watched_root = int(watched.stdout.readline())
        treemon = Treemon(binary)
        extras: List["subprocess.Popen[bytes]"] = []
        try:
            treemon.send(type="configure", rootPid=watched_root, sampleIntervalMs=0)
            for round_number in range(4):
                snapshot = treemon.request("sampleNow")
                # Nothing else runs in the namespace, so the machine holds still while the pass reads it.
                machine = machine_pids()
                if snapshot["scannedProcessCount"] != len(machine):
                    failures.append(f"round {round_number}: scanned {snapshot['scannedProcessCount']}, "
                                    f"/proc lists {len(machine)}")
                if snapshot["retainedProcessCount"] != 11 or snapshot["inaccessibleProcessCount"] != 0:
                    failures.append(f"round {round_number}: {snapshot['retainedProcessCount']} of the 11 watched")
                # Between passes a hundred of the population end and a hundred start.
                members = sorted(machine - {1, root, watched_root, treemon.process.pid, population.pid, watched.pid})
                for pid in members[round_number * 100 : round_number * 100 + 100]:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                reap_orphans()
                extra = subprocess.Popen([tree_binary, "100"], stdout=subprocess.PIPE, start_new_session=True)
                extras.append(extra)
                assert extra.stdout is not None
                extra.stdout.readline()
                time.sleep(0.3)
                reap_orphans()
            table = treemon.request("processTable")
            if len(table["processes"]) != len(machine_pids()):
                failures.append(f"the process table lists {len(table['processes'])} of {len(machine_pids())}")
        finally:
            treemon.close()
            for process in [population, watched, *extras]:
                os.killpg(process.pid, signal.SIGKILL)
    finally:
        shutil.rmtree(scratch)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


class TableInNamespaceTest(unittest.TestCase):
    def test_an_intruder_of_the_same_second_is_not_the_external(self) -> None:
        run_in_pid_namespace(self, __file__, "external", timeout_s=120)

    def test_the_tree_is_exact_after_wraps_and_pids_handed_out_again(self) -> None:
        run_in_pid_namespace(self, __file__, "wrap", timeout_s=120)

    def test_ten_thousand_processes_are_counted_as_a_whole_read_would(self) -> None:
        run_in_pid_namespace(self, __file__, "large", timeout_s=240)


if __name__ == "__main__":
    if not scenario_main({"external": external_scenario, "wrap": wrap_scenario, "large": large_scenario}):
        unittest.main()
