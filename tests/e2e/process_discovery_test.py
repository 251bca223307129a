#!/usr/bin/env python3
"""New processes come into treemon's view within a bounded time, whatever the pid cursor says and however /proc is
mounted.

treemon lists /proc only from the pid namespace's cursor (/proc/sys/kernel/ns_last_pid) on, where it trusts the
cursor, so a cursor that never moves, reads 0, is empty, cannot be read, or moved once and then lies must not keep a
new process out of view for long. Each case runs as pid 1 of a private pid namespace (root only; skipped where that
is not permitted), with a file of the case's choice bound over the cursor before treemon (named by TREEMON_BINARY)
starts, and goes two courses, each with a treemon of its own streaming every 250 ms. In the first, treemon watches a root started before it, and the
root starts a child once the cursor has stood still for a few passes, then another. In the second, the host lists the
process table a few times, starts its app and configures treemon on it at once. A child in the streamed snapshots, a
child in the process table and the app in the snapshots must each show within DISCOVERY_BOUND_S: where treemon does
not trust the cursor it lists /proc whole at every pass, and a pass follows within 250 ms.

The second scenario remounts the namespace's /proc with hidepid while treemon runs as an unprivileged user, and lets a
process come into treemon's view without a new task: it must show within two passes.
"""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Tuple

from e2e_support import SKIP_STATUS, Message, Treemon, pids_of, run_in_pid_namespace, scenario_main

DISCOVERY_BOUND_S = 5.0
STREAM_INTERVAL_MS = 250
NOBODY = 65534
# Passes over a cursor that stands still, enough for treemon to be listing only past it where it trusts it.
SETTLING_LISTINGS = 4

MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
MS_REMOUNT = 32
MS_BIND = 4096


def mount(source: str, target: str, kind: Optional[str], flags: int, options: Optional[str] = None) -> None:
    """mount(2) itself: a mount program would be a new task, and the hidepid scenario must make none."""
    libc = ctypes.CDLL(None, use_errno=True)
    encoded = [None if text is None else text.encode() for text in (source, target, kind, options)]
    if libc.mount(encoded[0], encoded[1], encoded[2], ctypes.c_ulong(flags), encoded[3]) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"mount {source} on {target}: {os.strerror(error)}")


def unmount(target: str) -> None:
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.umount2(target.encode(), 0) != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"umount {target}: {os.strerror(error)}")


# Moves the 10-digit figure of a stand-in cursor every 20 us or so until it is killed. treemon's first listing reads
# the cursor, makes a thread and reads it again, all within a fraction of a millisecond, and on a loaded machine a
# writer of ordinary priority may not run at all meanwhile; one of real-time priority wakes on time, and sleeps
# between its writes so that it takes little of a CPU.
COUNT_WRITER = """
import os, sys, time
path, offset, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
except PermissionError:
    pass
descriptor = os.open(path, os.O_WRONLY)
while True:
    count += 1
    os.pwrite(descriptor, b"%010d" % count, offset)
    time.sleep(0.00002)
"""
FIRST_WRITTEN_COUNT = 1_000_000_000
CURSOR = "/proc/sys/kernel/ns_last_pid"


class StandIn:
    """What is bound over the cursor for one case. A counted stand-in has a figure of its own that a writer moves
    while the case wants it to."""

    def __init__(self, source: Optional[str], count_offset: Optional[int] = None) -> None:
        self.source = source
        self.count_offset = count_offset
        self.writer: Optional["subprocess.Popen[bytes]"] = None

    def start_moving(self) -> None:
        """Returns once the figure has moved, so that it moves across the first listing of a treemon started next."""
        if self.source is None or self.count_offset is None:
            return
        before = read_count(self.source)
        assert before is not None
        self.writer = subprocess.Popen(
            [sys.executable, "-c", COUNT_WRITER, self.source, str(self.count_offset), str(before)]
        )
        deadline = time.monotonic() + 30
        while read_count(self.source) == before:
            if time.monotonic() > deadline:
                raise AssertionError("the count writer wrote nothing")
            time.sleep(0.01)

    def stop_moving(self) -> None:
        if self.writer is not None:
            self.writer.kill()
            self.writer.wait()
            self.writer = None


def real_cursor_text() -> str:
    with open(CURSOR) as file:
        return file.read()


def write_file(directory: str, name: str, text: str) -> str:
    path = os.path.join(directory, name)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, 0o644)  # an unprivileged treemon reads it too
    return path


def counted_copy(directory: str) -> StandIn:
    """A cursor whose figure moves only while start_moving has it move: across treemon's first listing, as a live
    cursor would, and then it stands still however many tasks are made."""
    return StandIn(write_file(directory, "counted", f"{FIRST_WRITTEN_COUNT:010d}\n"), 0)


def read_count(path: str) -> Optional[int]:
    with open(path) as file:
        found = re.match(r"(\d+)$", file.read())
    return int(found.group(1)) if found else None


@dataclass
class StatCase:
    name: str
    make: Callable[[str], StandIn]  # given a scratch directory


STAT_CASES = [
    StatCase("the kernel's own, live cursor", lambda directory: StandIn(None)),
    StatCase("a frozen copy", lambda directory: StandIn(write_file(directory, "frozen", real_cursor_text()))),
    StatCase("a cursor of 0", lambda directory: StandIn(write_file(directory, "zero", "0\n"))),
    StatCase("an empty file", lambda directory: StandIn(write_file(directory, "empty", ""))),
    # Root passes over mode bits, so a file of mode 000 would still be read. A sysctl file checks its own mode and no
    # capability: drop_caches (mode 0200) refuses every reader, root included, with EACCES at the open.
    StatCase("a file that cannot be opened", lambda directory: StandIn("/proc/sys/vm/drop_caches")),
    # A process's memory opens for root, and a read at offset 0, which no process maps, fails with EIO. Pid 1 is this
    # scenario's own process, alive for as long as the bind.
    StatCase("a file whose reads fail", lambda directory: StandIn("/proc/1/mem")),
    StatCase("a cursor that moved across treemon's first listing, then froze", counted_copy),
]


class Family:
    """The host's app: a root process that starts a sleeping child each time it is asked."""

    def __init__(self) -> None:
        self.started_at_ms = time.time() * 1000
        self.root = subprocess.Popen(
            ["/bin/sh", "-c", "while read line; do sleep 1000 & echo $!; done"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
        )
        self.children: List[int] = []

    def spawn(self) -> int:
        assert self.root.stdin is not None and self.root.stdout is not None
        self.root.stdin.write(b"\n")
        self.root.stdin.flush()
        child = int(self.root.stdout.readline())
        self.children.append(child)
        return child

    def end(self) -> None:
        for child in self.children:
            os.kill(child, 9)
        assert self.root.stdin is not None and self.root.stdout is not None
        self.root.stdin.close()
        self.root.wait()
        self.root.stdout.close()
        # Children the shell did not reap were handed to this process, pid 1 of the namespace.
        for child in self.children:
            try:
                os.waitpid(child, 0)
            except ChildProcessError:
                pass


def streamed_delay_ms(treemon: Treemon, pid: int, since_ms: float) -> Optional[float]:
    """Milliseconds from since_ms to the end of the first streamed pass that reports pid; None when no pass ending
    within DISCOVERY_BOUND_S did."""
    while True:
        message = treemon.read()
        if message["type"] != "snapshot":
            continue
        delay_ms = float(message["sampledAtUnixMs"]) - since_ms
        if pid in pids_of(message):
            return delay_ms
        if delay_ms > DISCOVERY_BOUND_S * 1000:
            return None


def table_delay_s(treemon: Treemon, pid: int, since: float) -> Optional[float]:
    """Seconds from since (monotonic) to the first process table that lists pid, asked for every 200 ms; None when
    none answered within DISCOVERY_BOUND_S did."""
    while True:
        table = treemon.process_table()
        delay_s = time.monotonic() - since
        if pid in table:
            return delay_s
        if delay_s > DISCOVERY_BOUND_S:
            return None
        time.sleep(0.2)


def started_treemon(binary: str, stand_in: StandIn, **popen_options: Any) -> Tuple[Treemon, List[int]]:
    """A treemon that has made its first listing, where it puts the cursor to the test, while the cursor moved; and
    the process table of that listing."""
    stand_in.start_moving()
    try:
        treemon = Treemon(binary, **popen_options)
        return treemon, treemon.process_table()
    finally:
        stand_in.stop_moving()


def children_course(binary: str, stand_in: StandIn) -> str:
    """Children started under a watched root, once the cursor has stood still across a few passes. Raises
    AssertionError naming what did not show in time."""
    family = Family()
    treemon: Optional[Treemon] = None
    try:
        treemon, _ = started_treemon(binary, stand_in)
        treemon.send(type="configure", rootPid=family.root.pid, sampleIntervalMs=STREAM_INTERVAL_MS)
        treemon.send(type="setStreaming", enabled=True)
        if streamed_delay_ms(treemon, family.root.pid, family.started_at_ms) is None:
            raise AssertionError(f"the root started before treemon was in no snapshot within {DISCOVERY_BOUND_S} s")
        for _ in range(SETTLING_LISTINGS):
            treemon.read()

        since_ms = time.time() * 1000
        child = family.spawn()
        child_ms = streamed_delay_ms(treemon, child, since_ms)
        if child_ms is None:
            raise AssertionError(f"child {child} was in no snapshot within {DISCOVERY_BOUND_S} s")

        since = time.monotonic()
        child = family.spawn()
        table_s = table_delay_s(treemon, child, since)
        if table_s is None:
            raise AssertionError(f"child {child} was in no process table within {DISCOVERY_BOUND_S} s")
        return f"child in a snapshot {child_ms:.0f} ms, child in the table {table_s * 1000:.0f} ms"
    finally:
        if treemon is not None:
            treemon.close()
        family.end()


def hosts_course(binary: str, stand_in: StandIn) -> str:
    """A host lists the process table a few times, starts its app and configures treemon on it at once. Raises
    AssertionError when the app did not show in time."""
    treemon, _ = started_treemon(binary, stand_in)
    family: Optional[Family] = None
    try:
        for _ in range(SETTLING_LISTINGS):
            time.sleep(0.25)
            treemon.process_table()
        family = Family()
        treemon.send(type="configure", rootPid=family.root.pid, sampleIntervalMs=STREAM_INTERVAL_MS)
        treemon.send(type="setStreaming", enabled=True)
        app_ms = streamed_delay_ms(treemon, family.root.pid, family.started_at_ms)
        if app_ms is None:
            listed = "lists" if family.root.pid in treemon.process_table() else "does not list"
            raise AssertionError(
                f"the app configured at its start was in no snapshot within {DISCOVERY_BOUND_S} s; the process table "
                f"{listed} it"
            )
        return f"app configured at its start in a snapshot {app_ms:.0f} ms"
    finally:
        treemon.close()
        if family is not None:
            family.end()


def discovery_scenario(binary: str) -> int:
    """Runs as pid 1 of the namespace; 0 passed, 1 failed (the failures on standard error), SKIP_STATUS skipped."""
    failures = []
    scratch = tempfile.mkdtemp()
    try:
        for case in STAT_CASES:
            stand_in = case.make(scratch)
            if stand_in.source is not None:
                try:
                    mount(stand_in.source, CURSOR, None, MS_BIND)
                except OSError as error:
                    print(f"cannot bind over the pid cursor: {error}", file=sys.stderr)
                    return SKIP_STATUS
            try:
                for course in (children_course, hosts_course):
                    try:
                        print(f"{case.name}: {course(binary, stand_in)}")
                    except AssertionError as missed:
                        failures.append(f"{case.name}: {missed}")
            finally:
                if stand_in.source is not None:
                    unmount(CURSOR)
    finally:
        shutil.rmtree(scratch)
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


# A root process that becomes NOBODY and a child that stays root, hidden from NOBODY under hidepid, until a byte on
# its standard input makes it NOBODY too: a process that comes into view without a new task. The root writes the
# child's pid, the child "visible" once it is.
HIDDEN_CHILD_FAMILY = """
import ctypes, os, signal, sys
def become(uid):
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
    # A change of credentials leaves a process undumpable, and hidepid shows an undumpable process to no one but root.
    ctypes.CDLL(None, use_errno=True).prctl(4, 1, 0, 0, 0)  # PR_SET_DUMPABLE
uid = int(sys.argv[1])
child = os.fork()
if child == 0:
    os.read(0, 1)
    become(uid)
    os.write(1, b"visible\\n")
    while True:
        signal.pause()
become(uid)
os.write(1, b"%d\\n" % child)
os.waitpid(child, 0)
"""


def hidepid_scenario(binary: str) -> int:
    """Runs as pid 1 of the namespace; 0 passed, 1 failed (the failure on standard error), SKIP_STATUS skipped."""
    scratch = tempfile.mkdtemp()
    os.chmod(scratch, 0o755)
    # Under hidepid root sees every process, so treemon runs as NOBODY, from a copy NOBODY can surely execute.
    copy = shutil.copy(binary, os.path.join(scratch, "treemon"))
    os.chmod(copy, 0o755)
    # The kernel's own cursor: treemon trusts it and lists only past it when /proc is remounted.
    stand_in = StandIn(None)

    family = subprocess.Popen(
        [sys.executable, "-c", HIDDEN_CHILD_FAMILY, str(NOBODY)], stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )
    treemon: Optional[Treemon] = None
    hidden = 0
    try:
        assert family.stdin is not None and family.stdout is not None
        hidden = int(family.stdout.readline())
        treemon, table = started_treemon(copy, stand_in, user=NOBODY, group=NOBODY, extra_groups=[])
        if hidden not in table:
            raise AssertionError(f"the child {hidden} is not in the process table of a plain /proc")
        treemon.send(type="configure", rootPid=family.pid, sampleIntervalMs=STREAM_INTERVAL_MS)
        treemon.send(type="setStreaming", enabled=True)
        for _ in range(SETTLING_LISTINGS):
            treemon.read()

        mount("proc", "/proc", "proc", MS_REMOUNT | MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2")
        since = time.monotonic()
        while hidden in treemon.process_table():
            if time.monotonic() - since > DISCOVERY_BOUND_S:
                raise AssertionError(f"the child {hidden}, hidden by hidepid, was listed {DISCOVERY_BOUND_S} s on")
            time.sleep(0.1)

        # The listing that left the child out was whole. A treemon that went back to listing past the cursor under hidepid
        # would not list /proc whole again for up to half a minute, many passes on.
        family.stdin.write(b"\n")
        family.stdin.flush()
        if family.stdout.readline() != b"visible\n":
            raise AssertionError("the hidden child did not change its user")
        return check_seen_within_two_passes(treemon, hidden)
    except AssertionError as failure:
        print(failure, file=sys.stderr)
        return 1
    finally:
        if hidden:
            os.kill(hidden, 9)
        else:
            family.kill()
        family.wait()
        if treemon is not None:
            treemon.close()
        shutil.rmtree(scratch)


def check_seen_within_two_passes(treemon: Treemon, pid: int) -> int:
    """pid turned visible just now: the first pass begun after it, or the one after that, must report it, and the
    first or second process table must list it."""
    snapshots: List[Message] = []
    answer = treemon.request("sampleNow", snapshots.append)
    first = answer["sequence"]
    snapshots.append(answer)
    while not any(snapshot["sequence"] == first + 1 for snapshot in snapshots):
        snapshots.append(treemon.read())
    seen_in = [snapshot["sequence"] - first + 1 for snapshot in snapshots if pid in pids_of(snapshot)]
    failures = []
    if not any(0 < passes <= 2 for passes in seen_in):
        failures.append(f"{pid} was in neither of the two passes after it came into view")
    tables = [treemon.process_table(), treemon.process_table()]
    if not any(pid in table for table in tables):
        failures.append(f"{pid} was in neither of the two process tables after it came into view")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


class ProcessDiscoveryTest(unittest.TestCase):
    def test_new_processes_show_within_the_bound_whatever_the_cursor_says(self) -> None:
        report = run_in_pid_namespace(self, __file__, "discovery", timeout_s=240)
        print(report, end="")

    def test_a_process_that_comes_into_view_after_a_hidepid_remount_shows_within_two_passes(self) -> None:
        run_in_pid_namespace(self, __file__, "hidepid", timeout_s=120)


if __name__ == "__main__":
    if not scenario_main({"discovery": discovery_scenario, "hidepid": hidepid_scenario}):
        unittest.main()
