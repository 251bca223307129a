"""What treemon-run makes of the snapshots of one command's tree: per-process figures (the last sample of each
process counts), the tree's totals over time, the printed summary, the CSV rows and the SVG chart. Pure: snapshots
in, text out; treemon-run does the running, the sampling and the writing of files."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping, Sequence
from xml.sax.saxutils import escape, quoteattr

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

FOOTNOTE = (
    "The CPU time of the whole tree is the kernel's own account of the command and of every process the tree\n"
    "waited for, read when the command ended; processes still running then, or orphaned, add what their samples\n"
    "saw. The per-process figures, the peak tree memory and the chart come from the samples: a process counts with\n"
    "its last sample, so what it used after it is lost, and one that starts and ends between two samples is not\n"
    "seen at all. A shorter --interval catches more."
)
FOOTNOTE_WITHOUT_KERNEL = (
    "CPU time and storage bytes count each process up to its last sample: what a process uses after it, and the\n"
    "whole of a process that starts and ends between two samples, is not counted. A shorter --interval catches more."
)


@dataclass(frozen=True)
class KernelUsage:
    """What the kernel accounted for the command when it was reaped: the command and every descendant that was
    waited for, all the way down."""

    cpu_time_ms: int
    max_resident_bytes: int  # the largest peak of any one of those processes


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
    # (elapsed ms, CPU %, resident bytes) at each sample that saw the process.
    series: list[tuple[int, float, int]] = field(default_factory=list)

    @property
    def key(self) -> Key:
        return (self.pid, self.start_time_ms)


@dataclass(frozen=True)
class TreePoint:
    elapsed_ms: int
    cpu_percent: float
    resident_bytes: int
    process_count: int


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


class RunRecorder:
    """Takes snapshots in the order treemon took them and keeps, per process, its latest counters and its peak
    memory, and per snapshot, the tree's totals."""

    def __init__(self, start_unix_ms: int, root_pid: int = 0) -> None:
        self.start_unix_ms = start_unix_ms
        self.root_pid = root_pid  # the command's own process
        self.processes: dict[Key, ProcessRecord] = {}
        self.points: list[TreePoint] = []
        self.last_sequence = 0

    def add(self, snapshot: Snapshot, rates: Mapping[Key, Sequence[float]]) -> list[list[Any]] | None:
        """Records the snapshot and returns its CSV rows, or None for a snapshot older than one already taken.
        rates holds the storage bytes per second (read, written) since the previous snapshot, by process."""
        if snapshot["sequence"] <= self.last_sequence:
            return None
        self.last_sequence = snapshot["sequence"]
        elapsed_ms = max(0, snapshot["sampledAtUnixMs"] - self.start_unix_ms)
        rows = []
        tree_cpu = 0.0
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
            cpu = process["cpuPercent"] if process["cpuPercent"] is not None else 0.0
            record.series.append((elapsed_ms, cpu, process["residentBytes"]))
            tree_cpu += cpu
            tree_resident += process["residentBytes"]
            rate = rates.get(key)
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
                    "" if process["cpuPercent"] is None else f"{process['cpuPercent']:.2f}",
                    process["cpuTimeMs"],
                    process["residentBytes"],
                    process["virtualBytes"],
                    process["ioReadBytes"],
                    process["ioWriteBytes"],
                    "" if rate is None else f"{rate[0]:.0f}",
                    "" if rate is None else f"{rate[1]:.0f}",
                    process["command"],
                ]
            )
        self.points.append(TreePoint(elapsed_ms, tree_cpu, tree_resident, len(snapshot["processes"])))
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
                kernel: KernelUsage | None = None) -> Summary:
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
        )


def summary_text(summary: Summary, width: int = 100) -> str:
    """The report printed when the command has ended."""
    wall_seconds = summary.wall_ms / 1000
    average = f" ({summary.cpu_time_ms / summary.wall_ms * 100:.0f} % of one CPU on average)" if summary.wall_ms else ""
    lines = [
        f"treemon-run: {printable(summary.command)} {summary.status_text}",
        f"  wall time               {wall_seconds:.3f} s{f' ({duration(wall_seconds)})' if wall_seconds >= 60 else ''}",
        f"  CPU time, whole tree    {summary.cpu_time_ms / 1000:.3f} s{average}",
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
    footnote = FOOTNOTE if summary.largest_process_peak_bytes is not None else FOOTNOTE_WITHOUT_KERNEL
    lines.extend("  " + line for line in ("Note: " + footnote).split("\n"))
    return "\n".join(lines) + "\n"


def charted_processes(summary: Summary, limit: int = 6) -> list[ProcessRecord]:
    """The processes the chart draws besides the tree: the top ones by CPU time and by peak memory, alternately,
    each once."""
    chosen: list[ProcessRecord] = []
    for pair in zip(summary.top_by_cpu, summary.top_by_memory):
        for record in pair:
            if record.key not in {c.key for c in chosen} and len(chosen) < limit:
                chosen.append(record)
    for record in summary.top_by_cpu + summary.top_by_memory:
        if record.key not in {c.key for c in chosen} and len(chosen) < limit:
            chosen.append(record)
    return chosen


_PALETTE = ("#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf")
_TREE_COLOUR = "#222222"


def nice_ticks(maximum: float, count: int = 5) -> list[float]:
    """Round tick values from 0 to at least maximum: steps of 1, 2, 2.5 or 5 times a power of ten."""
    if not maximum > 0 or not math.isfinite(maximum):
        return [0.0, 1.0]
    raw = maximum / count
    power = 10 ** math.floor(math.log10(raw))
    step = next(m * power for m in (1, 2, 2.5, 5, 10) if m * power >= raw)
    ticks = [0.0]
    while ticks[-1] < maximum - 1e-9 * maximum:
        ticks.append(round(ticks[-1] + step, 10))
    return ticks


def _memory_unit(maximum_bytes: float) -> tuple[str, int]:
    for name, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if maximum_bytes >= size:
            return name, size
    return "bytes", 1


def _tick_label(value: float) -> str:
    return f"{value:g}"


@dataclass(frozen=True)
class _Panel:
    top: float
    height: float
    left: float
    width: float
    x_max: float
    y_max: float

    def x(self, value: float) -> float:
        return self.left + self.width * (value / self.x_max if self.x_max else 0)

    def y(self, value: float) -> float:
        return self.top + self.height * (1 - (value / self.y_max if self.y_max else 0))


def chart_svg(recorder: RunRecorder, summary: Summary) -> str:
    """Two panels over the run's time: CPU % and resident memory, each with the tree's total and one line per
    charted process, and a legend naming them. Plain SVG 1.1."""
    charted = charted_processes(summary)
    width, left, right = 960, 90, 30
    panel_height, cpu_top, memory_top = 220, 70, 360
    legend_top = memory_top + panel_height + 60
    legend_rows = 1 + len(charted)
    height = legend_top + 22 * legend_rows + 20

    end_ms = max([summary.wall_ms] + [p.elapsed_ms for p in recorder.points] + [1])
    time_ticks = nice_ticks(end_ms / 1000)
    cpu_max = max([p.cpu_percent for p in recorder.points] + [1.0])
    cpu_ticks = nice_ticks(cpu_max)
    memory_max = max([p.resident_bytes for p in recorder.points] + [1])
    unit_name, unit_size = _memory_unit(memory_max)
    memory_ticks = nice_ticks(memory_max / unit_size)

    cpu_panel = _Panel(cpu_top, panel_height, left, width - left - right, time_ticks[-1], cpu_ticks[-1])
    memory_panel = _Panel(memory_top, panel_height, left, width - left - right, time_ticks[-1], memory_ticks[-1])

    out: list[str] = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        f'<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
        f'<rect x="0" y="0" width="{width}" height="{height}" fill="#ffffff"/>',
        f'<text x="{left}" y="28" font-size="16" font-weight="bold">'
        f"{escape(cut(printable(summary.command), 90))}</text>",
        f'<text x="{left}" y="48" fill="#555555">{escape(_subtitle(summary))}</text>',
    ]

    tree_cpu = [(p.elapsed_ms / 1000, p.cpu_percent) for p in recorder.points]
    tree_memory = [(p.elapsed_ms / 1000, p.resident_bytes / unit_size) for p in recorder.points]
    for panel, ticks, title, tree_points, pick in (
        (cpu_panel, cpu_ticks, "CPU (% of one CPU)", tree_cpu, lambda s: s[1]),
        (memory_panel, memory_ticks, f"resident memory ({unit_name})", tree_memory, lambda s: s[2] / unit_size),
    ):
        name = "cpu" if panel is cpu_panel else "memory"
        out.append(f'<g class="panel" data-panel="{name}">')
        out.extend(_axes(panel, time_ticks, ticks, title))
        out.append(_series("tree", _TREE_COLOUR, 2.5, panel, tree_points))
        for index, record in enumerate(charted):
            points = [(sample[0] / 1000, pick(sample)) for sample in record.series]
            out.append(_series(f"{record.pid}-{record.start_time_ms}", _PALETTE[index % len(_PALETTE)], 1.5, panel,
                               points))
        out.append("</g>")

    out.append(f'<g class="legend" transform="translate({left},{legend_top})">')
    entries = [("tree", _TREE_COLOUR, f"whole tree ({summary.process_count} processes)")]
    entries += [
        (f"{r.pid}-{r.start_time_ms}", _PALETTE[i % len(_PALETTE)],
         f"pid {r.pid}: {cut(printable(r.command), 80)} ({r.cpu_time_ms / 1000:.2f} s CPU, "
         f"peak {human_bytes(r.peak_resident_bytes)})")
        for i, r in enumerate(charted)
    ]
    for row, (series, colour, label) in enumerate(entries):
        y = 22 * row
        out.append(
            f'<g class="legend-entry" data-series="{series}">'
            f'<line x1="0" y1="{y}" x2="28" y2="{y}" stroke="{colour}" stroke-width="3"/>'
            f'<text x="36" y="{y + 4}">{escape(label)}</text></g>'
        )
    out.append("</g>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


def _subtitle(summary: Summary) -> str:
    return (
        f"{summary.status_text}; wall {summary.wall_ms / 1000:.2f} s, CPU {summary.cpu_time_ms / 1000:.2f} s, "
        f"peak resident {human_bytes(summary.peak_resident_bytes)}, sampled every {summary.interval_ms} ms"
    )


def _axes(panel: _Panel, time_ticks: Sequence[float], value_ticks: Sequence[float], title: str) -> Iterable[str]:
    bottom = panel.top + panel.height
    right = panel.left + panel.width
    yield (f'<rect x="{panel.left}" y="{panel.top}" width="{panel.width}" height="{panel.height}" '
           'fill="none" stroke="#999999"/>')
    for value in value_ticks:
        y = f"{panel.y(value):.1f}"
        yield f'<line x1="{panel.left}" y1="{y}" x2="{right}" y2="{y}" stroke="#e5e5e5"/>'
        yield (f'<text x="{panel.left - 6}" y="{y}" text-anchor="end" dominant-baseline="middle">'
               f"{_tick_label(value)}</text>")
    for value in time_ticks:
        x = f"{panel.x(value):.1f}"
        yield f'<line x1="{x}" y1="{bottom}" x2="{x}" y2="{bottom + 5}" stroke="#999999"/>'
        yield f'<text x="{x}" y="{bottom + 18}" text-anchor="middle">{_tick_label(value)}</text>'
    yield (f'<text x="{panel.left + panel.width / 2}" y="{bottom + 36}" text-anchor="middle">'
           "time since start (s)</text>")
    middle = panel.top + panel.height / 2
    yield (f'<text x="{panel.left - 58}" y="{middle}" text-anchor="middle" '
           f'transform="rotate(-90 {panel.left - 58} {middle})">{escape(title)}</text>')


def _series(name: str, colour: str, stroke_width: float, panel: _Panel, points: Sequence[tuple[float, float]]) -> str:
    coordinates = " ".join(f"{panel.x(x):.1f},{panel.y(y):.1f}" for x, y in points)
    parts = [f'<g class="series" data-series={quoteattr(name)}>']
    if len(points) > 1:
        parts.append(f'<polyline points="{coordinates}" fill="none" stroke="{colour}" stroke-width="{stroke_width}" '
                     'stroke-linejoin="round"/>')
    # A process seen in one sample has no line to draw; a dot still shows it.
    for x, y in points if len(points) == 1 else ():
        parts.append(f'<circle cx="{panel.x(x):.1f}" cy="{panel.y(y):.1f}" r="3" fill="{colour}"/>')
    parts.append("</g>")
    return "".join(parts)
