"""The lines around treemon-top's rows, as text: the machine and the tree's totals above them, the detail pane's
sparklines of one process over treemon's history, the key help, and the interval steps of + and -. Pure."""

from __future__ import annotations

from typing import Any, Mapping, Sequence, cast

import treemon_client
from treemon_format import cpu_seconds, duration, short_bytes
from treemon_machine import Machine
from treemon_top_rows import Glyphs, Key, Totals

Snapshot = Mapping[str, Any]
INTERVAL_STEPS_MS = (250, 500, 1000, 2000, 5000, 10000, 30000, 60000)


def age(milliseconds: int) -> str:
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
        alone: Any = {**later, "processes": [sample]}
        rate = treemon_client.cpu_rates(cast(Any, earlier), alone).get(key)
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


def next_interval(interval_ms: int, slower: bool) -> int:
    """The next step up (slower) or down (faster) from the current interval, staying within the steps."""
    if slower:
        return next((step for step in INTERVAL_STEPS_MS if step > interval_ms), INTERVAL_STEPS_MS[-1])
    return next((step for step in reversed(INTERVAL_STEPS_MS) if step < interval_ms), INTERVAL_STEPS_MS[0])
