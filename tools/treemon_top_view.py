"""What treemon-top shows, as plain text: the rows of a snapshot's tree, the tree's totals and the whole screen for
a given terminal size. No terminal here: the curses shell in treemon-top only paints the lines this returns."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Mapping, NamedTuple, Sequence

from treemon_format import compact_bytes, cpu_percent, cpu_seconds, cut, printable, short_bytes, tree_order

SORT_KEYS = {"cpu": "CPU", "memory": "memory", "pid": "pid"}
INTERVAL_STEPS_MS = (250, 500, 1000, 2000, 5000, 10000, 30000, 60000)

# How the kernel's long state names fit the five-character STATE column.
_SHORT_STATES = {
    "UninterruptibleDiskSleep": "Disk",
    "LockBlocked": "Lock",
    "Tracing": "Trace",
    "Wakekill": "Kill",
    "Waking": "Wake",
    "Parked": "Park",
    "Suspended": "Susp",
    "Zombie": "Zomb",
}


class Rate(NamedTuple):
    """Storage bytes per second; treemon-top takes them from the client's io_rates."""

    read_bytes_per_second: float
    write_bytes_per_second: float


@dataclass(frozen=True)
class Row:
    depth: int
    pid: int
    cpu_percent: float | None
    cpu_time_ms: int
    resident_bytes: int
    rate: Rate | None  # None until the process has been seen in two consecutive snapshots
    status: str
    command: str


@dataclass(frozen=True)
class Totals:
    process_count: int
    cpu_percent: float
    cpu_time_ms: int
    resident_bytes: int
    read_bytes_per_second: float
    write_bytes_per_second: float


@dataclass(frozen=True)
class ViewState:
    subject: str  # what is watched, e.g. "pid 812" or the command line
    interval_ms: int
    sort_by: str  # a key of SORT_KEYS
    message: str = ""  # shown in place of the rows when there are none, or below them


class Segment(NamedTuple):
    text: str
    style: str  # "title", "totals", "header", "bar", "plain", "help"


Line = list[Segment]

# Fixed columns before COMMAND: (header, width, right-aligned). The bar column is dropped on narrow terminals.
_PID_WIDTH, _CPU_WIDTH, _BAR_WIDTH, _TIME_WIDTH, _SIZE_WIDTH, _STATE_WIDTH = 7, 6, 10, 7, 6, 5
_MIN_COMMAND_WIDTH = 12


def _sibling_key(sort_by: str):
    if sort_by == "memory":
        return lambda p: (-p["residentBytes"], p["pid"])
    if sort_by == "pid":
        return lambda p: p["pid"]
    return lambda p: (-(p["cpuPercent"] or 0.0), p["pid"])


def build_rows(processes: Sequence[Mapping[str, Any]], rates: Mapping[tuple[int, int], Any], sort_by: str) -> list[Row]:
    """One row per process, each under its parent, siblings ordered by the sort key. rates maps (pid, startTimeMs)
    to an object with read_bytes_per_second and write_bytes_per_second."""
    rows = []
    for depth, process in tree_order(processes, _sibling_key(sort_by)):
        rate = rates.get((process["pid"], process["startTimeMs"]))
        rows.append(
            Row(
                depth=depth,
                pid=process["pid"],
                cpu_percent=process["cpuPercent"],
                cpu_time_ms=process["cpuTimeMs"],
                resident_bytes=process["residentBytes"],
                rate=None if rate is None else Rate(rate.read_bytes_per_second, rate.write_bytes_per_second),
                status=process["status"],
                command=process["command"] or process["name"],
            )
        )
    return rows


def tree_totals(rows: Sequence[Row]) -> Totals:
    return Totals(
        process_count=len(rows),
        cpu_percent=sum(row.cpu_percent or 0.0 for row in rows),
        cpu_time_ms=sum(row.cpu_time_ms for row in rows),
        resident_bytes=sum(row.resident_bytes for row in rows),
        read_bytes_per_second=sum(row.rate.read_bytes_per_second for row in rows if row.rate),
        write_bytes_per_second=sum(row.rate.write_bytes_per_second for row in rows if row.rate),
    )


def _bar_width(width: int) -> int:
    """0 when the terminal is too narrow for a bar; a longer bar once the command column has room to spare."""
    if width >= 120:
        return 2 * _BAR_WIDTH
    return _BAR_WIDTH if width >= _fixed_width(_BAR_WIDTH) + _MIN_COMMAND_WIDTH else 0


def _fixed_width(bar_width: int) -> int:
    widths = [_PID_WIDTH, _CPU_WIDTH, _TIME_WIDTH, _SIZE_WIDTH, _SIZE_WIDTH, _SIZE_WIDTH, _STATE_WIDTH]
    if bar_width:
        widths.append(bar_width)
    return sum(widths) + len(widths)  # one space after each column


def cpu_bar(percent: float | None, width: int = _BAR_WIDTH) -> str:
    """[|||||     ] for 0 to 100 % of one CPU; a process using more than one CPU fills the bar and ends in '+'."""
    inner = width - 2
    value = max(0.0, percent or 0.0)
    filled = min(inner, round(value / 100 * inner))
    marks = "|" * filled + " " * (inner - filled)
    if value > 100:
        marks = marks[:-1] + "+"
    return "[" + marks + "]"


def column_header(width: int) -> str:
    bar_width = _bar_width(width)
    bar = f"{'':{bar_width}} " if bar_width else ""
    text = (
        f"{'PID':>{_PID_WIDTH}} {'CPU%':>{_CPU_WIDTH}} {bar}{'CPU s':>{_TIME_WIDTH}} {'RES B':>{_SIZE_WIDTH}} "
        f"{'RD B/s':>{_SIZE_WIDTH}} {'WR B/s':>{_SIZE_WIDTH}} {'STATE':<{_STATE_WIDTH}} COMMAND"
    )
    return text[:width].ljust(width)


def format_row(row: Row, width: int) -> list[Segment]:
    """The row cut to the width; the command is indented two columns per level below the tree's top, the
    indentation capped at half the command column so deep trees keep their commands readable."""
    bar_width = _bar_width(width)
    state = _SHORT_STATES.get(row.status, row.status)[:_STATE_WIDTH]
    read = "-" if row.rate is None else compact_bytes(row.rate.read_bytes_per_second)
    write = "-" if row.rate is None else compact_bytes(row.rate.write_bytes_per_second)
    command_width = max(0, width - _fixed_width(bar_width))
    indent = " " * min(2 * row.depth, command_width // 2)
    command = cut(indent + printable(row.command), command_width)
    segments = [Segment(f"{row.pid:>{_PID_WIDTH}} {cpu_percent(row.cpu_percent):>{_CPU_WIDTH}} ", "plain")]
    if bar_width:
        segments.append(Segment(cpu_bar(row.cpu_percent, bar_width), "bar"))
        segments.append(Segment(" ", "plain"))
    segments.append(
        Segment(
            f"{cpu_seconds(row.cpu_time_ms, _TIME_WIDTH):>{_TIME_WIDTH}} "
            f"{compact_bytes(row.resident_bytes):>{_SIZE_WIDTH}} "
            f"{read:>{_SIZE_WIDTH}} {write:>{_SIZE_WIDTH}} {state:<{_STATE_WIDTH}} {command}",
            "plain",
        )
    )
    return _fit(segments, width)


def title_line(state: ViewState, width: int) -> str:
    interval = f"{state.interval_ms / 1000:g} s"
    right = f"  every {interval}, by {SORT_KEYS.get(state.sort_by, state.sort_by)}"
    left = cut("treemon-top: " + printable(state.subject), max(0, width - len(right)))
    return (left + right)[:width]


def totals_line(totals: Totals) -> str:
    processes = f"{totals.process_count} {'proc' if totals.process_count == 1 else 'procs'}"
    return (
        f"tree {processes}  CPU {totals.cpu_percent:.1f} % {cpu_seconds(totals.cpu_time_ms)} s  "
        f"RES {short_bytes(totals.resident_bytes)}  rd {short_bytes(totals.read_bytes_per_second)}/s  "
        f"wr {short_bytes(totals.write_bytes_per_second)}/s"
    )


HELP_TEXT = "c CPU  m memory  p pid  + slower  - faster  q quit"


def render(state: ViewState, rows: Sequence[Row], width: int, height: int) -> list[Line]:
    """The whole screen, height lines of at most width characters: title, totals, column header, as many rows as
    fit, and the key help on the last line."""
    if width <= 0 or height <= 0:
        return []
    lines: list[Line] = [
        _fit([Segment(title_line(state, width), "title")], width),
        _fit([Segment(totals_line(tree_totals(rows)), "totals")], width),
        [Segment(column_header(width), "header")],
    ]
    room = height - len(lines) - 1  # the last line is the key help
    if not rows or state.message:
        room -= 1
    shown = rows if len(rows) <= room else rows[: max(0, room - 1)]
    lines.extend(format_row(row, width) for row in shown)
    if len(shown) < len(rows):
        lines.append([Segment(f"  ... {len(rows) - len(shown)} more", "plain")])
    if not rows or state.message:
        lines.append(_fit([Segment(state.message or "no processes in the tree", "plain")], width))
    lines = lines[: max(0, height - 1)]
    lines.extend([] for _ in range(height - 1 - len(lines)))
    lines.append(_fit([Segment(HELP_TEXT, "help")], width))
    return lines[-height:]


def _fit(segments: list[Segment], width: int) -> list[Segment]:
    fitted = []
    left = width
    for segment in segments:
        if left <= 0:
            break
        fitted.append(Segment(segment.text[:left], segment.style))
        left -= len(fitted[-1].text)
    return fitted


def next_interval(interval_ms: int, slower: bool) -> int:
    """The next step up (slower) or down (faster) from the current interval, staying within the steps."""
    if slower:
        return next((step for step in INTERVAL_STEPS_MS if step > interval_ms), INTERVAL_STEPS_MS[-1])
    return next((step for step in reversed(INTERVAL_STEPS_MS) if step < interval_ms), INTERVAL_STEPS_MS[0])
