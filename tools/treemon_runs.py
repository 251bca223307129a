"""treemon-run --runs N: the figures of several runs of one command side by side, with their mean, standard
deviation (of the sample, n - 1), minimum and maximum, as text and JSON. Pure: summaries in, text and dicts out."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Sequence

from treemon_format import cut, human_bytes, printable
from treemon_run_report import Summary, summary_json


_SIGMA = "\u03c3"


@dataclass(frozen=True)
class Spread:
    mean: float
    stddev: float  # 0 for a single run
    minimum: float
    maximum: float


def spread(values: Sequence[float]) -> Spread:
    mean = sum(values) / len(values)
    variance = sum((v - mean) ** 2 for v in values) / (len(values) - 1) if len(values) > 1 else 0.0
    return Spread(mean, math.sqrt(variance), min(values), max(values))


def _largest_peak(summary: Summary) -> int:
    return summary.largest_process_peak_bytes if summary.largest_process_peak_bytes is not None else 0


# (JSON name, text name, figure of one run, how a value is shown)
_FIGURES: tuple[tuple[str, str, Callable[[Summary], float], Callable[[float], str]], ...] = (
    ("wallMs", "wall time", lambda s: s.wall_ms, lambda v: f"{v / 1000:.3f} s"),
    ("cpuMs", "CPU time", lambda s: s.cpu_time_ms, lambda v: f"{v / 1000:.3f} s"),
    ("largestProcessPeakBytes", "largest waited for", _largest_peak, human_bytes),
    ("peakTreeResidentBytes", "peak tree resident", lambda s: s.peak_resident_bytes, human_bytes),
    ("readBytes", "storage read", lambda s: s.io_read_bytes, human_bytes),
    ("writtenBytes", "storage written", lambda s: s.io_write_bytes, human_bytes),
)


def runs_text(command: str, runs: Sequence[Summary], warmup: int, requested: int, width: int = 80) -> str:
    """The statistics of the runs, then one line per run."""
    statuses = sorted({run.status_text for run in runs})
    done = f"{len(runs)} of {requested} runs" if len(runs) < requested else f"{len(runs)} runs"
    after = f" after {warmup} warmup{'s' if warmup != 1 else ''}" if warmup else ""
    lines = [cut(f"treemon-run: {printable(command)}", width),
             f"  {done}{after}; {' / '.join(statuses)}",
             f"  {'':<22}{'mean':>11}{_SIGMA:>11}{'min':>11}{'max':>11}"]
    for _, name, value, shown in _FIGURES:
        figures = spread([value(run) for run in runs])
        lines.append(f"  {name:<22}{shown(figures.mean):>11}{shown(figures.stddev):>11}"
                     f"{shown(figures.minimum):>11}{shown(figures.maximum):>11}")
    lines += ["", f"  {'run':>4} {'wall s':>9} {'CPU s':>9} {'largest peak':>13} {'written':>11}  status"]
    for number, run in enumerate(runs, start=1):
        lines.append(f"  {number:>4} {run.wall_ms / 1000:>9.3f} {run.cpu_time_ms / 1000:>9.3f} "
                     f"{human_bytes(_largest_peak(run)):>13} {human_bytes(run.io_write_bytes):>11}  "
                     f"{cut(run.status_text, max(10, width - 53))}")
    return "\n".join(lines) + "\n"


def runs_json(command: str, argv: Sequence[str], runs: Sequence[Summary], warmup: int,
              requested: int) -> dict[str, Any]:
    """The runs as --json writes them with --runs: each run's summary and the statistics of each figure."""
    statistics = {}
    for key, _, value, _ in _FIGURES:
        figures = spread([value(run) for run in runs])
        statistics[key] = {"mean": figures.mean, "stddev": figures.stddev, "min": figures.minimum,
                           "max": figures.maximum}
    return {"command": command, "argv": list(argv), "runsRequested": requested, "warmup": warmup,
            "statistics": statistics, "runs": [summary_json(run) for run in runs]}
