#!/usr/bin/env python3
"""cpu_rates: the CPU of every process between two snapshots, a process new since the earlier one counted from its
start, so that the rates of a run add up to the CPU time its processes used."""

from __future__ import annotations

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from client_fixtures import sample, snapshot  # noqa: E402
from treemon_client import CpuRate, cpu_rates  # noqa: E402


class CpuRatesTest(unittest.TestCase):
    def test_each_process_of_the_later_snapshot(self) -> None:
        # The earlier pass ran at 10.400 s, the later one 500 ms after it.
        previous = snapshot(10_400, [sample(10, 5_000, cpu_ms=1_000), sample(11, 5_000, cpu_ms=300),
                                     sample(12, 9_000, cpu_ms=50)])
        current = snapshot(10_900, [
            sample(10, 5_000, cpu_ms=1_250),  # seen in both: its growth, 250 ms in 500
            sample(11, 10_000, cpu_ms=120),   # the pid of 11 reused by a process started in the pass's second: new
            sample(12, 9_000, cpu_ms=40),     # a counter that went down (a mixed-up pair): 0, never negative
            sample(13, 11_000, cpu_ms=400),   # started after the pass: all of its CPU time
            sample(14, 9_000, cpu_ms=700),    # new to the tree but started before the pass's second: 0
        ])
        self.assertEqual(cpu_rates(previous, current), {
            (10, 5_000): CpuRate(50.0, 250),
            (11, 10_000): CpuRate(24.0, 120),
            (12, 9_000): CpuRate(0.0, 0),
            (13, 11_000): CpuRate(80.0, 400),
            (14, 9_000): CpuRate(0.0, 0),
        })

    def test_no_time_between_the_snapshots_gives_zero(self) -> None:
        previous = snapshot(10_000, [sample(10, 5_000)])
        for at_ms in (10_000, 9_000):
            with self.subTest(at_ms=at_ms):
                rates = cpu_rates(previous, snapshot(at_ms, [sample(10, 5_000, cpu_ms=100),
                                                             sample(11, 10_000, cpu_ms=100)]))
                self.assertEqual(rates, {(10, 5_000): CpuRate(0.0, 0), (11, 10_000): CpuRate(0.0, 0)})

    def test_the_rates_of_a_run_add_up_to_its_cpu_time(self) -> None:
        # Short workers that each live through two or three passes 250 ms apart, and one that lives in only one.
        # Counted from their start, every millisecond up to a process's last sample is in some rate; treemon's own
        # cpuPercent, 0 at a first sample, would lose the first interval of each.
        lives = {20: (0, 3, [60, 200, 230]), 21: (1, 3, [10, 180]), 22: (2, 3, [240]), 23: (3, 5, [90, 330])}
        snapshots = [snapshot(100_000, [])]
        for index in range(1, 6):
            at_ms = 100_000 + 250 * index
            processes = [sample(pid, 100_000, cpu_ms=cpu[index - 1 - born])
                         for pid, (born, end, cpu) in lives.items() if born < index <= min(end, born + len(cpu))]
            snapshots.append(snapshot(at_ms, processes))
        counted = sum(rate.used_ms for earlier, later in zip(snapshots, snapshots[1:])
                      for rate in cpu_rates(earlier, later).values())
        self.assertEqual(counted, sum(cpu[-1] for _, _, cpu in lives.values()))


if __name__ == "__main__":
    unittest.main()
