"""The machine around the watched tree, for treemon-top's header: CPU count, load average, the machine's CPU use
and memory used of total. treemon reports processes only, so treemon-top reads these from /proc itself. The
parsers are pure; MachineReader holds the one reading the CPU share needs from the time before."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Callable, NamedTuple


class CpuTicks(NamedTuple):
    busy: int
    total: int


@dataclass(frozen=True)
class Machine:
    cpu_count: int
    load: tuple[float, float, float] | None
    cpu_percent: float | None  # of the whole machine (100 is every CPU busy), since the previous reading
    memory_used_bytes: int | None
    memory_total_bytes: int | None


def parse_cpu_ticks(stat_text: str) -> CpuTicks | None:
    """The machine's CPU time from the first line of /proc/stat, in ticks: busy (everything but idle and waiting
    for storage) and total. guest and guest_nice are left out: they are already counted in user and nice."""
    for line in stat_text.splitlines():
        fields = line.split()
        if fields and fields[0] == "cpu":
            try:
                values = [int(value) for value in fields[1:9]]
            except ValueError:
                return None
            values += [0] * (8 - len(values))
            idle = values[3] + values[4]
            return CpuTicks(busy=sum(values) - idle, total=sum(values))
    return None


def parse_load(loadavg_text: str) -> tuple[float, float, float] | None:
    try:
        one, five, fifteen = (float(value) for value in loadavg_text.split()[:3])
    except ValueError:
        return None
    return one, five, fifteen


def parse_memory(meminfo_text: str) -> tuple[int, int] | None:
    """(used, total) bytes: used is what is not available to start new programs without swapping (MemTotal less
    MemAvailable), so file caches the kernel can drop count as free."""
    values = {}
    for line in meminfo_text.splitlines():
        name, _, rest = line.partition(":")
        parts = rest.split()
        if parts and parts[0].isdigit():
            values[name] = int(parts[0]) * 1024  # the kernel writes kB, meaning KiB
    if "MemTotal" not in values or "MemAvailable" not in values:
        return None
    total = values["MemTotal"]
    return max(0, total - values["MemAvailable"]), total


def cpu_share(earlier: CpuTicks | None, later: CpuTicks | None) -> float | None:
    if earlier is None or later is None or later.total <= earlier.total:
        return None
    busy = max(0, later.busy - earlier.busy)
    return min(100.0, 100.0 * busy / (later.total - earlier.total))


def _read(path: str) -> str:
    try:
        with open(path, encoding="ascii", errors="replace") as file:
            return file.read()
    except OSError:
        return ""


class MachineReader:
    """Reads the machine's figures; the CPU share is over the time since the previous read()."""

    def __init__(self, read_file: Callable[[str], str] = _read) -> None:
        self._read_file = read_file
        self._previous: CpuTicks | None = parse_cpu_ticks(read_file("/proc/stat"))

    def read(self) -> Machine:
        ticks = parse_cpu_ticks(self._read_file("/proc/stat"))
        share = cpu_share(self._previous, ticks)
        if ticks is not None:
            self._previous = ticks
        memory = parse_memory(self._read_file("/proc/meminfo"))
        return Machine(
            cpu_count=os.cpu_count() or 1,
            load=parse_load(self._read_file("/proc/loadavg")),
            cpu_percent=share,
            memory_used_bytes=memory[0] if memory else None,
            memory_total_bytes=memory[1] if memory else None,
        )
