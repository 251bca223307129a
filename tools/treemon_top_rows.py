"""The rows treemon-top shows for a snapshot, as plain values: one per process, as a tree or a flat list, sorted,
filtered, with the tree drawn before each command, the tree's totals, and each row cut into the columns that fit
the screen's width. Pure functions; treemon_top_view keeps the state around them."""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any, Callable, Mapping, NamedTuple, Sequence

from treemon_format import compact_bytes, cpu_percent, cpu_seconds, cut, printable, status_name, tree_order

Key = tuple[int, int]  # (pid, startTimeMs): one process, whatever later reuses its pid
Snapshot = Mapping[str, Any]


@dataclass(frozen=True)
class Glyphs:
    """The characters that draw the tree and the sparklines: box drawing where the terminal's encoding has it,
    ASCII elsewhere."""

    branch: str
    last: str
    pipe: str
    spark: str  # from the lowest level to the highest


UNICODE_GLYPHS = Glyphs(branch="\u251c\u2500 ", last="\u2514\u2500 ", pipe="\u2502  ",
                        spark="\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588")
ASCII_GLYPHS = Glyphs(branch="|- ", last="`- ", pipe="|  ", spark="_.-=+*#@")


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
    ppid: int = 0
    start_time_ms: int = 0
    branch: str = ""  # the tree drawn before the command
    reaped_cpu_ms: int = 0  # of its children that ended between samples (treemon_reaped)

    @property
    def key(self) -> Key:
        return (self.pid, self.start_time_ms)


@dataclass(frozen=True)
class Totals:
    process_count: int
    cpu_percent: float
    cpu_time_ms: int
    resident_bytes: int
    read_bytes_per_second: float
    write_bytes_per_second: float


class Segment(NamedTuple):
    text: str
    # "title", "machine", "totals", "header", "bar", "plain", "selected", "help", "prompt", "ended"
    style: str


Line = list[Segment]


def _sort_key(sort_by: str, cpu: Callable[[Mapping[str, Any]], float]) -> Callable[[Mapping[str, Any]], Any]:
    if sort_by == "memory":
        return lambda p: (-p["residentBytes"], p["pid"])
    if sort_by == "pid":
        return lambda p: p["pid"]
    return lambda p: (-cpu(p), p["pid"])


def build_rows(processes: Sequence[Mapping[str, Any]], sort_by: str, *,
               io_rates: Mapping[Key, Any] | None = None, cpu_percents: Mapping[Key, float] | None = None,
               flat: bool = False, reaped_cpu_ms: Mapping[Key, int] | None = None) -> list[Row]:
    """One row per process: in the tree, each under its parent with siblings in sort order; flat, all of them in
    sort order. io_rates maps (pid, startTimeMs) to an object with read_bytes_per_second and
    write_bytes_per_second; cpu_percents maps it to the CPU share shown, treemon's cpuPercent where it has none."""
    io_rates = io_rates or {}
    shown_cpu: Mapping[Key, float] = cpu_percents or {}
    reaped = reaped_cpu_ms or {}

    def cpu(process: Mapping[str, Any]) -> float:
        value = shown_cpu.get((process["pid"], process["startTimeMs"]), process["cpuPercent"])
        return value or 0.0

    key = _sort_key(sort_by, cpu)
    ordered = [(0, p) for p in sorted(processes, key=key)] if flat else tree_order(processes, key)
    rows = []
    for depth, process in ordered:
        process_key = (process["pid"], process["startTimeMs"])
        rate = io_rates.get(process_key)
        rows.append(Row(
            depth=depth,
            pid=process["pid"],
            cpu_percent=shown_cpu.get(process_key, process["cpuPercent"]),
            reaped_cpu_ms=reaped.get(process_key, 0),
            cpu_time_ms=process["cpuTimeMs"],
            resident_bytes=process["residentBytes"],
            rate=None if rate is None else Rate(rate.read_bytes_per_second, rate.write_bytes_per_second),
            status=process["status"],
            command=process["command"] or process["name"],
            ppid=process["ppid"],
            start_time_ms=process["startTimeMs"],
        ))
    return rows


def filter_rows(rows: Sequence[Row], text: str, keep_ancestors: bool) -> list[Row]:
    """The rows whose command holds text (case does not matter) and, in the tree, their ancestors, in order."""
    needle = text.casefold()
    matching = {row.key for row in rows if needle in row.command.casefold()}
    if keep_ancestors:
        # A row's parent is the nearest row above it one level up.
        parents: dict[Key, Key] = {}
        path: list[Key] = []
        for row in rows:
            del path[row.depth:]
            if path:
                parents[row.key] = path[-1]
            path.append(row.key)
        for key in list(matching):
            while key in parents and parents[key] not in matching:
                key = parents[key]
                matching.add(key)
    return [row for row in rows if row.key in matching]


def draw_branches(rows: Sequence[Row], glyphs: Glyphs) -> list[Row]:
    """The rows with the tree drawn before each command: a row's last child gets the corner, the others the tee,
    and a level whose row has more children to come below keeps its line."""
    is_last = [False] * len(rows)
    later_sibling: dict[int, bool] = {}
    for index in range(len(rows) - 1, -1, -1):
        depth = rows[index].depth
        for deeper in [d for d in later_sibling if d > depth]:
            del later_sibling[deeper]
        is_last[index] = not later_sibling.get(depth, False)
        later_sibling[depth] = True
    drawn = []
    continues: list[bool] = []  # per level: whether the row at that level has siblings still to come
    for row, last in zip(rows, is_last):
        del continues[row.depth:]
        continues.extend([False] * (row.depth - len(continues)))
        parts = [glyphs.pipe if more else "   " for more in continues[1:row.depth]]
        if row.depth > 0:
            parts.append(glyphs.last if last else glyphs.branch)
        continues.append(not last)
        drawn.append(replace(row, branch="".join(parts)))
    return drawn


def tree_totals(rows: Sequence[Row], cpu_time_ms: int | None = None) -> Totals:
    return Totals(
        process_count=len(rows),
        cpu_percent=sum(row.cpu_percent or 0.0 for row in rows),
        cpu_time_ms=sum(row.cpu_time_ms for row in rows) if cpu_time_ms is None else cpu_time_ms,
        resident_bytes=sum(row.resident_bytes for row in rows),
        read_bytes_per_second=sum(row.rate.read_bytes_per_second for row in rows if row.rate),
        write_bytes_per_second=sum(row.rate.write_bytes_per_second for row in rows if row.rate),
    )


# --- columns ---

_PID_WIDTH, _CPU_WIDTH, _BAR_WIDTH, _TIME_WIDTH, _SIZE_WIDTH, _STATE_WIDTH = 7, 6, 10, 7, 6, 5
# COMMAND gets what the other columns leave; columns are dropped, the spare ones first, until it has this much.
_MIN_COMMAND_WIDTH = 30
_COLUMNS = {  # name: (header, width, right-aligned)
    "pid": ("PID", _PID_WIDTH, True),
    "cpu": ("CPU%", _CPU_WIDTH, True),
    "bar": ("", _BAR_WIDTH, False),
    "time": ("CPU s", _TIME_WIDTH, True),
    "kids": ("CHLD s", _TIME_WIDTH, True),  # children that ended between samples
    "res": ("RES B", _SIZE_WIDTH, True),
    "read": ("RD B/s", _SIZE_WIDTH, True),
    "write": ("WR B/s", _SIZE_WIDTH, True),
    "state": ("STATE", _STATE_WIDTH, False),
}
_COLUMN_ORDER = ("pid", "cpu", "bar", "time", "kids", "res", "read", "write", "state")
_DROP_ORDER = ("bar", "kids", "read", "write", "time", "state")


@dataclass(frozen=True)
class Layout:
    columns: tuple[str, ...]
    bar_width: int
    command_width: int


def layout(width: int) -> Layout:
    bar_width = 2 * _BAR_WIDTH if width >= 120 else _BAR_WIDTH
    columns = list(_COLUMN_ORDER)

    def used() -> int:
        return sum((bar_width if name == "bar" else _COLUMNS[name][1]) + 1 for name in columns)

    for name in _DROP_ORDER:
        if width - used() >= _MIN_COMMAND_WIDTH:
            break
        columns.remove(name)
    return Layout(tuple(columns), bar_width if "bar" in columns else 0, max(0, width - used()))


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
    shape = layout(width)
    parts = []
    for name in shape.columns:
        header, column_width, right = _COLUMNS[name]
        column_width = shape.bar_width if name == "bar" else column_width
        parts.append(f"{header:>{column_width}}" if right else f"{header:<{column_width}}")
    return (" ".join(parts + ["COMMAND"]))[:width].ljust(width)


def format_row(row: Row, width: int, selected: bool = False) -> Line:
    """The row cut to the width, the tree drawn before the command; the drawing takes at most half the command
    column, so deep trees keep their commands readable."""
    shape = layout(width)
    cells = {
        "pid": f"{row.pid:>{_PID_WIDTH}}",
        "cpu": f"{cpu_percent(row.cpu_percent):>{_CPU_WIDTH}}",
        "time": f"{cpu_seconds(row.cpu_time_ms, _TIME_WIDTH):>{_TIME_WIDTH}}",
        "kids": f"{cpu_seconds(row.reaped_cpu_ms, _TIME_WIDTH):>{_TIME_WIDTH}}",
        "res": f"{compact_bytes(row.resident_bytes):>{_SIZE_WIDTH}}",
        "read": f"{'-' if row.rate is None else compact_bytes(row.rate.read_bytes_per_second):>{_SIZE_WIDTH}}",
        "write": f"{'-' if row.rate is None else compact_bytes(row.rate.write_bytes_per_second):>{_SIZE_WIDTH}}",
        "state": f"{status_name(row.status)[:_STATE_WIDTH]:<{_STATE_WIDTH}}",
    }
    branch = row.branch[-(shape.command_width // 2):] if shape.command_width >= 2 else ""
    command = cut(branch + printable(row.command), shape.command_width)
    plain = "selected" if selected else "plain"
    segments: Line = []
    text = ""
    for name in shape.columns:
        if name == "bar":
            segments.append(Segment(text, plain))
            segments.append(Segment(cpu_bar(row.cpu_percent, shape.bar_width), "selected" if selected else "bar"))
            text = " "
        else:
            text += cells[name] + " "
    segments.append(Segment(text + command, plain))
    fitted = fit(segments, width)
    if selected:  # the bar runs the whole width
        fitted.append(Segment(" " * (width - sum(len(s.text) for s in fitted)), "selected"))
    return fitted


def fit(segments: Sequence[Segment], width: int) -> list[Segment]:
    fitted = []
    left = width
    for segment in segments:
        if left <= 0:
            break
        fitted.append(Segment(segment.text[:left], segment.style))
        left -= len(fitted[-1].text)
    return fitted
