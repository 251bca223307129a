"""The CPU time of the tree's processes that ended between two samples, which no sample shows, put back on the
process that waited for them. treemon reports each process's own CPU time; the kernel also keeps, per process,
the CPU time of the children it has waited for (cutime + cstime, fields 16 and 17 of /proc/PID/stat), and treemon
does not report those. So the tools read them themselves, for the few processes that need it: the command and
every process seen with a child (make, the shells, the compiler drivers), not every process.

Why the figures add up to the kernel's account. When a parent P waits for a child c, the kernel adds to P's
children figure c's own CPU time and c's children figure, so the growth of P's children figure over the run is
the whole CPU time of every process P waited for, with their descendants. Of that, the samples already counted,
for each such child c seen in a sample, c's own CPU time at its last sample and the growth of c's own children
figure as last read (put on c). What is left is P's figure "in children that ended between samples":
    reaped(P) = growth(P) - sum over c seen and waited for by P of (own(c) + growth(c))
and summed over the tree these telescope to the command's own CPU time plus its children figure, which is what
the kernel reports when the command is reaped. A child that left between two readings of its parent is charged to
the parent at the next reading, which already includes it: a parent is read after the snapshot that first misses
the child, and a child leaves a snapshot only once it has been waited for (treemon lists zombies). When parent and
child leave in the same snapshot, the parent's last reading came before the child was waited for, so the child is
charged one level further up, where the grandparent's growth holds the parent's whole figure.

Where it does not hold: a process reaped outside the tree (an orphan adopted by init) takes its children figure
with it, a parent whose /proc cannot be read keeps its last reading, and each figure is in clock ticks (10 ms), so
a process's own time, cut to a tick, loses up to one tick. ReapedAccount is pure; read_children_cpu_ms reads
/proc."""

from __future__ import annotations

import os
from typing import Any, Callable, Iterable, Mapping, Optional

from treemon_tool_support import is_started_in_second

Key = tuple[int, int]  # (pid, startTimeMs)
Snapshot = Mapping[str, Any]


def parse_children_ticks(stat_text: bytes) -> tuple[int, int] | None:
    """(cutime + cstime, start time) in clock ticks from the text of /proc/PID/stat; None when it is not one."""
    # comm may itself hold spaces and ')', so the fields start after the last ')'.
    fields = stat_text[stat_text.rfind(b")") + 2:].split()
    try:
        return int(fields[13]) + int(fields[14]), int(fields[19])
    except (IndexError, ValueError):
        return None


def read_children_cpu_ms(pid: int, start_time_ms: int) -> int | None:
    """The CPU time of the children the process has waited for, in milliseconds; None when pid is free or now
    another process than the one treemon reported with start_time_ms."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            parsed = parse_children_ticks(stat.read())
    except OSError:
        return None
    if parsed is None or not is_started_in_second(parsed[1], start_time_ms):
        return None
    return parsed[0] * 1000 // os.sysconf("SC_CLK_TCK")


ChildrenReader = Callable[[int, int], Optional[int]]


class ReapedAccount:
    """Takes the snapshots of one tree in order, with a reading of the children figure of the processes
    to_read() named, and keeps per process the CPU time in children that ended between samples (see the top of
    this file). Processes that started in or after the second of since_unix_ms count their figures from 0 (they
    were born with none); others from their first reading."""

    def __init__(self, root_pid: int, since_unix_ms: int) -> None:
        self.root_pid = root_pid
        self._since_second_ms = since_unix_ms // 1000 * 1000
        self._parents: set[Key] = set()  # processes seen with a child, read at every snapshot
        self._own: dict[Key, int] = {}  # own CPU time at the last sample
        self._parent_of: dict[Key, Key | None] = {}
        self._base: dict[Key, int] = {}
        self._latest: dict[Key, int] = {}
        self._charged: dict[Key, int] = {}  # what the samples already counted of the children waited for
        self._present: set[Key] = set()
        self.total_ms = 0  # the sum of reaped() over every process

    def to_read(self, snapshot: Snapshot) -> list[Key]:
        """The processes of the snapshot whose children figure is wanted with it: the command's and those of
        every process that has had a child in the tree."""
        processes = snapshot["processes"]
        ppids = {process["ppid"] for process in processes}
        keys = []
        for process in processes:
            key = (process["pid"], process["startTimeMs"])
            if process["pid"] == self.root_pid or process["pid"] in ppids or key in self._parents:
                keys.append(key)
        return keys

    def add(self, snapshot: Snapshot, readings: Mapping[Key, int | None]) -> int:
        """Takes the next snapshot and the readings made after it; returns the growth of total_ms."""
        processes = snapshot["processes"]
        keys_by_pid = {process["pid"]: (process["pid"], process["startTimeMs"]) for process in processes}
        present = set(keys_by_pid.values())
        for process in processes:
            key = keys_by_pid[process["pid"]]
            self._own[key] = max(self._own.get(key, 0), process["cpuTimeMs"])
            parent = keys_by_pid.get(process["ppid"])
            self._parent_of[key] = parent if parent != key else None
            if parent is not None and parent != key:
                self._parents.add(parent)
        for key, value in readings.items():
            if value is None or key not in present:
                continue
            if key not in self._base:
                self._base[key] = 0 if key[1] >= self._since_second_ms else value
            self._latest[key] = max(self._latest.get(key, 0), value)
        for gone in self._present - present:
            charged = self._parent_of.get(gone)
            seen: set[Key] = set()
            while charged is not None and charged not in present and charged not in seen:
                seen.add(charged)
                charged = self._parent_of.get(charged)
            if charged is not None and charged in present:
                self._charged[charged] = self._charged.get(charged, 0) + self._own.get(gone, 0) + self.growth(gone)
        self._present = present
        before = self.total_ms
        self.total_ms = sum(self.reaped(key) for key in self._latest)
        return self.total_ms - before

    def read_keys(self) -> list[Key]:
        """The processes whose children figure has been read: the only ones reaped() can give more than 0."""
        return list(self._latest)

    def growth(self, key: Key) -> int:
        return max(0, self._latest.get(key, 0) - self._base.get(key, 0))

    def reaped(self, key: Key) -> int:
        """CPU time of the process's children that ended between samples and were waited for by it."""
        return max(0, self.growth(key) - self._charged.get(key, 0))


def read_all(keys: Iterable[Key], reader: ChildrenReader = read_children_cpu_ms) -> dict[Key, int | None]:
    return {key: reader(key[0], key[1]) for key in keys}
