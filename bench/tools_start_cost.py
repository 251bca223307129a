#!/usr/bin/env python3
"""What treemon-run adds to a short command: the wall time of the command alone and under treemon-run, each run
a number of times in turn, with the median, the spread and the difference of the medians.

  bench/tools_start_cost.py [--rounds N] [--treemon PATH] [-- COMMAND ARGS...]

Without a command it measures /bin/true and sleep 0.5. The command is started directly (no shell), as is
treemon-run, by the interpreter that runs the tools (/usr/bin/python3); every run's output is discarded. Run it on
a quiet machine: the figures are wall times."""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from typing import Sequence

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
RUN = os.path.join(ROOT, "tools", "treemon-run")


def wall_ms(command: Sequence[str], environment: dict[str, str]) -> float:
    started = time.perf_counter()
    subprocess.run(list(command), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=environment, check=False)
    return (time.perf_counter() - started) * 1000


def main(argv: Sequence[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--treemon", default=os.path.join(ROOT, "build", "release", "treemon"))
    parser.add_argument("--python", default="/usr/bin/python3")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    arguments = parser.parse_args(argv)
    command = arguments.command[1:] if arguments.command[:1] == ["--"] else arguments.command
    commands = [command] if command else [["/bin/true"], ["sleep", "0.5"]]
    environment = {**os.environ, "TREEMON_BINARY": arguments.treemon}
    print(f"{'command':<16} {'alone ms':>10} {'treemon-run ms':>15} {'added ms':>9}  (median ± stdev of "
          f"{arguments.rounds} rounds)")
    for each in commands:
        alone: list[float] = []
        measured: list[float] = []
        wrapped = [arguments.python, RUN, "-o", os.devnull, "--", *each]
        wall_ms(wrapped, environment)  # warm the caches once
        for _ in range(arguments.rounds):
            alone.append(wall_ms(each, environment))
            measured.append(wall_ms(wrapped, environment))
        added = statistics.median(measured) - statistics.median(alone)
        print(f"{' '.join(each):<16} {statistics.median(alone):>6.1f} ±{statistics.stdev(alone):>4.1f} "
              f"{statistics.median(measured):>10.1f} ±{statistics.stdev(measured):>4.1f} {added:>9.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
