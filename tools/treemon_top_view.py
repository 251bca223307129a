"""What treemon-top shows and how its keys change it, as plain values: the rows of a snapshot (as a tree or a flat
list), the selection and the scrolling, the filter, the signal prompt, the detail pane and the frame kept when the
command has ended. No terminal and no system calls here: the curses shell in treemon-top turns keys into names,
hands them to TopModel.press, carries out the Action it returns and paints the lines TopModel.render gives."""

from __future__ import annotations

import time
from dataclasses import dataclass, field, replace
from typing import Any, Callable, Mapping, NamedTuple, Sequence

import treemon_client
from treemon_format import compact_bytes, cpu_percent, cpu_seconds, cut, duration, printable, short_bytes, tree_order
from treemon_machine import Machine

SORT_KEYS = {"cpu": "CPU", "memory": "memory", "pid": "pid"}
INTERVAL_STEPS_MS = (250, 500, 1000, 2000, 5000, 10000, 30000, 60000)
# The signals the prompt offers, the first one the default.
SIGNALS = ("TERM", "INT", "HUP", "KILL", "QUIT", "STOP", "CONT", "USR1", "USR2")
DETAIL_WINDOW_MS = 60_000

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
               flat: bool = False) -> list[Row]:
    """One row per process: in the tree, each under its parent with siblings in sort order; flat, all of them in
    sort order. io_rates maps (pid, startTimeMs) to an object with read_bytes_per_second and
    write_bytes_per_second; cpu_percents maps it to the CPU share shown, treemon's cpuPercent where it has none."""
    io_rates = io_rates or {}
    cpu_percents = cpu_percents or {}

    def cpu(process: Mapping[str, Any]) -> float:
        value = cpu_percents.get((process["pid"], process["startTimeMs"]), process["cpuPercent"])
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
            cpu_percent=cpu_percents.get(process_key, process["cpuPercent"]),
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
    "res": ("RES B", _SIZE_WIDTH, True),
    "read": ("RD B/s", _SIZE_WIDTH, True),
    "write": ("WR B/s", _SIZE_WIDTH, True),
    "state": ("STATE", _STATE_WIDTH, False),
}
_COLUMN_ORDER = ("pid", "cpu", "bar", "time", "res", "read", "write", "state")
_DROP_ORDER = ("bar", "read", "write", "time", "state")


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
        "res": f"{compact_bytes(row.resident_bytes):>{_SIZE_WIDTH}}",
        "read": f"{'-' if row.rate is None else compact_bytes(row.rate.read_bytes_per_second):>{_SIZE_WIDTH}}",
        "write": f"{'-' if row.rate is None else compact_bytes(row.rate.write_bytes_per_second):>{_SIZE_WIDTH}}",
        "state": f"{_SHORT_STATES.get(row.status, row.status)[:_STATE_WIDTH]:<{_STATE_WIDTH}}",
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
    fitted = _fit(segments, width)
    if selected:  # the bar runs the whole width
        fitted.append(Segment(" " * (width - sum(len(s.text) for s in fitted)), "selected"))
    return fitted


# --- the model behind the screen ---


class Action(NamedTuple):
    """What the shell is to do for a key: "quit"; "interval" (value: ms); "history" (read the last minute);
    "pin" (value: the Row to signal: read its start ticks now and call pin_target); "signal" (value:
    (pid, start ticks, signal name)); "end-outlivers"."""

    kind: str
    value: Any = None


@dataclass(frozen=True)
class Outliver:
    """A process of the tree still running after the command ended."""

    pid: int
    start_time_ms: int
    start_ticks: int
    command: str


@dataclass(frozen=True)
class EndInfo:
    status_text: str  # "ended with status 3", "ended by SIGTERM (status 143)", "process 812 ended"
    wall_ms: int
    cpu_time_ms: int | None  # the kernel's account, when the command was treemon-top's child
    largest_peak_bytes: int | None  # the same


@dataclass
class _SignalPrompt:
    row: Row
    start_ticks: int | None = None  # set once the shell has checked the process is still the row's
    choice: int = 0


@dataclass
class _Detail:
    history: list[Snapshot] = field(default_factory=list)
    loaded: bool = False


class TopModel:
    """treemon-top's state: the latest snapshot and what was made of it, the view settings, the selection (kept
    on the same process by pid and start time while rows move), the prompt, the detail pane and the end."""

    def __init__(self, subject: str, interval_ms: int, sort_by: str = "cpu", *, glyphs: Glyphs = UNICODE_GLYPHS,
                 vi_keys: bool = False, start: Snapshot | None = None, root_pid: int = 0) -> None:
        self.subject = subject
        self.interval_ms = interval_ms
        self.sort_by = sort_by
        self.flat = False
        self.glyphs = glyphs
        self.vi_keys = vi_keys
        self.filter_text = ""
        self.editing_filter = False
        self.message = "waiting for the first sample..."
        self.machine: Machine | None = None
        self.ended: EndInfo | None = None
        self.outlivers: list[Outliver] = []
        # The snapshot the next one is measured against; in command mode an empty one from before the command
        # started, so that its first processes count from their start.
        self.previous: Snapshot | None = start
        self.current: Snapshot | None = None
        self.root_pid = root_pid
        self.last_alive: Snapshot | None = None  # the latest snapshot in which the root was still running
        self.cpu: dict[Key, float] = {}
        self.io: dict[Key, Any] = {}
        self.ended_cpu_ms = 0  # CPU time of the tree's processes that have left it
        self.peak_tree_bytes = 0
        self.seen: dict[Key, str] = {}  # every process of the tree so far, with its command
        self.rows: list[Row] = []
        self.selected: Key | None = None
        self.selected_index = 0
        self.offset = 0
        self.page_rows = 10
        self.prompt: _SignalPrompt | None = None
        self.detail: _Detail | None = None

    # --- snapshots ---

    def take(self, snapshot: Snapshot, keep_leavers: bool = False) -> bool:
        """Takes the next snapshot; one older than the current one is ignored. False once the command has ended:
        its last frame stays. keep_leavers, for the sample read after the command ended: the processes that
        left the tree when the root ended (its orphans leave at once) stay on the screen as last seen."""
        if self.ended is not None:
            return False
        if self.current is not None and snapshot["sequence"] <= self.current["sequence"]:
            return False
        if self.current is not None:
            self.previous = self.current
        if self.previous is not None:
            self.cpu = {key: rate.percent for key, rate in treemon_client.cpu_rates(self.previous, snapshot).items()}
            self.io = dict(treemon_client.io_rates(self.previous, snapshot))
            now = {(p["pid"], p["startTimeMs"]) for p in snapshot["processes"]}
            self.ended_cpu_ms += sum(p["cpuTimeMs"] for p in self.previous["processes"]
                                     if (p["pid"], p["startTimeMs"]) not in now)
        else:
            self.cpu, self.io = {}, {}
        self.peak_tree_bytes = max(self.peak_tree_bytes, sum(p["residentBytes"] for p in snapshot["processes"]))
        if any(p["pid"] == self.root_pid and p["status"] != "Zombie" for p in snapshot["processes"]):
            self.last_alive = snapshot
        if keep_leavers and self.last_alive is not None:
            # Each leaver's last sample is in last_alive: its CPU time went to ended_cpu_ms when it left.
            now = {(p["pid"], p["startTimeMs"]) for p in snapshot["processes"]}
            leavers = [p for p in self.last_alive["processes"] if (p["pid"], p["startTimeMs"]) not in now]
            self.ended_cpu_ms -= sum(p["cpuTimeMs"] for p in leavers)
            snapshot = {**snapshot, "processes": list(snapshot["processes"]) + leavers}
        self.current = snapshot
        for process in snapshot["processes"]:
            self.seen[(process["pid"], process["startTimeMs"])] = process["command"] or process["name"]
        if self.message == "waiting for the first sample...":
            self.message = ""
        if self.detail is not None and self.detail.loaded:
            self._add_to_history(snapshot)
        self._rebuild()
        return True

    @property
    def run_cpu_ms(self) -> int:
        """CPU time of every process of the tree so far, each counted with its latest sample, those that have
        ended included."""
        current = sum(p["cpuTimeMs"] for p in self.current["processes"]) if self.current else 0
        return self.ended_cpu_ms + current

    def _rebuild(self) -> None:
        processes = self.current["processes"] if self.current else []
        rows = build_rows(processes, self.sort_by, io_rates=self.io, cpu_percents=self.cpu, flat=self.flat)
        if self.filter_text:
            rows = filter_rows(rows, self.filter_text, keep_ancestors=not self.flat)
        self.rows = draw_branches(rows, self.glyphs) if not self.flat else rows
        self._place_selection()

    def _place_selection(self) -> None:
        """Keeps the bar on the selected process; where it has gone, on the row that took its place."""
        keys = [row.key for row in self.rows]
        if self.selected in keys:
            self.selected_index = keys.index(self.selected)
        elif self.rows:
            self.selected_index = min(self.selected_index, len(self.rows) - 1)
            self.selected = keys[self.selected_index]
        else:
            self.selected_index, self.selected = 0, None

    def selected_row(self) -> Row | None:
        return self.rows[self.selected_index] if self.rows else None

    # --- what the shell reports back ---

    def set_machine(self, machine: Machine) -> None:
        if self.ended is None:
            self.machine = machine

    def notify(self, message: str) -> None:
        self.message = message

    def set_history(self, snapshots: Sequence[Snapshot]) -> None:
        if self.detail is not None:
            self.detail.history = sorted(snapshots, key=lambda s: s["sequence"])
            self.detail.loaded = True
            if self.current is not None:
                self._add_to_history(self.current)

    def _add_to_history(self, snapshot: Snapshot) -> None:
        assert self.detail is not None
        history = self.detail.history
        if not history or snapshot["sequence"] > history[-1]["sequence"]:
            history.append(snapshot)
        latest = history[-1]["sampledAtUnixMs"]
        while history and history[0]["sampledAtUnixMs"] < latest - DETAIL_WINDOW_MS:
            history.pop(0)

    def pin_target(self, start_ticks: int | None) -> None:
        """The shell's finding for the row the prompt is about: its start ticks, or None when the pid is free or
        another process's by now."""
        if self.prompt is None:
            return
        if start_ticks is None:
            self.message = f"{self.prompt.row.pid} has ended or is now another process; nothing sent"
            self.prompt = None
        else:
            self.prompt.start_ticks = start_ticks

    def end(self, info: EndInfo, outlivers: Sequence[Outliver]) -> None:
        self.ended = info
        self.outlivers = list(outlivers)
        self.editing_filter = False

    def set_outlivers(self, outlivers: Sequence[Outliver]) -> None:
        self.outlivers = list(outlivers)

    # --- keys ---

    def press(self, key: str) -> Action | None:
        """Handles one key: a character, or one of up, down, left, right, pgup, pgdn, home, end, enter, esc,
        backspace."""
        if self.current is not None:
            self.message = ""  # a message stays until the next key
        if self.prompt is not None:
            return self._press_in_prompt(key)
        if self.editing_filter:
            return self._press_in_filter(key)
        if key in ("up", "down", "pgup", "pgdn", "home", "end") or (self.vi_keys and key in ("j", "k")):
            self._move({"j": "down", "k": "up"}.get(key, key))
            return None
        if self.detail is not None and key in ("enter", "esc"):
            self.detail = None
            return None
        if key in ("q", "Q"):
            return Action("quit")
        if key == "esc" and self.filter_text:
            self.filter_text = ""
            self._rebuild()
        elif key == ("K" if self.vi_keys else "k"):
            row = self.selected_row()
            if row is not None:
                self.prompt = _SignalPrompt(row)
                return Action("pin", row)
        elif key == "x" and self.ended is not None and self.outlivers:
            return Action("end-outlivers")
        elif key == "enter" and self.rows:
            self.detail = _Detail()
            return Action("history")
        elif key == "/":
            self.editing_filter = True
        elif key in ("t", "T"):
            self.flat = not self.flat
            self._rebuild()
        elif key.lower() in ("c", "m", "p") and len(key) == 1:
            self.sort_by = {"c": "cpu", "m": "memory", "p": "pid"}[key.lower()]
            self._rebuild()
        elif key in ("+", "=", "-", "_") and self.ended is None:
            interval_ms = next_interval(self.interval_ms, slower=key in ("+", "="))
            if interval_ms != self.interval_ms:
                self.interval_ms = interval_ms
                return Action("interval", interval_ms)
        return None

    def _move(self, key: str) -> None:
        if not self.rows:
            return
        page = max(1, self.page_rows)
        steps = {"up": -1, "down": 1, "pgup": -page, "pgdn": page,
                 "home": -len(self.rows), "end": len(self.rows)}[key]
        self.selected_index = max(0, min(len(self.rows) - 1, self.selected_index + steps))
        self.selected = self.rows[self.selected_index].key

    def _press_in_filter(self, key: str) -> Action | None:
        if key == "enter":
            self.editing_filter = False
        elif key == "esc":
            self.editing_filter = False
            self.filter_text = ""
        elif key == "backspace":
            self.filter_text = self.filter_text[:-1]
        elif key in ("up", "down", "pgup", "pgdn", "home", "end"):
            self._move(key)
            return None
        elif len(key) == 1 and key.isprintable():
            self.filter_text += key
        else:
            return None
        self._rebuild()
        return None

    def _press_in_prompt(self, key: str) -> Action | None:
        prompt = self.prompt
        assert prompt is not None
        if key in ("esc", "n", "N", "q"):
            self.prompt = None
        elif key in ("left", "right", "up", "down"):
            step = -1 if key in ("left", "up") else 1
            prompt.choice = (prompt.choice + step) % len(SIGNALS)
        elif key in ("enter", "y", "Y") and prompt.start_ticks is not None:
            self.prompt = None
            return Action("signal", (prompt.row.pid, prompt.start_ticks, SIGNALS[prompt.choice]))
        return None

    # --- the screen ---

    def render(self, width: int, height: int, now_unix_ms: int | None = None) -> list[Line]:
        """The whole screen, height lines of at most width characters: title, machine, the tree's totals, the
        column header, as many rows as fit around the selection (or the detail pane), and at the bottom the end,
        a prompt or the key help."""
        if width <= 0 or height <= 0:
            return []
        top: list[Line] = [
            _fit([Segment(self._title(width), "title")], width),
            _fit([Segment(machine_line(self.machine), "machine")], width),
            _fit([Segment(totals_line(tree_totals(self._all_rows(), self.run_cpu_ms)), "totals")], width),
            [Segment(column_header(width), "header")],
        ]
        footer = [[Segment(cut(text, width), style)] for text, style in self._footer(width)]
        room = max(0, height - len(top) - len(footer))
        if self.detail is not None and self.rows:
            body = [_fit([Segment(text, "plain")], width) for text in self._detail_lines(width, now_unix_ms)]
            body = body[:room]
        else:
            body = self._row_lines(width, room)
        lines = (top + body)[: max(0, height - len(footer))]
        lines.extend([] for _ in range(height - len(footer) - len(lines)))
        return (lines + footer)[-height:]

    def _all_rows(self) -> list[Row]:
        if not self.filter_text:
            return self.rows
        processes = self.current["processes"] if self.current else []
        return build_rows(processes, self.sort_by, io_rates=self.io, cpu_percents=self.cpu, flat=True)

    def _row_lines(self, width: int, room: int) -> list[Line]:
        self.page_rows = max(1, room)
        if not self.rows:
            text = self.message or ("no rows match the filter" if self.filter_text else "no processes in the tree")
            return [_fit([Segment(text, "plain")], width)] if room else []
        if self.selected_index < self.offset:
            self.offset = self.selected_index
        elif self.selected_index >= self.offset + room:
            self.offset = self.selected_index - room + 1
        self.offset = max(0, min(self.offset, max(0, len(self.rows) - room)))
        shown = self.rows[self.offset:self.offset + room]
        return [format_row(row, width, selected=self.offset + index == self.selected_index)
                for index, row in enumerate(shown)]

    def _title(self, width: int) -> str:
        order = f"{'flat' if self.flat else 'tree'} by {SORT_KEYS.get(self.sort_by, self.sort_by)}"
        filtered = f"/{printable(self.filter_text)}  " if self.filter_text and not self.editing_filter else ""
        right = f"  {filtered}every {self.interval_ms / 1000:g} s, {order}"
        left = cut("treemon-top: " + printable(self.subject), max(0, width - len(right)))
        return (left.ljust(width - len(right)) + right)[:width]

    def _footer(self, width: int) -> list[tuple[str, str]]:
        lines: list[tuple[str, str]] = []
        if self.ended is not None:
            lines.extend((text, "ended") for text in self._end_lines())
        if self.prompt is not None:
            row = self.prompt.row
            names = " ".join(f"[{name}]" if index == self.prompt.choice else name
                             for index, name in enumerate(SIGNALS))
            lines.append((f"signal {row.pid} {printable(row.command)}", "prompt"))
            lines.append((f"{names}  \u2190\u2192 pick, Enter sends, Esc cancels"
                          if self.glyphs is UNICODE_GLYPHS else f"{names}  <- -> pick, Enter sends, Esc cancels",
                          "prompt"))
        elif self.editing_filter:
            lines.append((f"filter: {printable(self.filter_text)}_  (Enter keeps it, Esc clears it)", "prompt"))
        elif self.message and self.rows:
            lines.append((self.message, "prompt"))
        else:
            lines.append((help_text(self.vi_keys, self.ended is not None, bool(self.outlivers)), "help"))
        return lines

    def _end_lines(self) -> list[str]:
        info = self.ended
        assert info is not None
        sampled = self.run_cpu_ms
        if info.cpu_time_ms is not None:
            cpu = f"CPU {info.cpu_time_ms / 1000:.2f} s ({sampled / 1000:.2f} s in samples)"
        else:
            cpu = f"CPU {sampled / 1000:.2f} s in samples"
        peak = f"peak resident: tree {short_bytes(self.peak_tree_bytes)}"
        if info.largest_peak_bytes is not None:
            peak += f", largest process {short_bytes(info.largest_peak_bytes)}"
        lines = [f"{info.status_text} after {info.wall_ms / 1000:.2f} s; {cpu}", peak]
        if self.outlivers:
            named = ", ".join(f"{o.pid} {printable(o.command)}" for o in self.outlivers)
            count = len(self.outlivers)
            lines.append(f"{count} {'process' if count == 1 else 'processes'} outlived it "
                         f"(x ends {'it' if count == 1 else 'them'}): {named}")
        return lines

    def _detail_lines(self, width: int, now_unix_ms: int | None) -> list[str]:
        row = self.selected_row()
        assert row is not None and self.detail is not None
        started = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(row.start_time_ms / 1000))
        lines = [f"pid {row.pid}  parent {row.ppid}  {row.status}  started {started}"]
        if now_unix_ms is not None and now_unix_ms >= row.start_time_ms:
            lines[0] += f" ({_age(now_unix_ms - row.start_time_ms)} ago)"
        command = printable(row.command)
        lines.append("command:")
        for start in range(0, max(1, len(command)), max(1, width - 2)):
            lines.append("  " + command[start:start + width - 2])
        lines.append("")
        if not self.detail.loaded:
            lines.append("reading the last minute from treemon's history...")
            return lines
        cpu, resident = history_series(self.detail.history, row.key)
        label_width = 5
        spark_width = max(1, min(60, width - label_width - 32))
        cpu_values = [v for v in cpu if v is not None]
        resident_values = [v for v in resident if v is not None]
        lines.append(f"{'CPU%':<{label_width}}{sparkline(cpu, spark_width, self.glyphs, floor_top=100.0)}  "
                     f"now {cpu_percent(cpu_values[-1] if cpu_values else None)}, "
                     f"peak {cpu_percent(max(cpu_values) if cpu_values else None)}")
        lines.append(f"{'RES':<{label_width}}{sparkline(resident, spark_width, self.glyphs)}  "
                     f"now {short_bytes(resident_values[-1] if resident_values else 0)}, "
                     f"peak {short_bytes(max(resident_values) if resident_values else 0)}")
        seconds = 0.0
        if len(self.detail.history) > 1:
            seconds = (self.detail.history[-1]["sampledAtUnixMs"] - self.detail.history[0]["sampledAtUnixMs"]) / 1000
        lines.append(f"the last {seconds:.0f} s of treemon's history; Enter or Esc closes")
        return lines


def _age(milliseconds: int) -> str:
    seconds = milliseconds / 1000
    return f"{seconds:.0f} s" if seconds < 60 else duration(seconds)


def history_series(history: Sequence[Snapshot], key: Key) -> tuple[list[float | None], list[float | None]]:
    """The process's CPU share and resident bytes at each snapshot of the history after the first; None where the
    process was not in the snapshot."""
    cpu: list[float | None] = []
    resident: list[float | None] = []
    for earlier, later in zip(history, history[1:]):
        sample = next((p for p in later["processes"] if (p["pid"], p["startTimeMs"]) == key), None)
        if sample is None:
            cpu.append(None)
            resident.append(None)
            continue
        rate = treemon_client.cpu_rates(earlier, {**later, "processes": [sample]}).get(key)
        cpu.append(rate.percent if rate else 0.0)
        resident.append(float(sample["residentBytes"]))
    return cpu, resident


def sparkline(values: Sequence[float | None], width: int, glyphs: Glyphs, floor_top: float = 0.0) -> str:
    """The values in width characters, each the mean of its share of them, scaled from 0 to the largest value
    (or floor_top, when larger); a blank where the process was not seen."""
    if width <= 0:
        return ""
    if not values:
        return " " * width
    buckets: list[float | None] = []
    for column in range(min(width, len(values))):
        start = column * len(values) // min(width, len(values))
        end = (column + 1) * len(values) // min(width, len(values))
        present = [v for v in values[start:end] if v is not None]
        buckets.append(sum(present) / len(present) if present else None)
    top = max([floor_top] + [v for v in buckets if v is not None])
    levels = glyphs.spark
    marks = []
    for value in buckets:
        if value is None:
            marks.append(" ")
        else:
            marks.append(levels[min(len(levels) - 1, int(value / top * len(levels))) if top > 0 else 0])
    return "".join(marks).ljust(width)


def machine_line(machine: Machine | None) -> str:
    if machine is None:
        return ""
    parts = [f"{machine.cpu_count} {'CPU' if machine.cpu_count == 1 else 'CPUs'}"]
    if machine.cpu_percent is not None:
        parts[0] += f" {machine.cpu_percent:.0f} % busy"
    if machine.load is not None:
        parts.append("load " + " ".join(f"{value:.2f}" for value in machine.load))
    if machine.memory_used_bytes is not None and machine.memory_total_bytes is not None:
        parts.append(f"memory {short_bytes(machine.memory_used_bytes)} of {short_bytes(machine.memory_total_bytes)}")
    return "  ".join(parts)


def totals_line(totals: Totals) -> str:
    processes = f"{totals.process_count} {'proc' if totals.process_count == 1 else 'procs'}"
    return (
        f"tree {processes}  CPU {totals.cpu_percent:.1f} % {cpu_seconds(totals.cpu_time_ms)} s  "
        f"RES {short_bytes(totals.resident_bytes)}  rd {short_bytes(totals.read_bytes_per_second)}/s  "
        f"wr {short_bytes(totals.write_bytes_per_second)}/s"
    )


def help_text(vi_keys: bool = False, ended: bool = False, outlivers: bool = False) -> str:
    signal_key = "K" if vi_keys else "k"
    if ended:
        return f"q quit  {'x end the rest  ' if outlivers else ''}t tree  / filter  Enter detail  {signal_key} signal"
    return f"t tree  / filter  Enter detail  {signal_key} signal  c m p sort  + - interval  q quit"


def _fit(segments: Sequence[Segment], width: int) -> list[Segment]:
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
