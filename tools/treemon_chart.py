"""treemon-run's chart: CPU share and resident memory over the run, for the whole tree and its top processes, as
plain SVG 1.1. Pure: a RunRecorder and its Summary in, text out.

The tree's CPU line is drawn from the growth of each process's cumulative CPU time between samples, a process new
since the sample before counted from its start (treemon_client.cpu_rates), so the area under it is the CPU time
of every process up to its last sample. What the samples cannot see (a process's work after its last sample, a
process that lived between two samples) is missing; the chart says how much of the kernel's account it shows."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Iterable, Sequence
from html import escape as _escape_html

from treemon_format import cut, distinct_labels, human_bytes, printable
from treemon_run_report import ProcessRecord, RunRecorder, Summary

def escape(text: str) -> str:
    return _escape_html(text, quote=False)


def quoteattr(text: str) -> str:
    return '"' + _escape_html(text, quote=True) + '"'


_PALETTE = ("#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf")
_TREE_COLOUR = "#222222"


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


def coverage_text(summary: Summary) -> str:
    """What the tree's CPU line adds up to, and its share of the kernel's account of the run when there is one."""
    charted = summary.charted_cpu_time_ms / 1000
    if summary.largest_process_peak_bytes is None or summary.cpu_time_ms <= 0:
        return f"the tree's CPU line adds up to {charted:.2f} s of CPU time"
    share = 100 * summary.charted_cpu_time_ms / summary.cpu_time_ms
    return (f"the tree's CPU line shows {share:.0f} % of the CPU time the kernel accounted "
            f"({charted:.2f} of {summary.cpu_time_ms / 1000:.2f} s)")


def chart_svg(recorder: RunRecorder, summary: Summary) -> str:
    """Two panels over the run's time: CPU % and resident memory, each with the tree's total and one line per
    charted process, and a legend naming them. Plain SVG 1.1."""
    charted = charted_processes(summary)
    width, left, right = 960, 90, 30
    panel_height, cpu_top, memory_top = 220, 90, 380
    legend_top = memory_top + panel_height + 60
    legend_rows = 1 + len(charted)
    height = legend_top + 22 * legend_rows + 20

    end_ms = max([summary.wall_ms] + [p.elapsed_ms for p in recorder.points] + [1])
    time_ticks = nice_ticks(end_ms / 1000)
    cpu_max = max([p.cpu_percent for p in recorder.points]
                  + [sample[1] for record in charted for sample in record.series] + [1.0])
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
        f'<text x="{left}" y="66" fill="#555555" class="coverage">{escape(coverage_text(summary))}</text>',
    ]

    tree_cpu = [(p.elapsed_ms / 1000, p.cpu_percent) for p in recorder.points]
    tree_memory = [(p.elapsed_ms / 1000, p.resident_bytes / unit_size) for p in recorder.points]
    for name, panel, ticks, title, tree_points, column, scale in (
        ("cpu", cpu_panel, cpu_ticks, "CPU (% of one CPU)", tree_cpu, 1, 1),
        ("memory", memory_panel, memory_ticks, f"resident memory ({unit_name})", tree_memory, 2, unit_size),
    ):
        out.append(f'<g class="panel" data-panel="{name}">')
        out.extend(_axes(panel, time_ticks, ticks, title))
        out.append(_series("tree", _TREE_COLOUR, 2.5, panel, tree_points))
        for index, record in enumerate(charted):
            points = [(sample[0] / 1000, sample[column] / scale) for sample in record.series]
            out.append(_series(f"{record.pid}-{record.start_time_ms}", _PALETTE[index % len(_PALETTE)], 1.5, panel,
                               points))
        out.append("</g>")

    out.append(f'<g class="legend" transform="translate({left},{legend_top})">')
    entries = [("tree", _TREE_COLOUR, f"whole tree ({summary.process_count} processes)")]
    labels = distinct_labels([r.command for r in charted], 70)
    entries += [
        (f"{r.pid}-{r.start_time_ms}", _PALETTE[i % len(_PALETTE)],
         f"pid {r.pid}: {label} ({r.cpu_time_ms / 1000:.2f} s CPU, peak {human_bytes(r.peak_resident_bytes)})")
        for i, (r, label) in enumerate(zip(charted, labels))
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
