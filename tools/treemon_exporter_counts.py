"""What treemon-exporter counts: per watched tree and per command inside it, totals that only grow, kept from pass
to pass and across restarts of treemon. Pure: it takes the processes of each pass and returns the figures; the
main thread alone calls it.

Why the totals never go backwards. A process is known by its pid and start time, so a pid handed to a new process
starts a new record. Each pass adds to the totals only what a process's own cumulative counters grew by since its
record's last reading (a process seen for the first time adds all it has used since it started, inside the tree);
nothing is ever taken away, so the CPU and storage of a process that ended stay in its tree's and its command's
totals. A restarted treemon reads every start time afresh from its own reading of the boot time, which may put a
start in the next or the previous second, so the first pass after a restart takes a process of the same pid whose
start lies within a second of a record's as that record's process.

Why storage is counted once. When a parent waits for a child that has ended, the kernel adds the child's storage
counters to the parent's own, so the parent's counters then grow by all the child did, which the child's own
readings already added up to its last pass. A child that leaves the tree while its parent stays therefore leaves
what it had counted as a credit on its parent: the parent's next growth pays the credit off before it adds to the
totals, so the child's bytes count once, and what it wrote after its last reading counts too, through the parent.
A zombie stays listed until it is reaped, so the child is gone only once the parent has its counters; the parent's
own read in that pass may come just before the reap, so a credit is kept for that pass and the next, and dropped
after that (a parent that lets its children be reaped without waiting never gets their counters). A record that
leaves with credits of its own hands them on with its counters, as the kernel does. A child and its parent that
leave in the same pass are taken as waited for, as a build's processes are; a child adopted outside the tree when
its parent ended was not, and its credit then holds back up to two passes of its grandparent's own storage bytes
(a later pass cannot tell the two apart: treemon drops an orphan in the pass its parent goes). A root's parent is
outside the tree, so a root hands nothing on. CPU time needs none of this: a process's CPU time
does not include its children's."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Iterable, Mapping, Sequence

from treemon_client import ProcessSample

Key = tuple[int, int]  # pid, startTimeMs: a process, as a pid alone is not

# Two treemon processes may place one start in neighbouring seconds (see the top of this file).
RESTART_START_SLACK_MS = 1000
# A credit is paid off in the pass its child left in and the next one (see the top of this file).
CREDIT_PASSES = 2


@dataclass
class Usage:
    """What a process, a command or a tree has used, as totals that only grow."""

    cpu_ms: int = 0
    read_bytes: int = 0
    written_bytes: int = 0

    def add(self, cpu_ms: int, read_bytes: int, written_bytes: int) -> None:
        self.cpu_ms += cpu_ms
        self.read_bytes += read_bytes
        self.written_bytes += written_bytes


@dataclass
class _Credit:
    read_bytes: int
    written_bytes: int
    last_pass: int  # the last pass whose growth may pay it off


@dataclass
class _Record:
    """One process of a tree: its readings so far and what its parent's counters will bring back."""

    key: Key
    parent_key: Key | None
    name: str
    seen: Usage  # the largest readings of its own counters
    credits: list[_Credit] = field(default_factory=list)

    def pay_off(self, read_bytes: int, written_bytes: int, pass_number: int) -> tuple[int, int]:
        """The growth left once the credits due are paid from it; expired credits are dropped."""
        self.credits = [credit for credit in self.credits if credit.last_pass >= pass_number]
        for credit in self.credits:
            paid = min(read_bytes, credit.read_bytes)
            credit.read_bytes -= paid
            read_bytes -= paid
            paid = min(written_bytes, credit.written_bytes)
            credit.written_bytes -= paid
            written_bytes -= paid
        self.credits = [credit for credit in self.credits if credit.read_bytes or credit.written_bytes]
        return read_bytes, written_bytes


@dataclass(frozen=True)
class CommandFigures:
    name: str
    processes: int
    resident_bytes: int
    usage: Usage


@dataclass(frozen=True)
class ProcessFigures:
    pid: int
    start_time_ms: int
    name: str
    resident_bytes: int
    usage: Usage  # the process's own counters as the kernel keeps them (storage includes waited-for children)


@dataclass(frozen=True)
class TreeFigures:
    """One tree after a pass: its gauges from that pass, its totals so far."""

    root: str
    processes: int
    resident_bytes: int
    usage: Usage
    commands: tuple[CommandFigures, ...]
    members: tuple[ProcessFigures, ...]


def tree_members(processes: Sequence[ProcessSample], root_pid: int, root_start_ms: int) -> list[ProcessSample]:
    """The root (the process with that pid and start) and everything below it, as treemon follows a tree: a child
    whose start is earlier than its parent's names a pid that has since passed to a newer process, and is not
    followed."""
    by_key = {(p["pid"], p["startTimeMs"]): p for p in processes}
    root = by_key.get((root_pid, root_start_ms))
    if root is None:
        return []
    children: dict[int, list[ProcessSample]] = {}
    for process in processes:
        children.setdefault(process["ppid"], []).append(process)
    members = [root]
    seen = {root["pid"]}
    index = 0
    while index < len(members):
        parent = members[index]
        index += 1
        for child in children.get(parent["pid"], ()):
            if child["pid"] not in seen and child["startTimeMs"] >= parent["startTimeMs"]:
                seen.add(child["pid"])
                members.append(child)
    return members


class TreeCounts:
    """The totals of one watched tree and of each command in it."""

    def __init__(self, root: str) -> None:
        self.root = root
        self.usage = Usage()
        self.by_command: dict[str, Usage] = {}
        self._records: dict[Key, _Record] = {}
        self._pass = 0
        self._rematch = False

    def treemon_restarted(self) -> None:
        """The next pass comes from a new treemon, which may read start times a second apart from the last."""
        self._rematch = True

    def add_pass(self, members: Sequence[ProcessSample]) -> TreeFigures:
        """Takes the tree's processes of one pass and returns its figures."""
        self._pass += 1
        current = {(p["pid"], p["startTimeMs"]): p for p in members}
        if self._rematch:
            self._rekey(current)
            self._rematch = False
        self._settle_departed(current)
        for key, process in current.items():
            record = self._records.get(key)
            if record is None:
                record = _Record(key, None, process["name"], Usage())
                self._records[key] = record
            cpu_ms = max(0, process["cpuTimeMs"] - record.seen.cpu_ms)
            read_bytes = max(0, process["ioReadBytes"] - record.seen.read_bytes)
            written_bytes = max(0, process["ioWriteBytes"] - record.seen.written_bytes)
            record.seen.cpu_ms = max(record.seen.cpu_ms, process["cpuTimeMs"])
            record.seen.read_bytes = max(record.seen.read_bytes, process["ioReadBytes"])
            record.seen.written_bytes = max(record.seen.written_bytes, process["ioWriteBytes"])
            read_bytes, written_bytes = record.pay_off(read_bytes, written_bytes, self._pass)
            record.name = process["name"]
            self.usage.add(cpu_ms, read_bytes, written_bytes)
            self.by_command.setdefault(process["name"], Usage()).add(cpu_ms, read_bytes, written_bytes)
        self._link_parents(current)
        return self._figures(members)

    def _rekey(self, current: Mapping[Key, ProcessSample]) -> None:
        by_pid = {record.key[0]: record for record in self._records.values()}
        renamed: dict[Key, Key] = {}
        for key in current:
            record = by_pid.get(key[0])
            if key in self._records or record is None or record.key in current:
                continue
            if abs(record.key[1] - key[1]) <= RESTART_START_SLACK_MS:
                del self._records[record.key]
                renamed[record.key] = key
                record.key = key
                self._records[key] = record
        for record in self._records.values():
            if record.parent_key is not None:
                record.parent_key = renamed.get(record.parent_key, record.parent_key)

    def _settle_departed(self, current: Mapping[Key, ProcessSample]) -> None:
        """Hands what each departed process counted to its parent as a credit, children before their parents, so
        that a parent that departs in the same pass hands its child's credit on too."""
        departed_by_key = {key: record for key, record in self._records.items() if key not in current}
        for key in departed_by_key:
            del self._records[key]

        def depth(record: _Record) -> int:  # departed ancestors above it: a parent link never loops back
            count, seen = 0, {record.key}
            while record.parent_key in departed_by_key and record.parent_key not in seen:
                record = departed_by_key[record.parent_key]
                seen.add(record.key)
                count += 1
            return count

        departed = sorted(departed_by_key.values(), key=depth, reverse=True)
        for record in departed:
            parent = None if record.parent_key is None else (
                self._records.get(record.parent_key) or departed_by_key.get(record.parent_key))
            if parent is None:
                continue
            read_bytes = record.seen.read_bytes + sum(credit.read_bytes for credit in record.credits)
            written_bytes = record.seen.written_bytes + sum(credit.written_bytes for credit in record.credits)
            if read_bytes or written_bytes:
                parent.credits.append(_Credit(read_bytes, written_bytes, self._pass + CREDIT_PASSES - 1))

    def _link_parents(self, current: Mapping[Key, ProcessSample]) -> None:
        key_by_pid = {key[0]: key for key in current}
        for key, process in current.items():
            self._records[key].parent_key = key_by_pid.get(process["ppid"])

    def _figures(self, members: Sequence[ProcessSample]) -> TreeFigures:
        counts: dict[str, list[int]] = {}
        for process in members:
            entry = counts.setdefault(process["name"], [0, 0])
            entry[0] += 1
            entry[1] += process["residentBytes"]
        commands = tuple(
            CommandFigures(name, counts.get(name, [0, 0])[0], counts.get(name, [0, 0])[1], _copy(usage))
            for name, usage in sorted(self.by_command.items()))
        processes = tuple(
            ProcessFigures(p["pid"], p["startTimeMs"], p["name"], p["residentBytes"],
                           Usage(p["cpuTimeMs"], p["ioReadBytes"], p["ioWriteBytes"]))
            for p in members)
        return TreeFigures(self.root, len(members), sum(p["residentBytes"] for p in members), _copy(self.usage),
                           commands, processes)


def _copy(usage: Usage) -> Usage:
    return Usage(usage.cpu_ms, usage.read_bytes, usage.written_bytes)


def largest_processes(trees: Iterable[TreeFigures], cap: int) -> tuple[list[tuple[str, ProcessFigures]], int]:
    """The processes given a series of their own: at most cap, those with the most CPU time (the order changes
    slowly, so the series come and go seldom); and how many were left out."""
    everyone = [(tree.root, process) for tree in trees for process in tree.members]
    everyone.sort(key=lambda item: (-item[1].usage.cpu_ms, item[1].pid, item[0]))
    return everyone[:cap], max(0, len(everyone) - cap)
