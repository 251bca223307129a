#!/usr/bin/env python3
"""The pure parts of treemon-top and treemon-run: units, tree order, the screen at a given size, the run's
per-process accounting, the summary and the chart. No terminal and no treemon needed."""

from __future__ import annotations

import os
import sys
import unittest
import xml.etree.ElementTree as ElementTree
from typing import Any

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path[:0] = [os.path.join(ROOT, "tools"), os.path.join(ROOT, "clients", "python")]

import treemon_format as fmt  # noqa: E402
import treemon_run_report as run_report  # noqa: E402
import treemon_top_view as top_view  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"


def process(pid: int, ppid: int, *, start: int = 1_000, cpu: float | None = 0.0, cpu_ms: int = 0, rss: int = 0,
            read: int = 0, written: int = 0, command: str = "", status: str = "Sleep") -> dict[str, Any]:
    return {"pid": pid, "ppid": ppid, "startTimeMs": start, "runTimeMs": 0, "name": command.split(" ")[0] or "x",
            "command": command or f"proc{pid}", "status": status, "cpuPercent": cpu, "cpuTimeMs": cpu_ms,
            "residentBytes": rss, "virtualBytes": 2 * rss, "ioReadBytes": read, "ioWriteBytes": written,
            "ioSemantics": "storage"}


def snapshot(sequence: int, at_ms: int, processes: list[dict[str, Any]]) -> dict[str, Any]:
    return {"version": 3, "type": "snapshot", "sequence": sequence, "sampledAtUnixMs": at_ms,
            "collectionDurationMicros": 100, "scannedProcessCount": 50, "retainedProcessCount": len(processes),
            "inaccessibleProcessCount": 0, "externalProcesses": [], "processes": processes}


def text_of(line: top_view.Line) -> str:
    return "".join(segment.text for segment in line)


class UnitsTest(unittest.TestCase):
    def test_sizes_stay_within_their_column_and_round_across_unit_boundaries(self) -> None:
        cases = [
            (0, "0", "0 B"),
            (1023, "1023", "1023 B"),
            (1024, "1.0K", "1.00 KiB"),
            (10 * 1024 - 1, "10K", "10.0 KiB"),  # 9.999 KiB rounds into the next width, not to "10.0K"
            (1023 * 1024 + 1000, "1.0M", "1.00 MiB"),
            (1024**2 - 1, "1.0M", "1.00 MiB"),
            (5 * 1024**3 // 2, "2.5G", "2.50 GiB"),
            (-5, "0", "0 B"),
            (1024**7, "1024E", "1024.0 EiB"),
        ]
        for count, compact, human in cases:
            with self.subTest(count=count):
                self.assertEqual(fmt.compact_bytes(count), compact)
                self.assertEqual(fmt.human_bytes(count), human)
                if count < 1024**7:
                    self.assertLessEqual(len(fmt.compact_bytes(count)), 5)

    def test_cpu_seconds_give_up_decimals_before_the_width(self) -> None:
        for milliseconds, text in [(0, "0.00"), (1234, "1.23"), (1_234_560, "1234.56"), (12_345_670, "12345.7"),
                                   (123_456_700, "123457"), (-5, "0.00")]:
            with self.subTest(milliseconds=milliseconds):
                self.assertEqual(fmt.cpu_seconds(milliseconds), text)
                self.assertLessEqual(len(fmt.cpu_seconds(milliseconds)), 7)

    def test_long_durations(self) -> None:
        for seconds, text in [(60, "1 min 00 s"), (245.9, "4 min 05 s"), (3599, "59 min 59 s"), (7380, "2 h 03 min")]:
            with self.subTest(seconds=seconds):
                self.assertEqual(fmt.duration(seconds), text)

    def test_cut_and_printable(self) -> None:
        self.assertEqual(fmt.cut("make -j8", 8), "make -j8")
        self.assertEqual(fmt.cut("make -j8", 5), "make\u2026")
        self.assertEqual(fmt.cut("make", 0), "")
        self.assertEqual(fmt.printable("a\tb\nc\x7f"), "a b c ")


class TreeOrderTest(unittest.TestCase):
    # 10 -> {11 -> 13, 12}; 20 names an absent parent; 30 and 31 are each other's parent.
    PROCESSES = [process(13, 11, cpu=5.0, rss=300), process(12, 10, cpu=90.0, rss=100), process(31, 30),
                 process(10, 1, cpu=1.0, rss=50), process(11, 10, cpu=2.0, rss=900), process(20, 99, cpu=50.0),
                 process(30, 31)]

    def order(self, sort_by: str) -> list[tuple[int, int]]:
        rows = top_view.build_rows(self.PROCESSES, {}, sort_by)
        return [(row.depth, row.pid) for row in rows]

    def test_children_follow_their_parent_and_siblings_follow_the_sort_key(self) -> None:
        self.assertEqual(self.order("pid"), [(0, 10), (1, 11), (2, 13), (1, 12), (0, 20), (0, 30), (1, 31)])
        self.assertEqual(self.order("cpu"), [(0, 20), (0, 10), (1, 12), (1, 11), (2, 13), (0, 30), (1, 31)])
        self.assertEqual(self.order("memory"), [(0, 10), (1, 11), (2, 13), (1, 12), (0, 20), (0, 30), (1, 31)])

    def test_a_deep_chain_does_not_exhaust_the_stack(self) -> None:
        chain = [process(pid, pid - 1) for pid in range(2, 5002)]
        rows = top_view.build_rows(chain, {}, "cpu")
        self.assertEqual([row.depth for row in rows], list(range(5000)))


class TopScreenTest(unittest.TestCase):
    STATE = top_view.ViewState(subject="make -j8", interval_ms=1000, sort_by="cpu")

    def tree(self, children: int) -> list[dict[str, Any]]:
        processes = [process(100, 1, cpu=3.0, cpu_ms=5000, rss=8 << 20, command="make -j8")]
        processes += [process(200 + n, 100, cpu=float(n), cpu_ms=10 * n, rss=(n + 1) << 20,
                              command=f"cc -c file{n}.c\t-O2") for n in range(children)]
        return processes

    def test_an_80_by_24_screen_shows_units_totals_and_the_tree_indented(self) -> None:
        rows = top_view.build_rows(self.tree(3), {}, "cpu")
        lines = [text_of(line) for line in top_view.render(self.STATE, rows, 80, 24)]
        self.assertEqual(len(lines), 24)
        self.assertTrue(all(len(line) <= 80 for line in lines), lines)
        self.assertIn("every 1 s, by CPU", lines[0])
        self.assertEqual(lines[1], "tree 4 procs  CPU 6.0 % 5.03 s  RES 14 MiB  rd 0 B/s  wr 0 B/s")
        for unit in ("CPU%", "CPU s", "RES B", "RD B/s", "WR B/s", "COMMAND"):
            self.assertIn(unit, lines[2])
        parent, first_child = lines[3], lines[4]
        self.assertRegex(parent, r"^\s+100\s+3\.0 \[\s*\]\s+5\.00\s+8\.0M\s+-\s+-\s+Sleep make -j8$")
        self.assertRegex(first_child, r"^\s+202\s+2\.0 ")
        self.assertEqual(first_child.index("cc -c file2.c -O2"), parent.index("make -j8") + 2)
        self.assertEqual(lines[-1], top_view.HELP_TEXT)

    def test_rows_that_do_not_fit_are_counted_and_every_size_is_respected(self) -> None:
        rows = top_view.build_rows(self.tree(40), {}, "pid")
        lines = [text_of(line) for line in top_view.render(self.STATE, rows, 80, 24)]
        self.assertEqual(len(lines), 24)
        self.assertEqual(lines[-2], "  ... 22 more")
        for width, height in [(200, 60), (60, 10), (30, 5), (10, 2), (1, 1), (0, 0)]:
            with self.subTest(width=width, height=height):
                screen = top_view.render(self.STATE, rows, width, height)
                self.assertEqual(len(screen), height)
                if height:
                    self.assertEqual(text_of(screen[-1]), top_view.HELP_TEXT[:width])
                self.assertTrue(all(len(text_of(line)) <= width for line in screen))

    def test_rates_come_only_for_the_same_process(self) -> None:
        processes = [process(100, 1, start=2_000)]
        reused = {(100, 1_000): top_view.Rate(4096.0, 0.0)}
        same = {(100, 2_000): top_view.Rate(4096.0, 2.5 * 1024**2)}
        self.assertIsNone(top_view.build_rows(processes, reused, "cpu")[0].rate)
        row = top_view.build_rows(processes, same, "cpu")[0]
        self.assertIn(" 4.0K   2.5M ", text_of(top_view.format_row(row, 80)))

    def test_empty_tree_and_waiting_message(self) -> None:
        waiting = top_view.ViewState("pid 5", 250, "pid", message="waiting for the first sample...")
        self.assertIn("waiting for the first sample...", [text_of(l) for l in top_view.render(waiting, [], 80, 24)])
        empty = [text_of(l) for l in top_view.render(self.STATE, [], 80, 24)]
        self.assertIn("no processes in the tree", empty)

    def test_cpu_bar_and_interval_steps(self) -> None:
        self.assertEqual(top_view.cpu_bar(0.0), "[        ]")
        self.assertEqual(top_view.cpu_bar(50.0), "[||||    ]")
        self.assertEqual(top_view.cpu_bar(None), "[        ]")
        self.assertEqual(top_view.cpu_bar(250.0), "[|||||||+]")
        self.assertEqual(top_view.next_interval(1000, slower=True), 2000)
        self.assertEqual(top_view.next_interval(1000, slower=False), 500)
        self.assertEqual(top_view.next_interval(250, slower=False), 250)
        self.assertEqual(top_view.next_interval(60000, slower=True), 60000)
        self.assertEqual(top_view.next_interval(700, slower=False), 500)


class RunRecorderTest(unittest.TestCase):
    START_MS = 1_700_000_000_000

    def record(self, *snapshots: dict[str, Any]) -> run_report.RunRecorder:
        recorder = run_report.RunRecorder(self.START_MS)
        for snap in snapshots:
            recorder.add(snap, {})
        return recorder

    def test_each_process_counts_with_its_last_sample_and_a_reused_pid_is_another_process(self) -> None:
        at = self.START_MS
        recorder = self.record(
            snapshot(1, at + 250, [process(10, 1, cpu_ms=0, rss=1 << 20, command="make -j8"),
                                   process(11, 10, cpu_ms=100, rss=5 << 20, command="sh -c cc")]),
            # 11 execs and exits after this sample; its 400 ms count, whatever it did after.
            snapshot(2, at + 500, [process(10, 1, cpu_ms=10, rss=1 << 20, command="make -j8"),
                                   process(11, 10, cpu_ms=400, rss=7 << 20, command="cc -c a.c")]),
            # 10 is a zombie: its arguments are gone and its command is only its name.
            snapshot(3, at + 750, [process(10, 1, cpu_ms=20, rss=2 << 20, command="make", status="Zombie"),
                                   process(11, 10, start=2_000, cpu_ms=30, rss=1 << 20)]),
        )
        summary = recorder.summary("make", "exited with status 0", 800, 250, top=5)
        self.assertEqual(summary.cpu_time_ms, 20 + 400 + 30)
        self.assertEqual(summary.process_count, 3)
        self.assertEqual(summary.sample_count, 3)
        # The tree's peak is the largest sum in one sample (8 MiB), not the sum of each process's peak (10 MiB).
        self.assertEqual(summary.peak_resident_bytes, 8 << 20)
        self.assertEqual([(r.pid, r.start_time_ms) for r in summary.top_by_cpu],
                         [(11, 1_000), (11, 2_000), (10, 1_000)])
        self.assertEqual([r.peak_resident_bytes for r in summary.top_by_memory], [7 << 20, 2 << 20, 1 << 20])
        self.assertEqual([r.command for r in summary.top_by_cpu], ["cc -c a.c", "proc11", "make -j8"])

    def test_storage_of_a_child_its_parent_waited_for_counts_once(self) -> None:
        at = self.START_MS
        recorder = self.record(
            snapshot(1, at + 250, [process(10, 1, written=100), process(11, 10, written=8 << 20),
                                   process(12, 11, read=50, written=1)]),
            # 12 and then 11 were waited for: the kernel added their counters (with 11's late 1 MiB) to 10's.
            snapshot(2, at + 500, [process(10, 1, read=50, written=100 + (9 << 20) + 1),
                                   process(20, 10, written=7)]),
            # 20 exits while its parent 10 ends too: nothing is seen after it, so it counts on its own.
            snapshot(3, at + 750, [process(20, 10, written=7)]),
        )
        summary = recorder.summary("sh", "exited with status 0", 800, 250)
        self.assertEqual(summary.io_write_bytes, 100 + (9 << 20) + 1 + 7)
        self.assertEqual(summary.io_read_bytes, 50)

    def test_kernel_account_replaces_the_samples_of_the_processes_it_covers(self) -> None:
        at = self.START_MS
        recorder = run_report.RunRecorder(self.START_MS, root_pid=10)
        for snap in (
            snapshot(1, at + 250, [process(10, 1, cpu_ms=5), process(11, 10, cpu_ms=100), process(12, 11, cpu_ms=50),
                                   process(20, 10, cpu_ms=70)]),
            # 12 and 11 ended and were waited for; 20 lives on past the end, as does its child 21.
            snapshot(2, at + 500, [process(10, 1, cpu_ms=6), process(20, 10, cpu_ms=80), process(21, 20, cpu_ms=9)]),
            snapshot(3, at + 750, [process(10, 1, cpu_ms=7, status="Zombie"), process(20, 10, cpu_ms=90),
                                   process(21, 20, cpu_ms=10)]),
        ):
            recorder.add(snap, {})
        kernel = run_report.KernelUsage(cpu_time_ms=1000, max_resident_bytes=3 << 20)
        summary = recorder.summary("make", "exited with status 0", 800, 250, kernel=kernel)
        self.assertEqual(summary.cpu_time_ms, 1000 + 90 + 10)
        self.assertEqual(summary.sampled_cpu_time_ms, 7 + 100 + 50 + 90 + 10)
        text = run_report.summary_text(summary)
        self.assertIn("  CPU time, whole tree    1.100 s (138 % of one CPU on average)\n", text)
        self.assertIn("  CPU time in samples     0.257 s\n", text)
        self.assertIn("  largest process peak    3145728 bytes (3.00 MiB)\n", text)
        self.assertIn("kernel's own account", text)

    def test_csv_rows_carry_rates_and_an_older_snapshot_is_ignored(self) -> None:
        recorder = run_report.RunRecorder(self.START_MS)
        first = snapshot(5, self.START_MS + 1000, [process(10, 1, cpu=None, written=0, command="a,\"b\"")])
        rows = recorder.add(first, {})
        assert rows is not None
        self.assertEqual(len(rows), 1)
        row = dict(zip(run_report.CSV_COLUMNS, rows[0]))
        self.assertEqual((row["elapsed_ms"], row["cpu_percent"], row["io_write_bytes_per_second"]), (1000, "", ""))
        rows = recorder.add(snapshot(6, self.START_MS + 1500, [process(10, 1, cpu=12.345, written=4096)]),
                            {(10, 1_000): (0.0, 8192.0)})
        assert rows is not None
        row = dict(zip(run_report.CSV_COLUMNS, rows[0]))
        self.assertEqual((row["cpu_percent"], row["io_write_bytes_per_second"]), ("12.35", "8192"))
        self.assertIsNone(recorder.add(snapshot(4, self.START_MS + 900, []), {}))
        self.assertEqual(len(recorder.points), 2)


class ChartAndSummaryTest(unittest.TestCase):
    def recorded(self, processes: int) -> tuple[run_report.RunRecorder, run_report.Summary]:
        start = 1_700_000_000_000
        recorder = run_report.RunRecorder(start)
        for sequence in range(1, 6):
            recorder.add(snapshot(sequence, start + 250 * sequence, [
                process(100 + n, 1 if n == 0 else 100, cpu=10.0 * n, cpu_ms=sequence * 10 * n, rss=(n + 1) << 20,
                        command=f"worker <{n}> & \"co\"") for n in range(processes)]), {})
        # One process seen in a single sample.
        recorder.add(snapshot(6, start + 1500, [process(999, 100, cpu_ms=5000, rss=1 << 30)]), {})
        return recorder, recorder.summary("sh -c 'a < b'", "exited with status 0", 1600, 250, top=3)

    def test_the_chart_is_well_formed_with_one_series_per_charted_process_in_each_panel(self) -> None:
        recorder, summary = self.recorded(8)
        charted = run_report.charted_processes(summary)
        self.assertEqual([r.pid for r in charted], [999, 107, 106])
        root = ElementTree.fromstring(run_report.chart_svg(recorder, summary).encode())
        expected = ["tree"] + [f"{r.pid}-{r.start_time_ms}" for r in charted]
        panels = root.findall(f"{SVG}g[@class='panel']")
        self.assertEqual([p.get("data-panel") for p in panels], ["cpu", "memory"])
        for panel in panels:
            series = panel.findall(f"{SVG}g[@class='series']")
            self.assertEqual([s.get("data-series") for s in series], expected)
            texts = " ".join(t.text or "" for t in panel.iter(f"{SVG}text"))
            self.assertIn("time since start (s)", texts)
        legend = root.findall(f".//{SVG}g[@class='legend-entry']")
        self.assertEqual([e.get("data-series") for e in legend], expected)
        labels = " ".join(t.text or "" for t in root.iter(f"{SVG}text"))
        self.assertIn("CPU (% of one CPU)", labels)
        self.assertIn("resident memory (GiB)", labels)
        self.assertIn("worker <7> & \"co\"", labels)

    def test_a_run_without_samples_still_charts_and_summarises(self) -> None:
        recorder = run_report.RunRecorder(0)
        summary = recorder.summary("true", "exited with status 0", 3, 250)
        root = ElementTree.fromstring(run_report.chart_svg(recorder, summary).encode())
        self.assertEqual(len(root.findall(f".//{SVG}g[@class='series']")), 2)
        text = run_report.summary_text(summary)
        self.assertIn("CPU time, whole tree    0.000 s", text)
        self.assertIn("processes seen          0 in 0 samples", text)

    def test_summary_names_the_figures_with_units_and_the_footnote(self) -> None:
        _, summary = self.recorded(2)
        text = run_report.summary_text(summary)
        self.assertIn("treemon-run: sh -c 'a < b' exited with status 0\n", text)
        self.assertIn("  wall time               1.600 s\n", text)
        self.assertIn("  CPU time, whole tree    5.050 s (316 % of one CPU on average)\n", text)
        self.assertIn("  peak tree resident      1073741824 bytes (1.00 GiB)\n", text)
        self.assertIn("top processes by CPU time", text)
        self.assertIn("top processes by peak resident memory", text)
        self.assertIn("starts and ends between two samples, is not counted", text)

    def test_nice_ticks(self) -> None:
        for maximum, ticks in [(0, [0.0, 1.0]), (1, [0, 0.2, 0.4, 0.6, 0.8, 1.0]), (97.3, [0, 20, 40, 60, 80, 100]),
                               (1.6, [0, 0.5, 1.0, 1.5, 2.0]), (230, [0, 50, 100, 150, 200, 250])]:
            with self.subTest(maximum=maximum):
                self.assertEqual(run_report.nice_ticks(maximum), ticks)


if __name__ == "__main__":
    unittest.main()
