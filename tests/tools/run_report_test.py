#!/usr/bin/env python3
"""The pure parts of treemon-run: the per-process accounting of a run, the tree's CPU counted from each process's
start, the summary in text and JSON, and the chart. No treemon needed."""

from __future__ import annotations

import json
import os
import sys
import unittest
import xml.etree.ElementTree as ElementTree
from typing import Any

from fixtures import process, snapshot  # noqa: E402  (also puts the tools on the path)
import treemon_chart as chart  # noqa: E402
import treemon_run_report as run_report  # noqa: E402
import treemon_format as fmt  # noqa: E402
import treemon_reaped  # noqa: E402
import treemon_runs  # noqa: E402
import treemon_pss  # noqa: E402

SVG = "{http://www.w3.org/2000/svg}"


class RunRecorderTest(unittest.TestCase):
    START_MS = 1_700_000_000_000

    def record(self, *snapshots: dict[str, Any]) -> run_report.RunRecorder:
        recorder = run_report.RunRecorder(self.START_MS)
        for snap in snapshots:
            recorder.add(snap)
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
            recorder.add(snap)
        kernel = run_report.KernelUsage(cpu_time_ms=1000, max_resident_bytes=3 << 20)
        summary = recorder.summary("make", "exited with status 0", 800, 250, kernel=kernel)
        self.assertEqual(summary.cpu_time_ms, 1000 + 90 + 10)
        self.assertEqual(summary.sampled_cpu_time_ms, 7 + 100 + 50 + 90 + 10)
        text = run_report.summary_text(summary)
        self.assertIn("  CPU time, whole tree    1.100 s (138 % of one CPU)\n", text)
        self.assertIn("  CPU time in samples     0.257 s\n", text)
        self.assertIn("  largest waited for      3145728 bytes (3.00 MiB), the kernel's peak\n", text)
        self.assertIn("  largest sampled         0 bytes (0 B)\n", text)
        self.assertIn("kernel's account of the command", text)

    def test_csv_rows_carry_rates_and_an_older_snapshot_is_ignored(self) -> None:
        recorder = run_report.RunRecorder(self.START_MS)
        # Started before the run (start second 1): nothing of its CPU time is counted at its first sample.
        first = snapshot(5, self.START_MS + 1000, [process(10, 1, cpu=None, cpu_ms=70, command="a,\"b\"")])
        rows = recorder.add(first)
        assert rows is not None
        self.assertEqual(len(rows), 1)
        row = dict(zip(run_report.CSV_COLUMNS, rows[0]))
        self.assertEqual((row["elapsed_ms"], row["cpu_percent"], row["io_write_bytes_per_second"]),
                         (1000, "0.00", ""))
        rows = recorder.add(snapshot(6, self.START_MS + 1500, [process(10, 1, cpu=12.3, cpu_ms=132, written=4096,
                                                                       status="UninterruptibleDiskSleep")]))
        assert rows is not None
        row = dict(zip(run_report.CSV_COLUMNS, rows[0]))
        # The state as treemon-top's STATE column names it.
        self.assertEqual((row["cpu_percent"], row["io_write_bytes_per_second"], row["status"]), ("12.40", "8192", "Disk"))
        self.assertIsNone(recorder.add(snapshot(4, self.START_MS + 900, [])))
        self.assertEqual(len(recorder.points), 2)

    def test_the_tree_cpu_line_counts_every_process_from_its_start(self) -> None:
        # The command launched at 0.950 s into second 1_700_000_000 and started 30 ms later; short workers each
        # seen in one or two samples. treemon's cpuPercent is 0 at a first sample; the line does not depend on it.
        launched = self.START_MS + 950
        recorder = run_report.RunRecorder(launched + 30, root_pid=10, launched_unix_ms=launched)
        second = self.START_MS // 1000 * 1000
        runs = [
            [process(10, 1, start=second, cpu_ms=20), process(11, 10, start=second, cpu_ms=180, cpu=0.0)],
            [process(10, 1, start=second, cpu_ms=20), process(11, 10, start=second, cpu_ms=420, cpu=96.0),
             process(12, 10, start=second + 1000, cpu_ms=90, cpu=0.0)],
            [process(10, 1, start=second, cpu_ms=30), process(13, 10, start=second + 1000, cpu_ms=240, cpu=0.0)],
            [process(10, 1, start=second, cpu_ms=30)],
        ]
        for sequence, processes in enumerate(runs, start=1):
            recorder.add(snapshot(sequence, launched + 250 * sequence, processes))
        self.assertEqual([p.cpu_used_ms for p in recorder.points], [200, 240 + 90, 10 + 240, 0])
        self.assertEqual([p.cpu_percent for p in recorder.points], [80.0, 132.0, 100.0, 0.0])
        summary = recorder.summary("make", "exited with status 0", 800, 250,
                                   kernel=run_report.KernelUsage(1_000, 1 << 20, 700, 300))
        self.assertEqual(summary.charted_cpu_time_ms, 30 + 420 + 90 + 240)
        self.assertEqual(chart.coverage_text(summary),
                         "the tree's CPU line shows 78 % of the CPU time the kernel accounted (0.78 of 1.00 s)")


class ChartAndSummaryTest(unittest.TestCase):
    def recorded(self, processes: int) -> tuple[run_report.RunRecorder, run_report.Summary]:
        start = 1_700_000_000_000
        recorder = run_report.RunRecorder(start)
        for sequence in range(1, 6):
            recorder.add(snapshot(sequence, start + 250 * sequence, [
                process(100 + n, 1 if n == 0 else 100, cpu=10.0 * n, cpu_ms=sequence * 10 * n, rss=(n + 1) << 20,
                        command=f"worker <{n}> & \"co\"") for n in range(processes)]))
        # One process seen in a single sample.
        recorder.add(snapshot(6, start + 1500, [process(999, 100, cpu_ms=5000, rss=1 << 30)]))
        return recorder, recorder.summary("sh -c 'a < b'", "exited with status 0", 1600, 250, top=3)

    def test_the_chart_is_well_formed_with_one_series_per_charted_process_in_each_panel(self) -> None:
        recorder, summary = self.recorded(8)
        charted = chart.charted_processes(summary)
        self.assertEqual([r.pid for r in charted], [999, 107, 106])
        root = ElementTree.fromstring(chart.chart_svg(recorder, summary).encode())
        expected = ["tree"] + [f"{r.pid}-{r.start_time_ms}" for r in charted]
        panels = root.findall(f"{SVG}g[@class='panel']")
        self.assertEqual([p.get("data-panel") for p in panels], ["cpu", "memory", "storage"])
        for panel in panels:
            series = panel.findall(f"{SVG}g[@class='series']")
            self.assertEqual([s.get("data-series") for s in series], expected)
            texts = " ".join(t.text or "" for t in panel.iter(f"{SVG}text"))
            self.assertIn("time since start (s)", texts)
        legend = root.findall(f".//{SVG}g[@class='legend-entry']")
        self.assertEqual([e.get("data-series") for e in legend], expected)
        labels = " ".join(t.text or "" for t in root.iter(f"{SVG}text"))
        self.assertIn("CPU (% of one CPU)", labels)
        self.assertIn("resident memory (MiB)", labels)
        self.assertIn("storage (bytes/s)", labels)
        # The time axis ends with the command (1.6 s), its ticks within; every series has a title to hover.
        cpu_panel = panels[0]
        ticks = [float(t.text or "") for t in cpu_panel.iter(f"{SVG}text") if t.get("class") == "time-tick"]
        self.assertEqual(ticks, [0.0, 0.5, 1.0, 1.5])
        for series in root.iter(f"{SVG}g"):
            if series.get("class") in ("series", "legend-entry"):
                self.assertTrue((series.findtext(f"{SVG}title") or "").strip(), series.get("data-series"))
        self.assertIn("pid 999: proc999: peak 1.00 GiB", [t.text for t in panels[1].iter(f"{SVG}title")])
        self.assertIn("pid 107: worker \u2026 <7> (0.35 s CPU", labels)  # the part that differs

    def test_a_run_without_samples_still_charts_and_summarises(self) -> None:
        recorder = run_report.RunRecorder(0)
        summary = recorder.summary("true", "exited with status 0", 3, 250)
        root = ElementTree.fromstring(chart.chart_svg(recorder, summary).encode())
        self.assertEqual(len(root.findall(f".//{SVG}g[@class='series']")), 3)
        text = run_report.summary_text(summary)
        self.assertIn("CPU time, whole tree    0.000 s", text)
        self.assertIn("processes seen          0 in 0 samples", text)

    def test_summary_names_the_figures_with_units_and_the_footnote(self) -> None:
        _, summary = self.recorded(2)
        text = run_report.summary_text(summary)
        self.assertIn("treemon-run: sh -c 'a < b' exited with status 0\n", text)
        self.assertIn("  wall time               1.600 s\n", text)
        self.assertIn("  CPU time, whole tree    5.050 s (316 % of one CPU)\n", text)
        self.assertIn("  peak tree resident      1073741824 bytes (1.00 GiB), RSS summed\n", text)
        self.assertIn("  largest sampled         1073741824 bytes (1.00 GiB)\n", text)
        self.assertNotIn("as PSS", text)  # not read
        self.assertIn("top processes by CPU time", text)
        self.assertIn("top processes by peak resident memory", text)
        self.assertIn("starts and ends between two samples is counted on the process\n  that waited for it", text)
        self.assertTrue(all(len(line) <= 80 for line in text.splitlines()), text)

    def test_the_footnote_advises_a_shorter_interval_only_where_there_is_one(self) -> None:
        recorder, _ = self.recorded(2)
        for interval_ms, kernel, advice in [
            (250, None, False), (1000, None, True),
            (250, run_report.KernelUsage(100, 1 << 20), False), (500, run_report.KernelUsage(100, 1 << 20), True),
        ]:
            with self.subTest(interval_ms=interval_ms, kernel=kernel is not None):
                text = run_report.summary_text(recorder.summary("x", "exited with status 0", 10, interval_ms,
                                                                kernel=kernel))
                self.assertEqual("A shorter --interval (down to 250 ms) catches more." in text, advice, text)
                self.assertNotIn("shorter --interval catches", text)

    def test_the_json_summary_holds_what_the_text_says(self) -> None:
        recorder, _ = self.recorded(3)
        kernel = run_report.KernelUsage(cpu_time_ms=5_400, max_resident_bytes=3 << 20, user_ms=5_000, system_ms=400)
        summary = recorder.summary("sh -c 'a < b'", "was killed by SIGTERM", 1600, 250, top=2, kernel=kernel,
                                   status=143, signal_name="SIGTERM", argv=["sh", "-c", "a < b"])
        document = json.loads(json.dumps(run_report.summary_json(summary)))
        top = {"pid": 999, "startTimeUnixMs": 1_000, "command": "proc999", "program": "proc999", "cpuTimeMs": 5000,
               "unseenChildrenCpuTimeMs": 0, "peakResidentBytes": 1 << 30}
        worker = {"pid": 102, "startTimeUnixMs": 1_000, "command": 'worker <2> & "co"', "program": "worker",
                  "cpuTimeMs": 100, "unseenChildrenCpuTimeMs": 0, "peakResidentBytes": 3 << 20}
        self.assertEqual(document, {
            "command": "sh -c 'a < b'", "startedUnixMs": recorder.start_unix_ms, "host": None, "cpuCount": None,
            "kernelRelease": None, "argv": ["sh", "-c", "a < b"], "status": 143, "signal": "SIGTERM",
            "statusText": "was killed by SIGTERM", "wallMs": 1600,
            "cpu": {"userMs": 5000, "systemMs": 400, "totalMs": summary.cpu_time_ms, "sampledMs": 5150,
                    "unseenChildrenMs": 0, "rowsMs": 5150, "chartedMs": summary.charted_cpu_time_ms},
            "peakTreeResidentBytes": 1 << 30, "peakTreeProportionalBytes": None, "largestProcessPeakBytes": 3 << 20,
            "largestSampledPeakBytes": 1 << 30,
            "storage": {"readBytes": 0, "writtenBytes": 0},
            "processCount": 4, "sampleCount": 6, "lastSampleBy": "treemon", "intervalMs": 250,
            "topProcesses": {"byCpuTime": [top, worker], "byPeakResident": [top, worker]}, "outlivedCommand": [],
            "topPrograms": [{"program": "proc999", "count": 1, "cpuTimeMs": 5000, "peakResidentBytes": 1 << 30},
                            {"program": "worker", "count": 3, "cpuTimeMs": 150, "peakResidentBytes": 3 << 20}],
        })
        text = run_report.summary_text(summary)
        self.assertIn("  CPU user + system       5.000 s + 0.400 s, the command's account\n", text)
        self.assertIn(f"  CPU time, whole tree    {summary.cpu_time_ms / 1000:.3f} s", text)

    def test_series_of_one_program_are_told_apart_by_what_differs(self) -> None:
        cc1 = "/usr/lib/gcc/x86_64-linux-gnu/12/cc1 -quiet -I include {} -D NDEBUG {} -o /tmp/{}.s"
        outlier = "/usr/lib/gcc/x86_64-linux-gnu/12/cc1 -I include -D NDEBUG src/lib/glob.c -o /tmp/ccC3.s"
        sh = "/bin/sh -c {} PROGRAM=bash CONF=x86_64"
        cases = [
            # The source file tells compilers apart; one that lacks a word the others share changes nothing.
            ([cc1.format("-O2", "src/net/socket.c", "ccA1"), cc1.format("-O2", "src/net/poll.c", "ccB2"), outlier,
              "make -j2"],
             ["cc1 \u2026 socket.c", "cc1 \u2026 poll.c", "cc1 \u2026 glob.c", "make -j2"]),
            # Without a source file, the words most of them lack; the same command twice is told apart by place.
            ([sh.format("'cd lib && make'"), sh.format("'cd src && make'"), sh.format("'cd lib && make'"),
              "sh -c 'sleep 1'", "sh -c 'sleep 1'"],
             ["sh \u2026 lib", "sh \u2026 src", "sh \u2026 lib #2", "sh \u2026 'sleep 1'", "sh \u2026 'sleep 1' #2"]),
        ]
        for commands, labels in cases:
            with self.subTest(commands=commands):
                self.assertEqual(fmt.distinct_labels(commands, 70), labels)
                self.assertEqual(len(set(fmt.distinct_labels(commands, 12))), len(commands))
        commands = cases[0][0][:2]
        recorder = run_report.RunRecorder(0)
        recorder.add(snapshot(1, 250, [process(10 + n, 1, cpu_ms=100 - n, command=command)
                                       for n, command in enumerate(commands)]))
        summary = recorder.summary("make", "exited with status 0", 300, 250)
        legend = " ".join(t.text or "" for t in ElementTree.fromstring(chart.chart_svg(recorder, summary).encode())
                          .iter(f"{SVG}text"))
        self.assertIn("pid 10: cc1 \u2026 socket.c (0.10 s CPU", legend)
        self.assertIn("pid 11: cc1 \u2026 poll.c (0.10 s CPU", legend)
        self.assertIn("the tree's CPU line adds up to 0.20 s of CPU time", legend)
        text = run_report.summary_text(summary)
        self.assertIn("  top programs by CPU time\n      SEEN     CPU s   peak RES  PROGRAM\n"
                      "         2      0.20        0 B  cc1\n", text)


class ChartScaleTest(unittest.TestCase):
    """The rate panels' axes follow what the run measured over intervals of about the usual length; a rate over a
    much shorter one is drawn clipped at the top, marked, with its true value in the mark's title."""

    START_MS = 1_700_000_000_000

    def chart(self, steps: list[tuple[int, int, int]]) -> ElementTree.Element:
        """A run of one process, from (ms since the sample before, CPU ms used, bytes written) per sample."""
        recorder = run_report.RunRecorder(self.START_MS, root_pid=10)
        at, cpu_ms, written = self.START_MS, 0, 0
        for sequence, (interval_ms, used_ms, wrote) in enumerate(steps, start=1):
            at, cpu_ms, written = at + interval_ms, cpu_ms + used_ms, written + wrote
            recorder.add(snapshot(sequence, at, [process(10, 1, start=self.START_MS, cpu_ms=cpu_ms, written=written,
                                                         rss=1 << 20, command="work")]))
        summary = recorder.summary("work", "exited with status 0", at - self.START_MS, 250)
        return ElementTree.fromstring(chart.chart_svg(recorder, summary).encode())

    @staticmethod
    def panel(root: ElementTree.Element, name: str) -> ElementTree.Element:
        return next(p for p in root.iter(f"{SVG}g") if p.get("data-panel") == name)

    @staticmethod
    def texts(panel: ElementTree.Element, kind: str) -> list[str]:
        return [t.text or "" for t in panel.iter(f"{SVG}text") if t.get("class") == kind]

    @staticmethod
    def frame_top(panel: ElementTree.Element) -> float:
        rect = panel.find(f"{SVG}rect")
        assert rect is not None
        return float(rect.get("y", ""))

    @staticmethod
    def heights(series: ElementTree.Element) -> list[float]:
        line = series.find(f"{SVG}polyline")
        return [] if line is None else [float(pair.split(",")[1]) for pair in (line.get("points") or "").split()]

    def test_a_rate_over_a_short_interval_is_clipped_and_a_sustained_one_sets_the_axis(self) -> None:
        busy = [(250, 250, 1 << 20)] * 8  # a whole CPU and 4 MiB/s
        burst = (250, 1000, 16 << 20)  # four CPUs and 64 MiB/s over a whole interval
        spike = (5, 40, 1 << 20)  # 800 % and 200 MiB/s over 5 ms
        # (case, steps, CPU axis top and marks, storage axis top (MiB/s) and marks)
        cases = [
            # The command's last figures read 5 ms after the pass before. The tree's line and the process's own,
            # which carries all of it, are both clipped.
            ("spike from a short last interval", busy + [spike], ("100", 2), ("4", 2)),
            # The same inside the run: a sample on demand right after a timed one.
            ("spike from a sample on demand", busy[:4] + [spike] + busy[4:], ("100", 2), ("4", 2)),
            # More short intervals than usual ones: what is usual follows the time they span, not their count.
            ("burst of samples on demand", busy[:4] + [spike] * 10 + busy[4:], ("100", 20), ("4", 20)),
            # Four CPUs busy for a third of the run: sustained, so the axis reaches it and nothing is clipped.
            ("sustained high rate", busy + [burst] * 4, ("400", 0), ("80", 0)),
            # One burst over a whole interval is measured as well as any other.
            ("burst over a whole interval", busy + [burst] + busy, ("400", 0), ("80", 0)),
            ("one point", [(250, 200, 1 << 20)], ("80", 0), ("4", 0)),
            # Two points, the short one first (launched just before a pass) or last. A process's storage rate
            # starts at its second sample, so only the tree's is clipped at the first.
            ("short first of two", [spike, (250, 200, 1 << 20)], ("80", 2), ("4", 1)),
            ("short last of two", [(250, 200, 1 << 20), spike], ("80", 2), ("4", 2)),
        ]
        for name, steps, cpu, storage in cases:
            with self.subTest(name):
                root = self.chart(steps)
                for panel_name, (top, marked), shown in (("cpu", cpu, "800.0 %"), ("storage", storage, "200.0 MiB/s")):
                    panel = self.panel(root, panel_name)
                    self.assertEqual(self.texts(panel, "value-tick")[-1], top, panel_name)
                    marks = [m for m in panel.iter(f"{SVG}polygon") if m.get("class") == "clipped"]
                    self.assertEqual(len(marks), marked, panel_name)
                    # Whatever is clipped runs along the top of the frame, not above it.
                    frame_top = self.frame_top(panel)
                    for series in panel.iter(f"{SVG}g"):
                        if series.get("class") == "series":
                            self.assertGreaterEqual(min(self.heights(series), default=frame_top), frame_top - 1e-6)
                    if not marked:
                        self.assertEqual(self.texts(panel, "clipped-note"), [], panel_name)
                        continue
                    # The mark, the series and the note give the true value; the mark says what it was over.
                    self.assertEqual(self.texts(panel, "clipped-note"),
                                     [f"\u25b2 {marked} {'value' if marked == 1 else 'values'} above the axis, drawn "
                                      f"at its top: rates over less than half the usual 250 ms, up to {shown}"])
                    self.assertRegex(marks[0].findtext(f"{SVG}title") or "",
                                     f"^whole tree: {shown} at [0-9.]+ s, over 5 ms, above the axis$")
                    titles = [t.text for t in panel.iter(f"{SVG}title")]
                    self.assertIn(f"whole tree: peak {shown}", titles)


class TicksTest(unittest.TestCase):
    def test_nice_ticks(self) -> None:
        for maximum, whole, ticks in [
            (0, False, [0.0, 1.0]), (1, False, [0, 0.2, 0.4, 0.6, 0.8, 1.0]), (97.3, False, [0, 20, 40, 60, 80, 100]),
            (1.6, False, [0, 0.5, 1.0, 1.5, 2.0]), (230, False, [0, 50, 100, 150, 200, 250]),
            # A byte axis counts whole units.
            (2.4, True, [0, 1, 2, 3]), (12.5, True, [0, 5, 10, 15]), (1024, True, [0, 500, 1000, 1500]),
        ]:
            with self.subTest(maximum=maximum, whole=whole):
                self.assertEqual(chart.nice_ticks(maximum, whole=whole), ticks)


class PeakTest(unittest.TestCase):
    def test_the_pss_line_of_smaps_rollup(self) -> None:
        rollup = "55ea-7ffc ---p 00000000 00:00 0   [rollup]\nRss:   1704 kB\nPss:    231 kB\nPss_Anon:  112 kB\n"
        for text, expected in [(rollup, 231 * 1024), ("", 0), ("Rss: 1 kB\n", None), ("Pss: x kB\n", None)]:
            with self.subTest(text=text):
                self.assertEqual(treemon_pss.parse_pss_bytes(text), expected)
        own = {"pid": os.getpid(), "startTimeMs": 0}  # not the start treemon would report: counted as ended
        self.assertEqual(treemon_pss.read_tree_pss([own]), 0)

    def test_the_pss_is_asked_for_at_each_new_peak_of_the_rss_sum(self) -> None:
        recorder = run_report.RunRecorder(0)
        wanted = []
        for sequence, rss in enumerate([0, 4 << 20, 3 << 20, 6 << 20], start=1):
            recorder.add(snapshot(sequence, 250 * sequence, [process(10, 1, rss=rss)]))
            wanted.append(recorder.at_new_peak())
            if wanted[-1]:
                recorder.note_peak_pss(rss // 2)
        self.assertEqual(wanted, [False, True, False, True])
        summary = recorder.summary("x", "exited with status 0", 1000, 250)
        self.assertEqual((summary.peak_resident_bytes, summary.peak_pss_bytes), (6 << 20, 3 << 20))
        self.assertIn("    as PSS                3145728 bytes (3.00 MiB), shared pages once\n",
                      run_report.summary_text(summary))


class RunsTest(unittest.TestCase):
    def test_the_spread_of_the_runs(self) -> None:
        for values, expected in [([5.0], (5.0, 0.0, 5.0, 5.0)), ([1.0, 3.0], (2.0, 2 ** 0.5, 1.0, 3.0)),
                                 ([2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0], (5.0, (32 / 7) ** 0.5, 2.0, 9.0))]:
            with self.subTest(values=values):
                figures = treemon_runs.spread(values)
                self.assertEqual((figures.mean, figures.minimum, figures.maximum),
                                 (expected[0], expected[2], expected[3]))
                self.assertAlmostEqual(figures.stddev, expected[1])

    def test_the_runs_text_fits_80_columns_and_says_what_was_run(self) -> None:
        recorder = run_report.RunRecorder(0)
        summaries = [recorder.summary("make", "exited with status 0", wall, 250,
                                      kernel=run_report.KernelUsage(wall * 2, 1 << 20)) for wall in (900, 1100)]
        text = treemon_runs.runs_text("make -j8", summaries, 1, 3)
        self.assertIn("  2 of 3 runs after 1 warmup; exited with status 0\n", text)
        self.assertIn("  wall time                 1.000 s    0.141 s    0.900 s    1.100 s\n", text)
        self.assertTrue(all(len(line) <= 80 for line in text.splitlines()), text)


class ReapedChildrenTest(unittest.TestCase):
    """The CPU time of processes that lived between two samples, put back on the parent that waited for them."""

    def test_the_rows_add_up_to_the_kernels_account(self) -> None:
        # make (10) runs cc drivers; cc (11) runs cc1 and as between samples. The kernel's account at the end:
        # make's own 30 + its children figure 900 = 930.
        at = 1_700_000_000_000
        recorder = run_report.RunRecorder(at, root_pid=10, launched_unix_ms=at)
        steps = [
            # 11 has been seen with no child yet; make has already waited for one cc (100 ms, never seen).
            ([process(10, 1, start=at, cpu_ms=10), process(11, 10, start=at, cpu_ms=5)], {(10, at): 100}),
            # 11 waited for cc1 and as (300 ms) and is now seen with a child 12 (as, 20 ms so far).
            ([process(10, 1, start=at, cpu_ms=20), process(11, 10, start=at, cpu_ms=8),
              process(12, 11, start=at, cpu_ms=20)], {(10, at): 100, (11, at): 300}),
            # 12 and 11 have ended and been waited for; 11's figure went on to 340 (with 12's 25), then into make's:
            # 100 + (11's own 10 + its 340) + another cc never seen (450).
            ([process(10, 1, start=at, cpu_ms=30, status="Zombie")], {(10, at): 100 + 350 + 450}),
        ]
        for sequence, (processes, readings) in enumerate(steps, start=1):
            keys = set(recorder.to_read(snapshot(sequence, at + 250 * sequence, processes)))
            self.assertTrue(set(readings) <= keys, (readings, keys))
            recorder.add(snapshot(sequence, at + 250 * sequence, processes), readings)
        records = {r.pid: r for r in recorder.processes.values()}
        self.assertEqual({pid: r.reaped_cpu_time_ms for pid, r in records.items()}, {10: 900 - (8 + 300) - 20, 11: 300, 12: 0})
        kernel = run_report.KernelUsage(cpu_time_ms=930, max_resident_bytes=0)
        summary = recorder.summary("make", "exited with status 0", 800, 250, kernel=kernel)
        self.assertEqual(summary.sampled_cpu_time_ms + summary.reaped_cpu_time_ms, 930)
        self.assertEqual(summary.charted_cpu_time_ms, 930)
        self.assertEqual([p.cpu_used_ms for p in recorder.points], [10 + 5 + 100, 10 + 3 + 20 + 300, 10 + 472])
        self.assertEqual([r.pid for r in summary.top_by_cpu], [10, 11, 12])

    def test_a_process_that_started_before_counts_its_children_from_its_first_reading(self) -> None:
        account = treemon_reaped.ReapedAccount(10, since_unix_ms=5_000)
        old, new = (10, 1_000), (20, 6_000)
        account.add(snapshot(1, 5_250, [process(10, 1, start=1_000), process(20, 10, start=6_000)]),
                    {old: 7_000, new: 40})
        self.assertEqual((account.reaped(old), account.reaped(new)), (0, 40))
        # A reading that fails (the pid is another process's now) keeps the last one.
        account.add(snapshot(2, 5_500, [process(10, 1, start=1_000)]), {old: 7_100})
        self.assertEqual((account.reaped(old), account.total_ms), (100 - 40, 100))

    def test_the_stat_line_gives_the_children_figure_and_the_start(self) -> None:
        line = b"42 (a) b) (c) S 1 42 42 0 -1 4194560 100 0 0 0 7 3 250 50 20 0 1 0 12345 1000 10 0 0 0 0"
        self.assertEqual(treemon_reaped.parse_children_ticks(line), (300, 12345))
        self.assertIsNone(treemon_reaped.parse_children_ticks(b"42 (a) S 1"))
        own = treemon_reaped.read_children_cpu_ms(os.getpid(), 0)
        self.assertIsNone(own)  # not the start time treemon would report for this process


if __name__ == "__main__":
    unittest.main()
