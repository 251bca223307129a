"""What treemon-run makes of the snapshots of one command's tree: per-process figures (the last sample of each
process counts), the tree's totals over time, the printed summary, its JSON form and the CSV rows (the chart is
treemon_chart's). Pure: snapshots in, text out; treemon-run does the running, the sampling and the writing of
files."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Mapping, Sequence

import treemon_client
from treemon_format import cpu_seconds, cut, duration, human_bytes, printable

Snapshot = Mapping[str, Any]
Key = tuple[int, int]  # (pid, startTimeMs): one process, whatever later reuses its pid

CSV_COLUMNS = (
    "sampled_at_unix_ms",
    "elapsed_ms",
    "sequence",
    "pid",
    "ppid",
    "start_time_unix_ms",
    "name",
    "status",
    "cpu_percent",
    "cpu_time_ms",
    "resident_bytes",
    "virtual_bytes",
    "io_read_bytes",
    "io_write_bytes",
    "io_read_bytes_per_second",
    "io_write_bytes_per_second",
    "command",
)

SHORTEST_INTERVAL_MS = 250  # treemon's shortest sampling interval

_FOOTNOTE = (
    "The CPU time of the whole tree is the kernel's own account of the command and of every process the tree\n"
    "waited for, read when the command ended; processes still running then, or orphaned, add what their samples\n"
    "saw. The per-process figures, the peak tree memory and the chart come from the samples: a process counts with\n"
    "its last sample, so what it used after it is lost, and one that starts and ends between two samples is not\n"
    "seen at all."
)
_FOOTNOTE_WITHOUT_KERNEL = (
    "CPU time and storage bytes count each process up to its last sample: what a process uses after it, and the\n"
    "whole of a process that starts and ends between two samples, is not counted."
)


@dataclass(frozen=True)
class KernelUsage:
    """What the kernel accounted for the command when it was reaped: the command and every descendant that was
    waited for, all the way down."""

    cpu_time_ms: int
    max_resident_bytes: int  # the largest peak of any one of those processes
    user_ms: int = 0
    system_ms: int = 0


@dataclass
class ProcessRecord:
    pid: int
    start_time_ms: int
    ppid: int
    name: str
    command: str
    cpu_time_ms: int = 0
    io_read_bytes: int = 0
    io_write_bytes: int = 0
    peak_resident_bytes: int = 0
    last_sequence: int = 0  # the last snapshot that saw the process
    parent_key: Key | None = None  # its parent in that snapshot, when the parent is in the tree
    # (elapsed ms, CPU % since the sample before, resident bytes) at each sample that saw the process.
    series: list[tuple[int, float, int]] = field(default_factory=list)

    @property
    def key(self) -> Key:
        return (self.pid, self.start_time_ms)


@dataclass(frozen=True)
class TreePoint:
    elapsed_ms: int
    cpu_percent: float  # the tree's CPU share since the sample before, every process counted from its start
    resident_bytes: int
    process_count: int
    cpu_used_ms: int = 0  # the CPU time behind cpu_percent


@dataclass(frozen=True)
class Summary:
    command: str
    status_text: str
    wall_ms: int
    cpu_time_ms: int
    sampled_cpu_time_ms: int
    peak_resident_bytes: int
    largest_process_peak_bytes: int | None  # from the kernel, when it accounted the run
    io_read_bytes: int
    io_write_bytes: int
    process_count: int
    sample_count: int
    interval_ms: int
    top_by_cpu: list[ProcessRecord]
    top_by_memory: list[ProcessRecord]
    charted_cpu_time_ms: int = 0  # what the tree's CPU line adds up to
    kernel: KernelUsage | None = None
    status: int = 0  # as a shell reports it: 128 + N for signal N
    signal_name: str | None = None
    argv: tuple[str, ...] = ()


class RunRecorder:
    """Takes snapshots in the order treemon took them and keeps, per process, its latest counters and its peak
    memory, and per snapshot, the tree's totals. Rates are measured against the snapshot before, and the first
    against an empty one at launched_unix_ms, from before the command existed, so that every process counts its
    CPU time from its start (treemon_client.cpu_rates)."""

    def __init__(self, start_unix_ms: int, root_pid: int = 0, launched_unix_ms: int | None = None) -> None:
        self.start_unix_ms = start_unix_ms
        self.root_pid = root_pid  # the command's own process
        self.processes: dict[Key, ProcessRecord] = {}
        self.points: list[TreePoint] = []
        self.last_sequence = 0
        self.previous: Snapshot = {"sequence": 0, "processes": [],
                                   "sampledAtUnixMs": start_unix_ms if launched_unix_ms is None else launched_unix_ms}

    def add(self, snapshot: Snapshot) -> list[list[Any]] | None:
        """Records the snapshot and returns its CSV rows, or None for a snapshot older than one already taken."""
        if snapshot["sequence"] <= self.last_sequence:
            return None
        self.last_sequence = snapshot["sequence"]
        cpu = treemon_client.cpu_rates(self.previous, snapshot)  # type: ignore[arg-type]
        io = treemon_client.io_rates(self.previous, snapshot)  # type: ignore[arg-type]
        self.previous = snapshot
        elapsed_ms = max(0, snapshot["sampledAtUnixMs"] - self.start_unix_ms)
        rows = []
        tree_cpu = 0.0
        tree_used_ms = 0
        tree_resident = 0
        keys_by_pid = {process["pid"]: (process["pid"], process["startTimeMs"]) for process in snapshot["processes"]}
        for process in snapshot["processes"]:
            key = (process["pid"], process["startTimeMs"])
            record = self.processes.get(key)
            if record is None:
                record = self.processes[key] = ProcessRecord(
                    process["pid"], process["startTimeMs"], process["ppid"], process["name"],
                    process["command"] or process["name"],
                )
            # Counters only grow; an exec changes the command line, so the latest one names the process, unless
            # it is only the name, as for a zombie whose arguments are gone.
            record.ppid = process["ppid"]
            record.last_sequence = snapshot["sequence"]
            record.parent_key = keys_by_pid.get(process["ppid"])
            record.name = process["name"]
            if process["command"] and process["command"] != process["name"]:
                record.command = process["command"]
            record.cpu_time_ms = max(record.cpu_time_ms, process["cpuTimeMs"])
            record.io_read_bytes = max(record.io_read_bytes, process["ioReadBytes"])
            record.io_write_bytes = max(record.io_write_bytes, process["ioWriteBytes"])
            record.peak_resident_bytes = max(record.peak_resident_bytes, process["residentBytes"])
            rate = cpu.get(key)
            percent = rate.percent if rate is not None else 0.0
            record.series.append((elapsed_ms, percent, process["residentBytes"]))
            tree_cpu += percent
            tree_used_ms += rate.used_ms if rate is not None else 0
            tree_resident += process["residentBytes"]
            io_rate = io.get(key)
            rows.append(
                [
                    snapshot["sampledAtUnixMs"],
                    elapsed_ms,
                    snapshot["sequence"],
                    process["pid"],
                    process["ppid"],
                    process["startTimeMs"],
                    process["name"],
                    process["status"],
                    f"{percent:.2f}",
                    process["cpuTimeMs"],
                    process["residentBytes"],
                    process["virtualBytes"],
                    process["ioReadBytes"],
                    process["ioWriteBytes"],
                    "" if io_rate is None else f"{io_rate[0]:.0f}",
                    "" if io_rate is None else f"{io_rate[1]:.0f}",
                    process["command"],
                ]
            )
        self.points.append(TreePoint(elapsed_ms, tree_cpu, tree_resident, len(snapshot["processes"]), tree_used_ms))
        return rows

    def storage_counted(self) -> list[ProcessRecord]:
        """The processes whose storage counters add up to the tree's. When a parent waits for a child that has
        ended, the kernel adds the child's counters to the parent's own, so a child that ended before its parent's
        last sample is already inside the parent's figures, with what it did after its own last sample too, and
        must not be counted again. Parent and child last seen in the same sample are taken to have ended child
        first, as parents that wait for their children do."""
        return [record for record in self.processes.values() if not self._inside_parent(record)]

    def _inside_parent(self, record: ProcessRecord) -> bool:
        seen: set[Key] = set()
        while record.parent_key is not None and record.key not in seen:
            seen.add(record.key)
            if record.last_sequence == self.last_sequence:
                return False  # still there at the end: its counters are its own
            parent = self.processes[record.parent_key]
            if parent.last_sequence > record.last_sequence:
                return True
            if parent.last_sequence < record.last_sequence:
                return False  # orphaned: the parent ended first, so nobody in the tree waited for it
            record = parent  # ended together: inside the parent, if the parent's counters went on upwards
        return False

    def _accounted_by_root(self, record: ProcessRecord) -> bool:
        """Whether the kernel's account of the command includes the process: it is the command, or it was waited
        for by a process that is itself included."""
        seen: set[Key] = set()
        while record.key not in seen:
            seen.add(record.key)
            if record.pid == self.root_pid:
                return True
            if record.parent_key is None or not self._inside_parent(record):
                return False
            record = self.processes[record.parent_key]
        return False

    def summary(self, command: str, status_text: str, wall_ms: int, interval_ms: int, top: int = 5,
                kernel: KernelUsage | None = None, *, status: int = 0, signal_name: str | None = None,
                argv: Sequence[str] = ()) -> Summary:
        records = list(self.processes.values())
        storage_counted = self.storage_counted()
        sampled_cpu_ms = sum(r.cpu_time_ms for r in records)
        cpu_ms = sampled_cpu_ms
        if kernel is not None:
            cpu_ms = kernel.cpu_time_ms + sum(r.cpu_time_ms for r in records if not self._accounted_by_root(r))
        return Summary(
            command=command,
            status_text=status_text,
            wall_ms=wall_ms,
            cpu_time_ms=cpu_ms,
            sampled_cpu_time_ms=sampled_cpu_ms,
            peak_resident_bytes=max((p.resident_bytes for p in self.points), default=0),
            largest_process_peak_bytes=None if kernel is None else kernel.max_resident_bytes,
            io_read_bytes=sum(r.io_read_bytes for r in storage_counted),
            io_write_bytes=sum(r.io_write_bytes for r in storage_counted),
            process_count=len(records),
            sample_count=len(self.points),
            interval_ms=interval_ms,
            top_by_cpu=sorted(records, key=lambda r: (-r.cpu_time_ms, r.key))[:top],
            top_by_memory=sorted(records, key=lambda r: (-r.peak_resident_bytes, r.key))[:top],
            charted_cpu_time_ms=sum(p.cpu_used_ms for p in self.points),
            kernel=kernel,
            status=status,
            signal_name=signal_name,
            argv=tuple(argv),
        )


def summary_text(summary: Summary, width: int = 100) -> str:
    """The report printed when the command has ended."""
    wall_seconds = summary.wall_ms / 1000
    average = f" ({summary.cpu_time_ms / summary.wall_ms * 100:.0f} % of one CPU on average)" if summary.wall_ms else ""
    lines = [
        f"treemon-run: {printable(summary.command)} {summary.status_text}",
        f"  wall time               {wall_seconds:.3f} s{f' ({duration(wall_seconds)})' if wall_seconds >= 60 else ''}",
        f"  CPU time, whole tree    {summary.cpu_time_ms / 1000:.3f} s{average}",
    ]
    if summary.kernel is not None:
        lines.append(f"  CPU user + system       {summary.kernel.user_ms / 1000:.3f} s + "
                     f"{summary.kernel.system_ms / 1000:.3f} s, of the command and what it waited for")
    lines += [
        f"  CPU time in samples     {summary.sampled_cpu_time_ms / 1000:.3f} s",
        f"  peak tree resident      {summary.peak_resident_bytes} bytes ({human_bytes(summary.peak_resident_bytes)})",
    ]
    if summary.largest_process_peak_bytes is not None:
        lines.append(f"  largest process peak    {summary.largest_process_peak_bytes} bytes "
                     f"({human_bytes(summary.largest_process_peak_bytes)})")
    lines += [
        f"  storage read            {summary.io_read_bytes} bytes ({human_bytes(summary.io_read_bytes)})",
        f"  storage written         {summary.io_write_bytes} bytes ({human_bytes(summary.io_write_bytes)})",
        f"  processes seen          {summary.process_count} in {summary.sample_count} samples, "
        f"one every {summary.interval_ms} ms",
    ]
    for title, records in (("by CPU time", summary.top_by_cpu), ("by peak resident memory", summary.top_by_memory)):
        lines.append("")
        lines.append(f"  top processes {title}, as sampled")
        lines.append(f"  {'PID':>8} {'CPU s':>9} {'peak RES':>10}  COMMAND")
        for record in records:
            command = cut(printable(record.command), max(10, width - 34))
            lines.append(
                f"  {record.pid:>8} {cpu_seconds(record.cpu_time_ms, 9):>9} "
                f"{human_bytes(record.peak_resident_bytes):>10}  {command}"
            )
    lines.append("")
    footnote = _FOOTNOTE if summary.largest_process_peak_bytes is not None else _FOOTNOTE_WITHOUT_KERNEL
    if summary.interval_ms > SHORTEST_INTERVAL_MS:
        footnote += f" A shorter --interval (down to {SHORTEST_INTERVAL_MS} ms) catches more."
    lines.extend("  " + line for line in ("Note: " + footnote).split("\n"))
    return "\n".join(lines) + "\n"


def summary_json(summary: Summary) -> dict[str, Any]:
    """The summary as the JSON that --json and summary.json hold; the man page lists the members."""

    def process(record: ProcessRecord) -> dict[str, Any]:
        return {"pid": record.pid, "startTimeUnixMs": record.start_time_ms, "command": record.command,
                "cpuTimeMs": record.cpu_time_ms, "peakResidentBytes": record.peak_resident_bytes}

    kernel = summary.kernel
    return {
        "command": summary.command,
        "argv": list(summary.argv),
        "status": summary.status,
        "signal": summary.signal_name,
        "statusText": summary.status_text,
        "wallMs": summary.wall_ms,
        "cpu": {
            "userMs": None if kernel is None else kernel.user_ms,
            "systemMs": None if kernel is None else kernel.system_ms,
            "totalMs": summary.cpu_time_ms,
            "sampledMs": summary.sampled_cpu_time_ms,
            "chartedMs": summary.charted_cpu_time_ms,
        },
        "peakTreeResidentBytes": summary.peak_resident_bytes,
        "largestProcessPeakBytes": summary.largest_process_peak_bytes,
        "storage": {"readBytes": summary.io_read_bytes, "writtenBytes": summary.io_write_bytes},
        "processCount": summary.process_count,
        "sampleCount": summary.sample_count,
        "intervalMs": summary.interval_ms,
        "topProcesses": {
            "byCpuTime": [process(record) for record in summary.top_by_cpu],
            "byPeakResident": [process(record) for record in summary.top_by_memory],
        },
    }
