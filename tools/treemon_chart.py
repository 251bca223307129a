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
from typing import Callable, Iterable, Sequence
from html import escape as _escape_html

from treemon_format import cut, distinct_labels, human_bytes, printable
from treemon_run_report import ProcessRecord, RunRecorder, Summary, TreePoint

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


def nice_ticks(maximum: float, count: int = 5, whole: bool = False) -> list[float]:
    """Round tick values from 0 to at least maximum: steps of 1, 2, 2.5 or 5 times a power of ten; whole numbers
    only when whole (a byte axis in its unit)."""
    if not maximum > 0 or not math.isfinite(maximum):
        return [0.0, 1.0]
    raw = maximum / count
    power = 10 ** math.floor(math.log10(raw))
    steps = (1, 2, 5, 10) if whole else (1, 2, 2.5, 5, 10)
    step = next(m * power for m in steps if m * power >= raw)
    if whole:
        step = max(1.0, round(step))
    ticks = [0.0]
    while ticks[-1] < maximum - 1e-9 * maximum:
        ticks.append(round(ticks[-1] + step, 10))
    return ticks


def typical_interval_ms(intervals: Sequence[int]) -> int:
    """The interval the run's middle moment fell in: the median of the intervals weighted by their length, so that
    a burst of samples taken close together does not make short intervals look usual."""
    total = sum(intervals)
    covered = 0
    for interval in sorted(intervals):
        covered += interval
        if 2 * covered >= total:
            return interval
    return 0


def rate_top(rates: Iterable[tuple[float, int]], typical_ms: int) -> float:
    """The largest of the (rate, ms it spans) pairs that spans at least half the typical interval. A rate over a
    much shorter one (the command's last figures read just after treemon's pass, a sample on demand right after a
    timed one) divides a counter's step, a 10 ms clock tick or a burst of write-back, by almost nothing: let
    through, it would set the axis many times above anything the run sustained and flatten the rest. A burst over a
    whole interval is measured as well as any other, so it does set the axis."""
    return max((rate for rate, interval_ms in rates if 2 * interval_ms >= typical_ms), default=0.0)


def _byte_unit(maximum_bytes: float) -> tuple[str, int]:
    """The binary unit a byte axis counts in: the largest the maximum holds at least twice, so that its ticks are
    whole numbers of it."""
    for name, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if maximum_bytes >= 2 * size:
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
        return self.top + self.height * (1 - (min(value, self.y_max) / self.y_max if self.y_max else 0))

    def above(self, value: float) -> bool:
        """Whether the value is drawn clipped at the top; the top tick may fall short of the scale's maximum by
        nice_ticks' rounding, which is no clipping."""
        return value > self.y_max * (1 + 1e-9)


def coverage_text(summary: Summary) -> str:
    """What the tree's CPU line adds up to, and its share of the kernel's account of the run when there is one."""
    charted = summary.charted_cpu_time_ms / 1000
    if summary.largest_process_peak_bytes is None or summary.cpu_time_ms <= 0:
        return f"the tree's CPU line adds up to {charted:.2f} s of CPU time"
    share = 100 * summary.charted_cpu_time_ms / summary.cpu_time_ms
    return (f"the tree's CPU line shows {share:.0f} % of the CPU time the kernel accounted "
            f"({charted:.2f} of {summary.cpu_time_ms / 1000:.2f} s)")


def chart_svg(recorder: RunRecorder, summary: Summary) -> str:
    """Three panels over the run's time, from its start to the command's end: CPU %, resident memory and storage
    bytes per second, each with the tree's total and one line per charted process (a title on each names it
    when hovered), and a legend naming them. A rate panel's axis reaches what the run measured over intervals of
    about the usual length (rate_top); a value above it is drawn at the top with a mark, and the panel says so.
    Plain SVG 1.1."""
    charted = charted_processes(summary)
    width, left, right = 960, 90, 30
    panel_height, panel_gap, first_top = 200, 90, 90
    legend_top = first_top + 3 * (panel_height + panel_gap) - 30
    legend_rows = 1 + len(charted)
    height = legend_top + 22 * legend_rows + 20

    end_seconds = max([summary.wall_ms] + [p.elapsed_ms for p in recorder.points] + [1]) / 1000
    time_ticks = [t for t in nice_ticks(end_seconds) if t <= end_seconds + 1e-9]
    # Memory is a level, read as it is at each sample, so its plain maximum holds; the rates are not (rate_top).
    typical_ms = typical_interval_ms([p.interval_ms for p in recorder.points])
    cpu_max = max(1.0, rate_top([(p.cpu_percent, p.interval_ms) for p in recorder.points]
                                + [(sample[1], sample[4]) for record in charted for sample in record.series],
                                typical_ms))
    memory_max = max([p.resident_bytes for p in recorder.points]
                     + [sample[2] for record in charted for sample in record.series] + [1])
    storage_max = max(1.0, rate_top([(p.storage_bytes_per_second, p.interval_ms) for p in recorder.points]
                                    + [(sample[3], sample[4]) for record in charted for sample in record.series],
                                    typical_ms))
    memory_unit, memory_size = _byte_unit(memory_max)
    storage_unit, storage_size = _byte_unit(storage_max)
    labels = distinct_labels([r.command for r in charted], 70)
    names = ["whole tree"] + [f"pid {r.pid}: {label}" for r, label in zip(charted, labels)]
    keys = ["tree"] + [f"{r.pid}-{r.start_time_ms}" for r in charted]
    colours = [_TREE_COLOUR] + [_PALETTE[i % len(_PALETTE)] for i in range(len(charted))]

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
    panels: tuple[tuple[str, str, float, int, bool, int, Callable[[TreePoint], float], Callable[[float], str]], ...]
    panels = (
        ("cpu", "CPU (% of one CPU)", cpu_max, 1, False, 1, lambda p: p.cpu_percent, lambda v: f"{v:.1f} %"),
        ("memory", f"resident memory ({memory_unit})", memory_max / memory_size, memory_size, True, 2,
         lambda p: p.resident_bytes, human_bytes),
        ("storage", f"storage ({storage_unit}/s)", storage_max / storage_size, storage_size, True, 3,
         lambda p: p.storage_bytes_per_second, lambda v: f"{human_bytes(v)}/s"),
    )
    for index, (name, title, maximum, unit, whole, column, tree_value, shown) in enumerate(panels):
        ticks = nice_ticks(maximum, whole=whole)
        panel = _Panel(first_top + index * (panel_height + panel_gap), panel_height, left, width - left - right,
                       end_seconds, ticks[-1])
        out.append(f'<g class="panel" data-panel="{name}">')
        out.extend(_axes(panel, time_ticks, ticks, title))
        lines = [[(p.elapsed_ms, tree_value(p), p.interval_ms) for p in recorder.points]]
        lines += [[(sample[0], sample[column], sample[4]) for sample in record.series] for record in charted]
        clipped = [value for line in lines for _, value, _ in line if panel.above(value / unit)]
        for number, line in enumerate(lines):
            peak = max((value for _, value, _ in line), default=0)
            out.append(_series(keys[number], colours[number], 2.5 if number == 0 else 1.5, panel, line, unit,
                               f"{names[number]}: peak {shown(peak)}", names[number], shown))
        if clipped:
            out.append(f'<text x="{panel.left + panel.width}" y="{panel.top - 6}" text-anchor="end" fill="#555555" '
                       f'class="clipped-note">\u25b2 {len(clipped)} {"value" if len(clipped) == 1 else "values"} '
                       f"above the axis, drawn at its top: rates over less than half the usual {typical_ms} ms, "
                       f"up to {escape(shown(max(clipped)))}</text>")
        out.append("</g>")

    out.append(f'<g class="legend" transform="translate({left},{legend_top})">')
    entries = [f"whole tree ({summary.process_count} processes)"] + [
        f"{name} ({r.total_cpu_time_ms / 1000:.2f} s CPU, peak {human_bytes(r.peak_resident_bytes)})"
        for r, name in zip(charted, names[1:])
    ]
    for row, (series, colour, label) in enumerate(zip(keys, colours, entries)):
        y = 22 * row
        out.append(
            f'<g class="legend-entry" data-series="{series}"><title>{escape(label)}</title>'
            f'<line x1="0" y1="{y}" x2="28" y2="{y}" stroke="{colour}" stroke-width="3"/>'
            f'<text x="36" y="{y + 4}">{escape(label)}</text></g>'
        )
    out.append("</g>")
    out.append("</svg>")
    return "\n".join(out) + "\n"


def _subtitle(summary: Summary) -> str:
    peak = f"peak tree RSS {human_bytes(summary.peak_resident_bytes)}"
    if summary.largest_process_peak_bytes is not None:
        peak += f", largest waited for {human_bytes(summary.largest_process_peak_bytes)}"
    written = human_bytes(summary.io_write_bytes)
    return (
        f"{summary.status_text}; wall {summary.wall_ms / 1000:.2f} s, CPU {summary.cpu_time_ms / 1000:.2f} s, "
        f"{peak}, wrote {written}, every {summary.interval_ms} ms"
    )


def _axes(panel: _Panel, time_ticks: Sequence[float], value_ticks: Sequence[float], title: str) -> Iterable[str]:
    bottom = panel.top + panel.height
    right = panel.left + panel.width
    yield (f'<rect x="{panel.left}" y="{panel.top}" width="{panel.width}" height="{panel.height}" '
           'fill="none" stroke="#999999"/>')
    for value in value_ticks:
        y = f"{panel.y(value):.1f}"
        yield f'<line x1="{panel.left}" y1="{y}" x2="{right}" y2="{y}" stroke="#e5e5e5"/>'
        yield (f'<text x="{panel.left - 6}" y="{y}" text-anchor="end" dominant-baseline="middle" '
               f'class="value-tick">{_tick_label(value)}</text>')
    for value in time_ticks:
        x = f"{panel.x(value):.1f}"
        yield f'<line x1="{x}" y1="{bottom}" x2="{x}" y2="{bottom + 5}" stroke="#999999"/>'
        yield f'<text x="{x}" y="{bottom + 18}" text-anchor="middle" class="time-tick">{_tick_label(value)}</text>'
    yield (f'<text x="{panel.left + panel.width / 2}" y="{bottom + 36}" text-anchor="middle">'
           "time since start (s)</text>")
    middle = panel.top + panel.height / 2
    yield (f'<text x="{panel.left - 58}" y="{middle}" text-anchor="middle" '
           f'transform="rotate(-90 {panel.left - 58} {middle})">{escape(title)}</text>')


def _series(key: str, colour: str, stroke_width: float, panel: _Panel, line: Sequence[tuple[int, float, int]],
            unit: int, title: str, name: str, shown: Callable[[float], str]) -> str:
    """One line of (elapsed ms, value, ms the value spans) samples; a value above the axis runs along its top and
    gets a mark whose title tells its true value, so that the clipping hides nothing."""
    points = [(elapsed_ms / 1000, value / unit) for elapsed_ms, value, _ in line]
    coordinates = " ".join(f"{panel.x(x):.1f},{panel.y(y):.1f}" for x, y in points)
    parts = [f'<g class="series" data-series={quoteattr(key)}><title>{escape(title)}</title>']
    if len(points) > 1:
        parts.append(f'<polyline points="{coordinates}" fill="none" stroke="{colour}" stroke-width="{stroke_width}" '
                     'stroke-linejoin="round"/>')
    # A process seen in one sample has no line to draw; a dot still shows it.
    for x, y in points if len(points) == 1 else ():
        parts.append(f'<circle cx="{panel.x(x):.1f}" cy="{panel.y(y):.1f}" r="3" fill="{colour}"/>')
    for (x, y), (_, value, interval_ms) in zip(points, line):
        if panel.above(y):
            left, top = panel.x(x), panel.top
            parts.append(f'<polygon class="clipped" points="{left - 4:.1f},{top + 7:.1f} {left + 4:.1f},{top + 7:.1f} '
                         f'{left:.1f},{top:.1f}" fill="{colour}"><title>{escape(name)}: {escape(shown(value))} at '
                         f"{x:.2f} s, over {interval_ms} ms, above the axis</title></polygon>")
    parts.append("</g>")
    return "".join(parts)
