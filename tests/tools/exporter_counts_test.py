#!/usr/bin/env python3
"""treemon-exporter's totals: passes written by hand, one scenario per row, checked against what the tree and its
commands really used. Each scenario is a list of passes; each pass is the processes treemon reported."""

from __future__ import annotations

import os
import sys
import unittest
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tools"), os.path.join(HERE, "..", "..", "clients", "python")]

from treemon_exporter_counts import TreeCounts, TreeFigures, largest_processes, tree_members  # noqa: E402

RESTART = "restart"  # a pass marker: treemon was started again before the next pass


def proc(pid: int, ppid: int, start_s: int, name: str, cpu_ms: int = 0, read: int = 0, written: int = 0,
         resident: int = 0) -> Any:
    return {"pid": pid, "ppid": ppid, "startTimeMs": start_s * 1000, "name": name, "cpuTimeMs": cpu_ms,
            "ioReadBytes": read, "ioWriteBytes": written, "residentBytes": resident}


def run(passes: list[Any]) -> list[TreeFigures]:
    counts = TreeCounts("tree")
    figures = []
    for members in passes:
        if members == RESTART:
            counts.treemon_restarted()
        else:
            figures.append(counts.add_pass(members))
    return figures


def command_totals(figures: TreeFigures) -> dict[str, tuple[int, int, int]]:
    return {c.name: (c.usage.cpu_ms, c.usage.read_bytes, c.usage.written_bytes) for c in figures.commands}


class TotalsTest(unittest.TestCase):
    def test_scenarios(self) -> None:
        # (what, passes, tree totals after the last pass as (cpu ms, read, written), per command likewise)
        cases: list[tuple[str, list[Any], tuple[int, int, int], dict[str, tuple[int, int, int]]]] = [
            ("a process's first pass adds all it used since it started, later passes what it grew by",
             [[proc(10, 1, 100, "sh", 500)], [proc(10, 1, 100, "sh", 700)]],
             (700, 0, 0), {"sh": (700, 0, 0)}),
            ("a process that ended keeps its part of the totals",
             [[proc(10, 1, 100, "sh", 100), proc(11, 10, 101, "cc", 900)], [proc(10, 1, 100, "sh", 150)]],
             (1050, 0, 0), {"sh": (150, 0, 0), "cc": (900, 0, 0)}),
            ("a pid handed to a new process is a new process: its whole time counts, however small",
             [[proc(10, 1, 100, "sh"), proc(11, 10, 101, "cc", 900)],
              [proc(10, 1, 100, "sh"), proc(11, 10, 105, "cc", 300)]],
             (1200, 0, 0), {"sh": (0, 0, 0), "cc": (1200, 0, 0)}),
            ("after a restart a start read a second later is the same process: only its growth counts",
             [[proc(10, 1, 100, "sh", 400)], RESTART, [proc(10, 1, 101, "sh", 450)]],
             (450, 0, 0), {"sh": (450, 0, 0)}),
            ("after a restart a start two seconds off is a new process holding the pid",
             [[proc(10, 1, 100, "sh", 400)], RESTART, [proc(10, 1, 102, "sh", 50)]],
             (450, 0, 0), {"sh": (450, 0, 0)}),
            ("a process that execs counts its later growth under its new name",
             [[proc(10, 1, 100, "sh", 100)], [proc(10, 1, 100, "make", 300)]],
             (300, 0, 0), {"sh": (100, 0, 0), "make": (200, 0, 0)}),
            ("a child waited for: its bytes come back in its parent's counters and count once, with what it wrote "
             "after its last pass",
             [[proc(10, 1, 100, "sh", written=1000), proc(11, 10, 101, "dd", written=4000)],
              [proc(10, 1, 100, "sh", written=1000 + 5000 + 10)]],
             (0, 0, 6010), {"sh": (0, 0, 2010), "dd": (0, 0, 4000)}),
            ("the parent's read may come just before the reap: the credit waits one more pass",
             [[proc(10, 1, 100, "sh", read=7), proc(11, 10, 101, "cat", read=3000)],
              [proc(10, 1, 100, "sh", read=7)],
              [proc(10, 1, 100, "sh", read=3007)]],
             (0, 3007, 0), {"sh": (0, 7, 0), "cat": (0, 3000, 0)}),
            ("a credit not paid off within two passes is dropped: the parent's own later writes count",
             [[proc(10, 1, 100, "sh"), proc(11, 10, 101, "dd", written=4000)],
              [proc(10, 1, 100, "sh")], [proc(10, 1, 100, "sh")], [proc(10, 1, 100, "sh", written=500)]],
             (0, 0, 4500), {"sh": (0, 0, 500), "dd": (0, 0, 4000)}),
            ("a child and its own child leaving together: the grandchild's bytes reach the grandparent once",
             [[proc(10, 1, 100, "sh"), proc(11, 10, 101, "make", written=100),
               proc(12, 11, 102, "dd", written=2000)],
              [proc(10, 1, 100, "sh", written=2100)]],
             (0, 0, 2100), {"sh": (0, 0, 0), "make": (0, 0, 100), "dd": (0, 0, 2000)}),
            ("the same, pids handed out again from the bottom: children are settled before their parents",
             [[proc(90, 1, 100, "sh"), proc(95, 90, 101, "make", written=100),
               proc(12, 95, 101, "dd", written=2000)],
              [proc(90, 1, 100, "sh", written=2100)]],
             (0, 0, 2100), {"sh": (0, 0, 0), "make": (0, 0, 100), "dd": (0, 0, 2000)}),
            ("a child and its parent leaving in one pass are taken as waited for, even if the child was adopted "
             "outside the tree instead: then its credit holds back its grandparent's own bytes for two passes",
             [[proc(10, 1, 100, "sh"), proc(11, 10, 101, "make"), proc(12, 11, 102, "dd", written=2000)],
              [proc(10, 1, 100, "sh", written=300)], [proc(10, 1, 100, "sh", written=300)],
              [proc(10, 1, 100, "sh", written=900)]],
             (0, 0, 2600), {"sh": (0, 0, 600), "make": (0, 0, 0), "dd": (0, 0, 2000)}),
            ("a root that ends hands nothing on: its parent is outside the tree",
             [[proc(10, 1, 100, "sh", written=50), proc(11, 10, 101, "dd", written=2000)], [], []],
             (0, 0, 2050), {"sh": (0, 0, 50), "dd": (0, 0, 2000)}),
            ("a counter read lower (never for one process, but a pass may be odd) takes nothing away",
             [[proc(10, 1, 100, "sh", 500, 50, 60)], [proc(10, 1, 100, "sh", 400, 40, 30)],
              [proc(10, 1, 100, "sh", 600, 50, 60)]],
             (600, 50, 60), {"sh": (600, 50, 60)}),
        ]
        for what, passes, tree, commands in cases:
            with self.subTest(what):
                figures = run(passes)
                last = figures[-1]
                self.assertEqual((last.usage.cpu_ms, last.usage.read_bytes, last.usage.written_bytes), tree)
                self.assertEqual(command_totals(last), commands)
                for before, after in zip(figures, figures[1:]):
                    self.assertLessEqual(before.usage.cpu_ms, after.usage.cpu_ms)
                    self.assertLessEqual(before.usage.written_bytes, after.usage.written_bytes)

    def test_gauges_count_the_latest_pass_and_keep_ended_commands_at_zero(self) -> None:
        figures = run([[proc(10, 1, 100, "sh", resident=100), proc(11, 10, 101, "sleep", resident=10),
                        proc(12, 10, 101, "sleep", resident=20)],
                       [proc(10, 1, 100, "sh", resident=100)]])
        self.assertEqual([(f.processes, f.resident_bytes) for f in figures], [(3, 130), (1, 100)])
        self.assertEqual([(c.name, c.processes, c.resident_bytes) for c in figures[0].commands],
                         [("sh", 1, 100), ("sleep", 2, 30)])
        self.assertEqual([(c.name, c.processes, c.resident_bytes) for c in figures[1].commands],
                         [("sh", 1, 100), ("sleep", 0, 0)])


class MembersTest(unittest.TestCase):
    def test_the_tree_below_a_root_as_treemon_follows_it(self) -> None:
        machine = [proc(10, 1, 100, "sh"), proc(11, 10, 101, "make"), proc(12, 11, 102, "cc"),
                   proc(13, 1, 100, "other"),
                   proc(14, 12, 50, "stale")]  # names pid 12 as its parent, but started before it: not a child
        cases = [((10, 100_000), [10, 11, 12]), ((11, 101_000), [11, 12]), ((10, 99_000), []), ((99, 100_000), [])]
        for (pid, start_ms), expected in cases:
            with self.subTest(root=(pid, start_ms)):
                self.assertEqual(sorted(p["pid"] for p in tree_members(machine, pid, start_ms)), expected)

    def test_per_process_series_go_to_the_largest_cpu_users_up_to_the_cap(self) -> None:
        first = run([[proc(10, 1, 100, "sh", 5), proc(11, 10, 101, "cc", 900), proc(12, 10, 101, "ld", 300)]])[0]
        chosen, left_out = largest_processes([first], 2)
        self.assertEqual([process.pid for _, process in chosen], [11, 12])
        self.assertEqual(left_out, 1)


if __name__ == "__main__":
    unittest.main()
