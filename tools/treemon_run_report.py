"""What treemon-run makes of the snapshots of one command's tree: per-process figures (the last sample of each
process counts), the tree's totals over time, the printed summary, its JSON form and the CSV rows (the chart is
treemon_chart's). Pure: snapshots in, text out; treemon-run does the running, the sampling and the writing of
files."""

from __future__ import annotations

import os
import time
from dataclasses import dataclass, field
from typing import Any, Mapping, Sequence

import treemon_client
from treemon_format import cpu_seconds, cut, distinct_labels, duration, human_bytes, printable, program_of, status_name
from treemon_reaped import ReapedAccount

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
    "The whole tree's CPU time is the kernel's account of the command and of\n"
    "every process the tree waited for, read when the command ended; processes\n"
    "still running then, or orphaned, add what their samples saw. A process that\n"
    "starts and ends between two samples is in no row of its own: its CPU time is\n"
    "counted on the process that waited for it (\"unseen s\"). Peaks, storage and\n"
    "the chart come from the samples and what the kernel kept of the rest."
)
_FOOTNOTE_WITHOUT_KERNEL = (
    "CPU time and storage bytes count each process up to its last sample; a\n"
    "process that starts and ends between two samples is counted on the process\n"
    "that waited for it (\"unseen s\"), where that could be read."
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
    reaped_cpu_time_ms: int = 0  # of children that ended between samples and that it waited for
    last_sequence: int = 0  # the last snapshot that saw the process
    parent_key: Key | None = None  # its parent in that snapshot, when the parent is in the tree
    # (elapsed ms, CPU % since the sample before, resident bytes, storage bytes per second read and written since
    # the sample before, the ms since the sample before that both rates span) at each sample that saw the process.
    series: list[tuple[int, float, int, float, int]] = field(default_factory=list)

    @property
    def key(self) -> Key:
        return (self.pid, self.start_time_ms)

    @property
    def total_cpu_time_ms(self) -> int:
        """Its own CPU time and that of its children that ended between samples."""
        return self.cpu_time_ms + self.reaped_cpu_time_ms

    @property
    def program(self) -> str:
        """The executable's name: the file name of the command's first word, else the kernel's name."""
        return program_of(self.command, self.name)


@dataclass(frozen=True)
class TreePoint:
    elapsed_ms: int
    cpu_percent: float  # the tree's CPU share since the sample before, every process counted from its start
    resident_bytes: int
    process_count: int
    cpu_used_ms: int = 0  # the CPU time behind cpu_percent
    storage_bytes_per_second: float = 0.0  # read and written by the tree since the sample before
    interval_ms: int = 0  # what both rates span: since the sample before, the first since the launch


@dataclass(frozen=True)
class Summary:
    command: str
    status_text: str
    wall_ms: int
    cpu_time_ms: int
    sampled_cpu_time_ms: int
    peak_resident_bytes: int
    largest_process_peak_bytes: int | None  # of the command and what it waited for: the kernel's, when it accounted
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
    reaped_cpu_time_ms: int = 0  # of processes that ended between samples, counted on the parents that waited
    by_program: list[ProgramUsage] = field(default_factory=list)
    last_sample_by: str = "treemon"  # or "treemon-run", which read the ended command itself
    largest_sampled_peak_bytes: int = 0  # the largest RSS any one sample showed of one process
    peak_pss_bytes: int | None = None  # the tree's PSS at its RSS peak, where it could be read
    started_unix_ms: int = 0
    host: Host | None = None
    outlivers: list[ProcessRecord] = field(default_factory=list)  # processes still running when it ended


@dataclass(frozen=True)
class Host:
    """The machine a run ran on."""

    name: str
    cpu_count: int
    kernel: str  # the kernel's release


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
        since_unix_ms = start_unix_ms if launched_unix_ms is None else launched_unix_ms
        self.previous: Snapshot = {"sequence": 0, "processes": [], "sampledAtUnixMs": since_unix_ms}
        self.reaped = ReapedAccount(root_pid, since_unix_ms)
        self.storage_bytes = 0  # read and written by the tree so far, each byte once (storage_counted)
        self._departed_storage_bytes = 0  # of processes that left the tree with nobody in it to wait for them
        self.peak_resident_bytes = 0  # the largest RSS sum of one snapshot
        self.peak_pss_bytes: int | None = None  # the tree's PSS at that snapshot, when the caller read it
        self._at_new_peak = False

    def to_read(self, snapshot: Snapshot) -> list[Key]:
        """The processes whose children figure the caller reads from /proc after the snapshot, for add()."""
        return self.reaped.to_read(snapshot)

    def add(self, snapshot: Snapshot, children_cpu_ms: Mapping[Key, int | None] | None = None) -> list[list[Any]] | None:
        """Records the snapshot, with the children figures of the processes to_read() named, read after it, and
        returns its CSV rows, or None for a snapshot older than one already taken."""
        if snapshot["sequence"] <= self.last_sequence:
            return None
        self.last_sequence = snapshot["sequence"]
        cpu = treemon_client.cpu_rates(self.previous, snapshot)  # type: ignore[arg-type]
        io = treemon_client.io_rates(self.previous, snapshot)  # type: ignore[arg-type]
        elapsed_since_previous_ms = max(0, snapshot["sampledAtUnixMs"] - self.previous["sampledAtUnixMs"])
        previous_keys = [(p["pid"], p["startTimeMs"]) for p in self.previous["processes"]]
        self.previous = snapshot
        reaped_ms = self.reaped.add(snapshot, children_cpu_ms or {})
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
            io_rate = io.get(key)
            record.series.append((elapsed_ms, percent, process["residentBytes"],
                                  0.0 if io_rate is None else io_rate[0] + io_rate[1], elapsed_since_previous_ms))
            tree_cpu += percent
            tree_used_ms += rate.used_ms if rate is not None else 0
            tree_resident += process["residentBytes"]
            rows.append(
                [
                    snapshot["sampledAtUnixMs"],
                    elapsed_ms,
                    snapshot["sequence"],
                    process["pid"],
                    process["ppid"],
                    process["startTimeMs"],
                    process["name"],
                    status_name(process["status"]),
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
        for key in self.reaped.read_keys():
            if key in self.processes:
                self.processes[key].reaped_cpu_time_ms = self.reaped.reaped(key)
        storage_before = self.storage_bytes
        self.storage_bytes = self._tree_storage_bytes(previous_keys, keys_by_pid)
        storage_rate = 0.0
        if elapsed_since_previous_ms > 0:
            storage_rate = max(0, self.storage_bytes - storage_before) * 1000 / elapsed_since_previous_ms
        if reaped_ms and elapsed_since_previous_ms > 0:
            tree_cpu += 100.0 * reaped_ms / elapsed_since_previous_ms
        self.points.append(TreePoint(elapsed_ms, tree_cpu, tree_resident, len(snapshot["processes"]),
                                     tree_used_ms + reaped_ms, storage_rate, elapsed_since_previous_ms))
        self._at_new_peak = tree_resident > self.peak_resident_bytes
        if self._at_new_peak:
            self.peak_resident_bytes = tree_resident
            self.peak_pss_bytes = None  # until the caller reads it for this snapshot
        return rows

    def _tree_storage_bytes(self, previous_keys: Sequence[Key], present: Mapping[int, Key]) -> int:
        """The tree's storage bytes so far, as storage_counted() has them, kept up as processes leave: the counters
        of the processes present, and of those that left with no process of the tree left to wait for them. One
        that leaves while an ancestor stays is inside that ancestor's counters by its next sample; parents that
        leave with it are climbed, as they pass its counters on upwards; a parent that left before it did not wait
        for it."""
        keys = set(present.values())
        leaving = {key for key in previous_keys if key not in keys}
        for key in leaving:
            record = self.processes.get(key)
            seen: set[Key] = set()
            while (record is not None and record.parent_key is not None and record.parent_key in leaving
                   and record.key not in seen):
                seen.add(record.key)
                record = self.processes.get(record.parent_key)
            if record is None or record.parent_key not in keys:
                gone = self.processes[key]
                self._departed_storage_bytes += gone.io_read_bytes + gone.io_write_bytes
        return self._departed_storage_bytes + sum(self.processes[key].io_read_bytes + self.processes[key].io_write_bytes
                                                  for key in keys)

    def at_new_peak(self) -> bool:
        """Whether the latest snapshot's RSS sum is the largest yet, so that its PSS is wanted (treemon_pss)."""
        return self._at_new_peak

    def note_peak_pss(self, pss_bytes: int | None) -> None:
        """The tree's PSS read just after the snapshot of the peak; None when it could not be read."""
        self.peak_pss_bytes = pss_bytes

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
                argv: Sequence[str] = (), last_sample_by: str = "treemon", host: Host | None = None,
                outliving: Sequence[Key] = ()) -> Summary:
        """The run's figures; outliving names the processes of the tree still running after the command."""
        records = list(self.processes.values())
        storage_counted = self.storage_counted()
        sampled_cpu_ms = sum(r.cpu_time_ms for r in records)
        cpu_ms = sampled_cpu_ms + self.reaped.total_ms
        if kernel is not None:
            cpu_ms = kernel.cpu_time_ms + sum(r.total_cpu_time_ms for r in records if not self._accounted_by_root(r))
        return Summary(
            command=command,
            status_text=status_text,
            wall_ms=wall_ms,
            cpu_time_ms=cpu_ms,
            sampled_cpu_time_ms=sampled_cpu_ms,
            peak_resident_bytes=self.peak_resident_bytes,
            largest_process_peak_bytes=None if kernel is None else kernel.max_resident_bytes,
            io_read_bytes=sum(r.io_read_bytes for r in storage_counted),
            io_write_bytes=sum(r.io_write_bytes for r in storage_counted),
            process_count=len(records),
            sample_count=len(self.points),
            interval_ms=interval_ms,
            top_by_cpu=sorted(records, key=lambda r: (-r.total_cpu_time_ms, r.key))[:top],
            top_by_memory=sorted(records, key=lambda r: (-r.peak_resident_bytes, r.key))[:top],
            charted_cpu_time_ms=sum(p.cpu_used_ms for p in self.points),
            kernel=kernel,
            status=status,
            signal_name=signal_name,
            argv=tuple(argv),
            reaped_cpu_time_ms=self.reaped.total_ms,
            by_program=rank_programs(records)[:top],
            last_sample_by=last_sample_by,
            largest_sampled_peak_bytes=max((r.peak_resident_bytes for r in records), default=0),
            peak_pss_bytes=self.peak_pss_bytes,
            started_unix_ms=self.start_unix_ms,
            host=host,
            outlivers=[self.processes[key] for key in outliving if key in self.processes],
        )


@dataclass(frozen=True)
class ProgramUsage:
    """The processes of one executable: how many were seen, their CPU time (with the children that ended between
    samples that they waited for) and the largest peak of any one of them."""

    program: str
    count: int
    cpu_time_ms: int
    peak_resident_bytes: int


def rank_programs(records: Sequence[ProcessRecord]) -> list[ProgramUsage]:
    """The executables by CPU time, the busiest first."""
    groups: dict[str, list[ProcessRecord]] = {}
    for record in records:
        groups.setdefault(record.program, []).append(record)
    usages = [ProgramUsage(program, len(group), sum(r.total_cpu_time_ms for r in group),
                           max(r.peak_resident_bytes for r in group)) for program, group in groups.items()]
    return sorted(usages, key=lambda u: (-u.cpu_time_ms, -u.count, u.program))


_LABEL_WIDTH = 24  # the figure names of the summary, padded


def summary_text(summary: Summary, width: int = 80) -> str:
    """The report printed when the command has ended, width columns at most (but for a long command line)."""
    wall_seconds = summary.wall_ms / 1000
    average = f" ({summary.cpu_time_ms / summary.wall_ms * 100:.0f} % of one CPU)" if summary.wall_ms else ""

    def figure(name: str, value: str) -> str:
        return f"  {name:<{_LABEL_WIDTH}}{value}"

    lines = [
        f"treemon-run: {printable(summary.command)} {summary.status_text}",
        figure("wall time", f"{wall_seconds:.3f} s{f' ({duration(wall_seconds)})' if wall_seconds >= 60 else ''}"),
        figure("CPU time, whole tree", f"{summary.cpu_time_ms / 1000:.3f} s{average}"),
    ]
    if summary.kernel is not None:
        lines.append(figure("CPU user + system", f"{summary.kernel.user_ms / 1000:.3f} s + "
                                                 f"{summary.kernel.system_ms / 1000:.3f} s, the command's account"))
    rows_ms = summary.sampled_cpu_time_ms + summary.reaped_cpu_time_ms
    lines += [
        figure("CPU time in samples", f"{summary.sampled_cpu_time_ms / 1000:.3f} s"),
        figure("CPU time in the rows", f"{rows_ms / 1000:.3f} s, with {summary.reaped_cpu_time_ms / 1000:.3f} s "
                                       "unseen by samples"),
        figure("peak tree resident", f"{summary.peak_resident_bytes} bytes "
                                     f"({human_bytes(summary.peak_resident_bytes)}), RSS summed"),
    ]
    if summary.peak_pss_bytes is not None:
        lines.append(figure("  as PSS", f"{summary.peak_pss_bytes} bytes "
                                        f"({human_bytes(summary.peak_pss_bytes)}), shared pages once"))
    if summary.largest_process_peak_bytes is not None:
        lines.append(figure("largest waited for", f"{summary.largest_process_peak_bytes} bytes "
                                                  f"({human_bytes(summary.largest_process_peak_bytes)}), "
                                                  "the kernel's peak"))
    lines.append(figure("largest sampled", f"{summary.largest_sampled_peak_bytes} bytes "
                                           f"({human_bytes(summary.largest_sampled_peak_bytes)})"))
    lines += [
        figure("storage read", f"{summary.io_read_bytes} bytes ({human_bytes(summary.io_read_bytes)})"),
        figure("storage written", f"{summary.io_write_bytes} bytes ({human_bytes(summary.io_write_bytes)})"),
        figure("processes seen", f"{summary.process_count} in {summary.sample_count} samples, "
                                 f"one every {summary.interval_ms} ms"),
    ]
    if summary.host is not None:
        started = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(summary.started_unix_ms / 1000))
        cpus = f"{summary.host.cpu_count} CPU{'s' if summary.host.cpu_count != 1 else ''}"
        lines.append(cut(figure("started", f"{started} on {printable(summary.host.name)} ({cpus}, "
                                           f"Linux {printable(summary.host.kernel)})"), width))
    if summary.outlivers:
        named = ", ".join(f"{r.pid} {printable(r.command)}" for r in summary.outlivers)
        lines.append(cut(figure("outlived the command", f"{len(summary.outlivers)}: {named}"), width))
    for title, records in (("by CPU time", summary.top_by_cpu), ("by peak resident memory", summary.top_by_memory)):
        lines.append("")
        lines.append(f"  top processes {title}")
        lines.append(f"  {'PID':>8} {'CPU s':>9} {'unseen s':>9} {'peak RES':>10}  COMMAND")
        labels = distinct_labels([r.command for r in records], max(10, width - 43))
        for record, label in zip(records, labels):
            lines.append(
                f"  {record.pid:>8} {cpu_seconds(record.total_cpu_time_ms, 9):>9} "
                f"{cpu_seconds(record.reaped_cpu_time_ms, 9):>9} {human_bytes(record.peak_resident_bytes):>10}  "
                f"{label}"
            )
    if summary.by_program:
        lines.append("")
        lines.append("  top programs by CPU time")
        lines.append(f"  {'SEEN':>8} {'CPU s':>9} {'peak RES':>10}  PROGRAM")
        for usage in summary.by_program:
            lines.append(f"  {usage.count:>8} {cpu_seconds(usage.cpu_time_ms, 9):>9} "
                         f"{human_bytes(usage.peak_resident_bytes):>10}  {cut(printable(usage.program), width - 34)}")
    lines.append("")
    footnote = _FOOTNOTE if summary.largest_process_peak_bytes is not None else _FOOTNOTE_WITHOUT_KERNEL
    if summary.interval_ms > SHORTEST_INTERVAL_MS:
        footnote += f"\nA shorter --interval (down to {SHORTEST_INTERVAL_MS} ms) catches more."
    lines.extend("  " + line for line in ("Note: " + footnote).split("\n"))
    return "\n".join(lines) + "\n"


def summary_json(summary: Summary) -> dict[str, Any]:
    """The summary as the JSON that --json and summary.json hold; the man page lists the members."""

    def process(record: ProcessRecord) -> dict[str, Any]:
        return {"pid": record.pid, "startTimeUnixMs": record.start_time_ms, "command": record.command,
                "program": record.program, "cpuTimeMs": record.cpu_time_ms,
                "unseenChildrenCpuTimeMs": record.reaped_cpu_time_ms, "peakResidentBytes": record.peak_resident_bytes}

    kernel = summary.kernel
    host = summary.host
    return {
        "command": summary.command,
        "startedUnixMs": summary.started_unix_ms,
        "host": None if host is None else host.name,
        "cpuCount": None if host is None else host.cpu_count,
        "kernelRelease": None if host is None else host.kernel,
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
            "unseenChildrenMs": summary.reaped_cpu_time_ms,
            "rowsMs": summary.sampled_cpu_time_ms + summary.reaped_cpu_time_ms,
            "chartedMs": summary.charted_cpu_time_ms,
        },
        "peakTreeResidentBytes": summary.peak_resident_bytes,
        "peakTreeProportionalBytes": summary.peak_pss_bytes,
        "largestProcessPeakBytes": summary.largest_process_peak_bytes,
        "largestSampledPeakBytes": summary.largest_sampled_peak_bytes,
        "storage": {"readBytes": summary.io_read_bytes, "writtenBytes": summary.io_write_bytes},
        "processCount": summary.process_count,
        "sampleCount": summary.sample_count,
        "lastSampleBy": summary.last_sample_by,
        "intervalMs": summary.interval_ms,
        "topProcesses": {
            "byCpuTime": [process(record) for record in summary.top_by_cpu],
            "byPeakResident": [process(record) for record in summary.top_by_memory],
        },
        "outlivedCommand": [{"pid": r.pid, "startTimeUnixMs": r.start_time_ms, "command": r.command}
                            for r in summary.outlivers],
        "topPrograms": [{"program": u.program, "count": u.count, "cpuTimeMs": u.cpu_time_ms,
                         "peakResidentBytes": u.peak_resident_bytes} for u in summary.by_program],
    }
