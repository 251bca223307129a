"""What treemon-top shows and how its keys change it, as plain values: the latest snapshot and the rows made of it
(treemon_top_rows), the selection and the scrolling, the filter, the signal prompt, the detail pane and the frame
kept when the command has ended. No terminal and no system calls here: the curses shell in treemon-top turns keys
into names, hands them to TopModel.press, carries out the Action it returns, reads what to_read names after each
snapshot, and paints the lines TopModel.render gives."""

from __future__ import annotations

import time
from dataclasses import dataclass, field, replace
from typing import Any, Mapping, NamedTuple, Sequence

import treemon_client
from treemon_format import cpu_percent, cut, printable, program_of, short_bytes
from treemon_machine import Machine
from treemon_reaped import ReapedAccount
from treemon_top_panes import age, help_text, history_series, machine_line, next_interval, sparkline, totals_line
from treemon_top_rows import (UNICODE_GLYPHS, Glyphs, Line, Row, Segment, build_rows, column_header, draw_branches,
                              filter_rows, fit, format_row, Totals, tree_totals)

SORT_KEYS = {"cpu": "CPU", "memory": "memory", "pid": "pid"}
# The signals the prompt offers, the first one the default.
SIGNALS = ("TERM", "INT", "HUP", "KILL", "QUIT", "STOP", "CONT", "USR1", "USR2")
DETAIL_WINDOW_MS = 60_000

Key = tuple[int, int]  # (pid, startTimeMs)
Snapshot = Mapping[str, Any]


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
        # The CPU time of processes that ended between samples, on the parents that waited for them; in command
        # mode everything counts from before the command started, watching a running process from the first
        # reading of each.
        self.reaped: ReapedAccount | None = None if start is None else ReapedAccount(root_pid, start["sampledAtUnixMs"])
        self.reaped_rate = 0.0  # the tree's CPU % in those processes since the snapshot before
        self.peak_tree_bytes = 0
        self.seen: dict[Key, str] = {}  # every process of the tree so far, with its command
        # Per program, of the processes that have left the tree: how many, their CPU time with their children that
        # ended between samples, the largest RSS one of them had.
        self.left_by_program: dict[str, tuple[int, int, int]] = {}
        self._peaks: dict[Key, int] = {}
        self.rows: list[Row] = []
        self.selected: Key | None = None
        self.selected_index = 0
        self.offset = 0
        self.page_rows = 10
        self.prompt: _SignalPrompt | None = None
        self.detail: _Detail | None = None

    # --- snapshots ---

    def to_read(self, snapshot: Snapshot) -> list[Key]:
        """The processes whose children figure the shell reads from /proc after the snapshot, for take()."""
        if self.reaped is None:
            self.reaped = ReapedAccount(self.root_pid, snapshot["sampledAtUnixMs"] + 1000)
        return self.reaped.to_read(snapshot)

    def take(self, snapshot: Snapshot, keep_leavers: bool = False,
             children_cpu_ms: Mapping[Key, int | None] | None = None) -> bool:
        """Takes the next snapshot, with the children figures read after it of the processes to_read() named;
        one older than the current one is ignored. False once the command has ended: its last frame stays.
        keep_leavers, for the sample read after the command ended: the processes that left the tree when the root
        ended (its orphans leave at once) stay on the screen as last seen."""
        if self.ended is not None:
            return False
        if self.current is not None and snapshot["sequence"] <= self.current["sequence"]:
            return False
        if self.reaped is None:
            self.reaped = ReapedAccount(self.root_pid, snapshot["sampledAtUnixMs"] + 1000)
        added_ms = self.reaped.add(snapshot, children_cpu_ms or {})
        since = (self.current or self.previous or snapshot)["sampledAtUnixMs"]
        elapsed_ms = snapshot["sampledAtUnixMs"] - since
        self.reaped_rate = 100.0 * added_ms / elapsed_ms if elapsed_ms > 0 else 0.0
        if self.current is not None:
            self.previous = self.current
        if self.previous is not None:
            previous: Any = self.previous
            sample: Any = snapshot
            self.cpu = {key: rate.percent for key, rate in treemon_client.cpu_rates(previous, sample).items()}
            self.io = dict(treemon_client.io_rates(previous, sample))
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
        self._fold_leavers(snapshot)
        for process in snapshot["processes"]:
            key = (process["pid"], process["startTimeMs"])
            self.seen[key] = process["command"] or process["name"]
            self._peaks[key] = max(self._peaks.get(key, 0), process["residentBytes"])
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
        current: int = sum(p["cpuTimeMs"] for p in self.current["processes"]) if self.current else 0
        return self.ended_cpu_ms + current

    def _fold_leavers(self, snapshot: Snapshot) -> None:
        if self.current is None:
            return
        now = {(p["pid"], p["startTimeMs"]) for p in snapshot["processes"]}
        for process in self.current["processes"]:
            key = (process["pid"], process["startTimeMs"])
            if key not in now:
                self._fold(process, self.left_by_program)
                self._peaks.pop(key, None)

    def _fold(self, process: Mapping[str, Any], into: dict[str, tuple[int, int, int]]) -> None:
        key = (process["pid"], process["startTimeMs"])
        program = program_of(self.seen.get(key, process["command"] or process["name"]), process["name"])
        count, cpu_ms, peak = into.get(program, (0, 0, 0))
        reaped = self.reaped.reaped(key) if self.reaped is not None else 0
        into[program] = (count + 1, cpu_ms + process["cpuTimeMs"] + reaped,
                         max(peak, self._peaks.get(key, process["residentBytes"])))

    def programs(self) -> list[tuple[str, int, int, int]]:
        """(program, processes seen, CPU ms, largest RSS) over the run so far, the busiest first."""
        totals = dict(self.left_by_program)
        for process in self.current["processes"] if self.current else []:
            self._fold(process, totals)
        return sorted(((name, *figures) for name, figures in totals.items()), key=lambda p: (-p[2], -p[1], p[0]))

    @property
    def reaped_cpu_ms(self) -> int:
        """CPU time of the tree's processes that ended between samples, counted on the parents that waited."""
        return self.reaped.total_ms if self.reaped is not None else 0

    def _reaped_by_key(self) -> dict[Key, int]:
        if self.reaped is None or self.current is None:
            return {}
        keys = ((p["pid"], p["startTimeMs"]) for p in self.current["processes"])
        return {key: self.reaped.reaped(key) for key in keys}

    def _rebuild(self) -> None:
        processes = self.current["processes"] if self.current else []
        rows = build_rows(processes, self.sort_by, io_rates=self.io, cpu_percents=self.cpu, flat=self.flat,
                          reaped_cpu_ms=self._reaped_by_key())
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
            self.detail.history = sorted(snapshots, key=lambda s: int(s["sequence"]))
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
            fit([Segment(self._title(width), "title")], width),
            fit([Segment(machine_line(self.machine), "machine")], width),
            fit([Segment(totals_line(self.totals()), "totals")], width),
            [Segment(column_header(width), "header")],
        ]
        footer = [[Segment(cut(text, width), style)] for text, style in self._footer(width)]
        room = max(0, height - len(top) - len(footer))
        if self.detail is not None and self.rows:
            body = [fit([Segment(text, "plain")], width) for text in self._detail_lines(width, now_unix_ms)]
            body = body[:room]
        else:
            body = self._row_lines(width, room)
        lines = (top + body)[: max(0, height - len(footer))]
        lines.extend([] for _ in range(height - len(footer) - len(lines)))
        return (lines + footer)[-height:]

    def totals(self) -> Totals:
        """The tree's figures now, with the CPU of its processes that ended between samples: the CPU share since
        the snapshot before, the CPU time since the start."""
        totals = tree_totals(self._all_rows(), self.run_cpu_ms + self.reaped_cpu_ms)
        return replace(totals, cpu_percent=totals.cpu_percent + (0.0 if self.ended else self.reaped_rate))

    def _all_rows(self) -> list[Row]:
        if not self.filter_text:
            return self.rows
        processes = self.current["processes"] if self.current else []
        return build_rows(processes, self.sort_by, io_rates=self.io, cpu_percents=self.cpu, flat=True,
                          reaped_cpu_ms=self._reaped_by_key())

    def _row_lines(self, width: int, room: int) -> list[Line]:
        self.page_rows = max(1, room)
        if not self.rows:
            text = self.message or ("no rows match the filter" if self.filter_text else "no processes in the tree")
            return [fit([Segment(text, "plain")], width)] if room else []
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
        rows = (self.run_cpu_ms + self.reaped_cpu_ms) / 1000
        unseen = f"{self.reaped_cpu_ms / 1000:.2f} s unseen"
        if info.cpu_time_ms is not None:
            cpu = f"CPU {info.cpu_time_ms / 1000:.2f} s, rows {rows:.2f} s ({unseen})"
        else:
            cpu = f"CPU in the rows {rows:.2f} s ({unseen})"
        peak = f"peak resident: tree {short_bytes(self.peak_tree_bytes)} (RSS summed)"
        if info.largest_peak_bytes is not None:
            peak += f", largest waited for {short_bytes(info.largest_peak_bytes)}"
        lines = [f"{info.status_text} after {info.wall_ms / 1000:.2f} s; {cpu}", peak]
        ranked = self.programs()[:4]
        if ranked:
            lines.append("by program: " + ", ".join(f"{printable(name)} ({count}) {cpu_ms / 1000:.2f} s"
                                                    for name, count, cpu_ms, _ in ranked))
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
            lines[0] += f" ({age(now_unix_ms - row.start_time_ms)} ago)"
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


