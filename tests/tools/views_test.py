#!/usr/bin/env python3
"""The pure parts of treemon-top: units, the tree and the flat list, the columns at a given width, and the model
behind the screen driven by key names (selection, scrolling, filter, signal prompt, detail pane, the end frame)
and fed snapshots whose CPU it counts from each process's start. No terminal and no treemon needed."""

from __future__ import annotations

import os
import sys
import unittest
from typing import Any

from fixtures import process, snapshot  # noqa: E402  (also puts the tools on the path)
import treemon_format as fmt  # noqa: E402
import treemon_top_panes as top_panes  # noqa: E402
import treemon_top_rows as top_rows  # noqa: E402
import treemon_top_view as top_view  # noqa: E402
from treemon_machine import Machine  # noqa: E402


def text_of(line: top_rows.Line) -> str:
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
        rows = top_rows.build_rows(self.PROCESSES, sort_by)
        return [(row.depth, row.pid) for row in rows]

    def test_children_follow_their_parent_and_siblings_follow_the_sort_key(self) -> None:
        self.assertEqual(self.order("pid"), [(0, 10), (1, 11), (2, 13), (1, 12), (0, 20), (0, 30), (1, 31)])
        self.assertEqual(self.order("cpu"), [(0, 20), (0, 10), (1, 12), (1, 11), (2, 13), (0, 30), (1, 31)])
        self.assertEqual(self.order("memory"), [(0, 10), (1, 11), (2, 13), (1, 12), (0, 20), (0, 30), (1, 31)])

    def test_a_deep_chain_does_not_exhaust_the_stack(self) -> None:
        chain = [process(pid, pid - 1) for pid in range(2, 5002)]
        rows = top_rows.build_rows(chain, "cpu")
        self.assertEqual([row.depth for row in rows], list(range(5000)))


    def test_the_flat_list_sorts_across_the_whole_tree(self) -> None:
        rows = top_rows.build_rows(self.PROCESSES, "cpu", flat=True)
        self.assertEqual([(row.depth, row.pid) for row in rows],
                         [(0, 12), (0, 20), (0, 13), (0, 11), (0, 10), (0, 30), (0, 31)])
        # The share shown, and sorted by, is the one given for the process, treemon's where none is given.
        rows = top_rows.build_rows(self.PROCESSES, "cpu", flat=True, cpu_percents={(31, 1_000): 95.0})
        self.assertEqual([(row.pid, row.cpu_percent) for row in rows[:2]], [(31, 95.0), (12, 90.0)])

    def test_the_tree_is_drawn_with_box_characters_or_ascii(self) -> None:
        # 1 -> {2 -> {3, 4 -> 5}, 6 -> 7}
        processes = [process(1, 0), process(2, 1), process(3, 2), process(4, 2), process(5, 4), process(6, 1),
                     process(7, 6)]
        rows = top_rows.build_rows(processes, "pid")
        for glyphs, drawn in [
            (top_rows.UNICODE_GLYPHS, ["", "├─ ", "│  ├─ ", "│  └─ ", "│     └─ ", "└─ ", "   └─ "]),
            (top_rows.ASCII_GLYPHS, ["", "|- ", "|  |- ", "|  `- ", "|     `- ", "`- ", "   `- "]),
        ]:
            with self.subTest(glyphs=glyphs.branch):
                self.assertEqual([row.branch for row in top_rows.draw_branches(rows, glyphs)], drawn)

    def test_a_filter_keeps_the_ancestors_of_a_match_in_the_tree_only(self) -> None:
        processes = [process(1, 0, command="make"), process(2, 1, command="sh -c cc"),
                     process(3, 2, command="cc1 main.c"), process(4, 1, command="cc1 util.c"),
                     process(5, 1, command="sleep 9")]
        tree = top_rows.build_rows(processes, "pid")
        flat = top_rows.build_rows(processes, "pid", flat=True)
        for rows, keep, text, pids in [(tree, True, "MAIN.C", [1, 2, 3]), (tree, True, "cc1", [1, 2, 3, 4]),
                                       (flat, False, "cc1", [3, 4]), (tree, True, "nothing", [])]:
            with self.subTest(text=text, tree=keep):
                self.assertEqual([row.pid for row in top_rows.filter_rows(rows, text, keep)], pids)


def tree_of(children: int, busy_cpu_ms: int = 0) -> list[dict[str, Any]]:
    """make -j8 with children cc -c fileN.c, the last one with a busy grandchild."""
    processes = [process(100, 1, cpu_ms=5000, rss=8 << 20, command="make -j8")]
    processes += [process(200 + n, 100, cpu_ms=10 * n, rss=(n + 1) << 20, command=f"cc -c file{n}.c\t-O2")
                  for n in range(children)]
    processes.append(process(900, 200 + children - 1, cpu_ms=busy_cpu_ms, rss=1 << 20, command="busy --loop",
                             status="Run"))
    return processes


class TopScreenTest(unittest.TestCase):
    def model(self, processes: list[dict[str, Any]], **options: Any) -> top_view.TopModel:
        model = top_view.TopModel("make -j8", 1000, "pid", **options)
        model.take(snapshot(1, 10_000, processes))
        return model

    def test_an_80_by_24_screen_shows_the_machine_totals_and_the_tree(self) -> None:
        model = self.model(tree_of(3)[:4])
        model.set_machine(Machine(4, (1.5, 0.75, 0.25), 37.4, 3 << 30, 16 << 30))
        lines = [text_of(line) for line in model.render(80, 24)]
        self.assertEqual(len(lines), 24)
        self.assertTrue(all(len(line) <= 80 for line in lines), lines)
        self.assertEqual(lines[0], "treemon-top: make -j8" + " " * 37 + "every 1 s, tree by pid")
        self.assertEqual(lines[1], "4 CPUs 37 % busy  load 1.50 0.75 0.25  memory 3.0 GiB of 16 GiB")
        self.assertEqual(lines[2], "tree 4 procs  CPU 0.0 % 5.03 s  RES 14 MiB  rd 0 B/s  wr 0 B/s")
        self.assertEqual(lines[3].rstrip(), "    PID   CPU%   CPU s  RES B RD B/s WR B/s STATE COMMAND")
        self.assertEqual(lines[4].rstrip(), "    100    0.0    5.00   8.0M      -      - Sleep make -j8")
        self.assertEqual(lines[5].rstrip(), "    200    0.0    0.00   1.0M      -      - Sleep ├─ cc -c file0.c -O2")
        self.assertEqual(lines[7].rstrip(), "    202    0.0    0.02   3.0M      -      - Sleep └─ cc -c file2.c -O2")
        self.assertEqual(lines[-1], top_panes.help_text())

    def test_command_gets_what_is_left_and_narrow_screens_drop_the_spare_columns_first(self) -> None:
        model = self.model(tree_of(1))
        for width, header in [
            (130, "    PID   CPU%" + " " * 24 + "CPU s  CHLD s  RES B RD B/s WR B/s STATE COMMAND"),  # a 20-column bar
            (101, "    PID   CPU%" + " " * 14 + "CPU s  CHLD s  RES B RD B/s WR B/s STATE COMMAND"),  # a 10-column bar
            (91, "    PID   CPU%   CPU s  CHLD s  RES B RD B/s WR B/s STATE COMMAND"),
            (80, "    PID   CPU%   CPU s  RES B RD B/s WR B/s STATE COMMAND"),
            (73, "    PID   CPU%   CPU s  RES B WR B/s STATE COMMAND"),
            (66, "    PID   CPU%   CPU s  RES B STATE COMMAND"),
            (58, "    PID   CPU%  RES B STATE COMMAND"),
            (40, "    PID   CPU%  RES B COMMAND"),
        ]:
            with self.subTest(width=width):
                lines = [text_of(line) for line in model.render(width, 24)]
                self.assertEqual(lines[3].rstrip(), header)
                self.assertEqual(len(lines[3]), width)
                command_column = header.index("COMMAND")
                self.assertEqual(lines[4][command_column:].rstrip(), "make -j8")
                self.assertEqual(top_rows.layout(width).command_width, max(0, width - command_column))

    def test_every_size_is_respected(self) -> None:
        model = self.model(tree_of(40))
        for width, height in [(200, 60), (60, 10), (30, 5), (10, 2), (1, 1), (0, 0)]:
            with self.subTest(width=width, height=height):
                screen = model.render(width, height)
                self.assertEqual(len(screen), height)
                if height:
                    self.assertEqual(text_of(screen[-1]), fmt.cut(top_panes.help_text(), width))
                self.assertTrue(all(len(text_of(line)) <= width for line in screen))

    def test_rates_come_only_for_the_same_process(self) -> None:
        processes = [process(100, 1, start=2_000)]
        reused = {(100, 1_000): top_rows.Rate(4096.0, 0.0)}
        same = {(100, 2_000): top_rows.Rate(4096.0, 2.5 * 1024**2)}
        self.assertIsNone(top_rows.build_rows(processes, "cpu", io_rates=reused)[0].rate)
        row = top_rows.build_rows(processes, "cpu", io_rates=same)[0]
        self.assertIn(" 4.0K   2.5M ", text_of(top_rows.format_row(row, 80)))

    def test_empty_tree_and_waiting_message(self) -> None:
        waiting = top_view.TopModel("pid 5", 250, "pid")
        self.assertIn("waiting for the first sample...", [text_of(line) for line in waiting.render(80, 24)])
        self.assertIn("no processes in the tree", [text_of(line) for line in self.model([]).render(80, 24)])

    def test_cpu_bar_and_interval_steps(self) -> None:
        self.assertEqual(top_rows.cpu_bar(0.0), "[        ]")
        self.assertEqual(top_rows.cpu_bar(50.0), "[||||    ]")
        self.assertEqual(top_rows.cpu_bar(None), "[        ]")
        self.assertEqual(top_rows.cpu_bar(250.0), "[|||||||+]")
        self.assertEqual(top_panes.next_interval(1000, slower=True), 2000)
        self.assertEqual(top_panes.next_interval(1000, slower=False), 500)
        self.assertEqual(top_panes.next_interval(250, slower=False), 250)
        self.assertEqual(top_panes.next_interval(60000, slower=True), 60000)
        self.assertEqual(top_panes.next_interval(700, slower=False), 500)

    def test_sparklines(self) -> None:
        glyphs = top_rows.UNICODE_GLYPHS
        self.assertEqual(top_panes.sparkline([0.0, 50.0, 100.0, None, 25.0], 5, glyphs, floor_top=100.0), "▁▅█ ▃")
        # More values than columns: each column is the mean of its share.
        self.assertEqual(top_panes.sparkline([0.0, 0.0, 8.0, 8.0], 2, top_rows.ASCII_GLYPHS), "_@")
        self.assertEqual(top_panes.sparkline([], 3, glyphs), "   ")


def shown(model: top_view.TopModel, width: int = 80, height: int = 24) -> tuple[list[int], int | None]:
    """The pids of the rows on the screen, and the one under the selection bar."""
    pids, selected = [], None
    for line in model.render(width, height):
        text = text_of(line)
        if text[:7].strip().isdigit() and len(text) > 8 and text[7] == " ":
            pids.append(int(text[:7]))
            if line[0].style == "selected":
                selected = pids[-1]
    return pids, selected


class TopKeysTest(unittest.TestCase):
    """30 sleeping children and a busy grandchild below the last of them, at 80x24: 19 rows fit."""

    def setUp(self) -> None:
        self.model = top_view.TopModel("pid 100", 1000, "pid")
        self.model.take(snapshot(1, 10_000, tree_of(30, busy_cpu_ms=0)))
        # A second sample a second later: the busy grandchild has used 900 ms of it.
        self.model.take(snapshot(2, 11_000, tree_of(30, busy_cpu_ms=900)))

    def press(self, *keys: str) -> list[top_view.Action | None]:
        return [self.model.press(key) for key in keys]

    def test_every_row_is_reachable(self) -> None:
        pids, selected = shown(self.model)
        self.assertEqual((len(pids), pids[0], selected), (19, 100, 100))
        self.assertNotIn(900, pids)
        for keys, first, chosen in [
            (("down", "down"), 100, 201),
            (("pgdn",), 202, 220),  # a page (19 rows) further, the view scrolled to keep the bar on screen
            (("end",), 212, 900),
            (("up",), 212, 229),
            (("home",), 100, 100),
            (("pgdn", "pgdn", "pgdn"), 212, 900),
            (("pgup",), 211, 211),
        ]:
            with self.subTest(keys=keys):
                self.press(*keys)
                pids, selected = shown(self.model)
                self.assertEqual((pids[0], selected), (first, chosen))
                self.assertIn(selected, pids)
                self.assertEqual(len(pids), 19)

    def test_the_selection_stays_on_its_process_while_rows_move(self) -> None:
        self.press("end")
        self.assertEqual(shown(self.model)[1], 900)
        self.press("t")  # flat, by pid: the busy process is still last
        self.assertEqual(shown(self.model)[1], 900)
        self.press("c")  # by CPU: it moves to the top, and the bar with it
        pids, selected = shown(self.model)
        self.assertEqual((pids[0], selected), (900, 900))
        # The selected process ends: the bar stays where it was, on the row that took its place.
        self.model.take(snapshot(3, 12_000, tree_of(30)[:-1]))
        self.assertEqual(shown(self.model)[1], 100)

    def test_t_puts_the_busy_row_first_and_back(self) -> None:
        self.press("c", "t")
        pids, _ = shown(self.model)
        self.assertEqual(pids[0], 900)
        self.assertIn("flat by CPU", text_of(self.model.render(80, 24)[0]))
        self.press("t")
        self.assertEqual(shown(self.model)[0][:2], [100, 200])  # the tree: siblings by their own CPU
        self.assertIn("tree by CPU", text_of(self.model.render(80, 24)[0]))

    def test_vi_keys_move_and_capital_k_signals(self) -> None:
        model = top_view.TopModel("pid 100", 1000, "pid", vi_keys=True)
        model.take(snapshot(1, 10_000, tree_of(3)))
        self.assertIsNone(model.press("j"))
        self.assertIsNone(model.press("j"))
        self.assertIsNone(model.press("k"))
        self.assertEqual(shown(model)[1], 200)
        action = model.press("K")
        self.assertEqual((action.kind, action.value.pid), ("pin", 200))

    def test_the_filter_shows_matching_rows_with_their_ancestors(self) -> None:
        self.press("/", "b", "U", "s")
        self.assertEqual(shown(self.model)[0], [100, 229, 900])
        self.assertIn("filter: bUs_", text_of(self.model.render(80, 24)[-1]))
        self.press("enter")
        self.assertIn("/bUs  every 1 s", text_of(self.model.render(80, 24)[0]))
        # The totals stay those of the whole tree.
        self.assertTrue(text_of(self.model.render(80, 24)[2]).startswith("tree 32 procs"))
        self.press("t")
        self.assertEqual(shown(self.model)[0], [900])
        self.press("esc")
        self.assertEqual(len(shown(self.model)[0]), 19)
        self.press("/", "z", "z", "backspace", "esc")
        self.assertEqual(self.model.filter_text, "")

    def test_k_asks_which_signal_and_sends_only_after_confirmation(self) -> None:
        self.press("down")
        action = self.model.press("k")
        self.assertEqual((action.kind, action.value.pid, action.value.start_time_ms), ("pin", 200, 1_000))
        # Not confirmed yet: Enter before the shell has checked the process sends nothing.
        self.assertIsNone(self.model.press("enter"))
        self.model.pin_target(4242)
        footer = [text_of(line) for line in self.model.render(80, 24)[-2:]]
        self.assertEqual(footer[0], "signal 200 cc -c file0.c -O2")
        self.assertTrue(footer[1].startswith("[TERM] INT HUP KILL"), footer)
        self.assertEqual(self.press("right", "right", "left", "enter"), [None, None, None,
                                                                       top_view.Action("signal", (200, 4242, "INT"))])
        self.assertIsNone(self.model.prompt)
        # Esc cancels; a process gone by the time it is checked gets nothing.
        self.press("k")
        self.model.pin_target(4242)
        self.assertEqual(self.press("esc", "enter")[0], None)
        self.assertIsNone(self.model.prompt)
        self.press("k")
        self.model.pin_target(None)
        self.assertIsNone(self.model.prompt)
        self.assertEqual(text_of(self.model.render(80, 24)[-1]),
                         "200 has ended or is now another process; nothing sent")

    def test_enter_opens_the_detail_pane_with_the_last_minute(self) -> None:
        self.press("end")
        self.assertEqual(self.press("enter"), [top_view.Action("history")])
        # The history: two snapshots without the busy process, two with it.
        history = [snapshot(s, 9_000 + 500 * s, tree_of(30)[:-1]) for s in (1, 2)]
        history.append(snapshot(3, 10_500, tree_of(30, busy_cpu_ms=250)))
        history.append(snapshot(4, 11_000, tree_of(30, busy_cpu_ms=750)))
        self.model.set_history(history)
        lines = [text_of(line).rstrip() for line in self.model.render(80, 24, now_unix_ms=4_000)]
        self.assertTrue(lines[4].startswith("pid 900  parent 229  Run  started "), lines[4])
        self.assertTrue(lines[4].endswith("(3 s ago)"), lines[4])
        self.assertEqual(lines[5:7], ["command:", "  busy --loop"])
        # Absent, then new to the tree but started long before (0), then 500 ms of CPU in 500.
        self.assertRegex(lines[8], r"^CPU%  ▁█\s+now 100\.0, peak 100\.0$")
        self.assertRegex(lines[9], r"^RES   ██\s+now 1\.0 MiB, peak 1\.0 MiB$")
        self.assertIn("the last 2 s of treemon's history", lines[10])
        self.press("esc")
        self.assertIsNone(self.model.detail)

    def test_q_quits_and_plus_minus_change_the_interval(self) -> None:
        self.assertEqual(self.press("+", "-", "-", "-", "-", "q"),
                         [top_view.Action("interval", 2000), top_view.Action("interval", 1000),
                          top_view.Action("interval", 500), top_view.Action("interval", 250), None,
                          top_view.Action("quit")])


class TopCpuTest(unittest.TestCase):
    def test_processes_count_from_their_start_in_rows_and_totals(self) -> None:
        # A command started at 9.950 s; busy workers sampled every 250 ms, each seen twice. What the samples can
        # show is each worker's CPU time at its last sample: 500, 450 and 400 ms.
        start = {"sequence": 0, "sampledAtUnixMs": 9_950, "processes": []}
        model = top_view.TopModel("make", 250, "pid", start=start)
        root = process(10, 1, start=9_000, command="make")
        workers = {11: 10_000, 12: 10_300, 13: 10_600}
        integral_ms = 0.0
        treemon_integral_ms = 0.0
        previous_at = start["sampledAtUnixMs"]
        for sequence in range(1, 9):
            at = 10_000 + 250 * sequence
            alive = [process(pid, 10, start=born // 1000 * 1000, cpu_ms=at - born, cpu=None if at - born <= 250
                             else 100.0, command=f"worker {pid}", status="Run")
                     for pid, born in workers.items() if born < at <= born + 500]
            model.take(snapshot(sequence, at, [root] + alive))
            shown_percent = float(text_of(model.render(80, 24)[2]).split("CPU ")[1].split(" %")[0])
            integral_ms += shown_percent * (at - previous_at) / 100
            treemon_integral_ms += sum(p["cpuPercent"] or 0.0 for p in alive) * (at - previous_at) / 100
            previous_at = at
        truth_ms = 500 + 450 + 400
        self.assertEqual(model.run_cpu_ms, truth_ms)
        self.assertAlmostEqual(integral_ms, truth_ms, delta=10)  # the shares shown are rounded to 0.1 %
        self.assertLess(treemon_integral_ms, 0.6 * truth_ms)  # what treemon's own cpuPercent adds up to

    def test_children_that_ended_between_samples_count_on_their_parent_in_rows_and_totals(self) -> None:
        # make (10) waits for compilers that no sample sees; sh (12) is seen with a child once, then read too.
        start = snapshot(0, 10_000, [])
        model = top_view.TopModel("make", 250, "pid", start=start, root_pid=10)
        steps = [
            ([process(10, 1, start=10_000, cpu_ms=10), process(12, 10, start=10_000, cpu_ms=5),
              process(13, 12, start=10_000, cpu_ms=40)], {(10, 10_000): 500, (12, 10_000): 0}),
            # 13 ended and sh waited for it (45 ms); make waited for 300 ms more of compilers.
            ([process(10, 1, start=10_000, cpu_ms=20), process(12, 10, start=10_000, cpu_ms=6)],
             {(10, 10_000): 800, (12, 10_000): 45}),
        ]
        for sequence, (processes, readings) in enumerate(steps, start=1):
            shot = snapshot(sequence, 10_000 + 250 * sequence, processes)
            self.assertEqual(set(model.to_read(shot)), set(readings))
            model.take(shot, children_cpu_ms=readings)
        self.assertEqual({row.pid: row.reaped_cpu_ms for row in model.rows}, {10: 800, 12: 45 - 40})
        lines = [text_of(line).rstrip() for line in model.render(100, 24)]
        self.assertIn("CHLD s", lines[3])
        # 26 ms own and 40 ms of 13 in samples, 805 ms unseen; the last 250 ms held 1 + 10 + 300 + 5 of them.
        self.assertTrue(lines[2].startswith("tree 2 procs  CPU 126.4 % 0.87 s"), lines[2])
        self.assertEqual(model.totals().cpu_time_ms, 26 + 40 + 805)

    def test_the_end_keeps_the_last_frame_and_lists_what_outlived_the_command(self) -> None:
        model = top_view.TopModel("make", 1000, "pid", root_pid=10)
        model.take(snapshot(1, 10_000, [process(10, 1, cpu_ms=100, rss=2 << 20, command="make"),
                                        process(11, 10, cpu_ms=50, rss=6 << 20, command="daemon --forever")]))
        # The command has ended: a timed sample and the last one see it as a zombie, its child gone from the tree.
        model.take(snapshot(2, 10_500, [process(10, 1, cpu_ms=300, command="make", status="Zombie")]))
        model.take(snapshot(3, 11_000, [process(10, 1, cpu_ms=300, command="make", status="Zombie")]),
                   keep_leavers=True)
        model.end(top_view.EndInfo("ended with status 3", 1_500, 700, 9 << 20),
                  [top_view.Outliver(11, 1_000, 77, "daemon --forever")])
        lines = [text_of(line).rstrip() for line in model.render(80, 24)]
        self.assertEqual(shown(model)[0], [10, 11])
        self.assertEqual(lines[-5:], [
            "ended with status 3 after 1.50 s; CPU 0.70 s, rows 0.35 s (0.00 s unseen)",
            "peak resident: tree 8.0 MiB (RSS summed), largest waited for 9.0 MiB",
            "by program: make (1) 0.30 s, daemon (1) 0.05 s",
            "1 process outlived it (x ends it): 11 daemon --forever",
            top_panes.help_text(ended=True, outlivers=True),
        ])
        self.assertFalse(model.take(snapshot(4, 12_000, [])))  # the frame stays
        self.assertEqual(model.press("x"), top_view.Action("end-outlivers"))
        model.set_outlivers([])
        self.assertIsNone(model.press("x"))
        self.assertEqual(model.press("q"), top_view.Action("quit"))


if __name__ == "__main__":
    unittest.main()
