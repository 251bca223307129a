#!/usr/bin/env python3
"""treemon-top as a person uses it: in a terminal (tmux on a private socket), watching a tree this test makes with
one busy child (reads the screen, resizes the window, presses q); on 30 sleeping children and a busy grandchild,
the keys that reach every row, sort across the tree, signal one process and filter, without colours under
NO_COLOR; and starting a command, whose last frame stays with its status and what outlived it. Needs tmux and
$TREEMON_BINARY."""

from __future__ import annotations

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TOP = os.path.join(ROOT, "tools", "treemon-top")
# A frame may be slow to come on a loaded machine; these are bounds on waiting, never on treemon-top's speed.
PATIENCE_SECONDS = 90
ROW = re.compile(r"^\s*(?P<pid>\d+)\s+(?P<cpu>[\d.]+|-)\s")
# Select Graphic Rendition codes that set a colour: 30-37, 40-47, 90-97, 100-107, and 38/48 (256 colours or RGB).
COLOUR_CODE = re.compile(r"\x1b\[(?:[\d;]*;)?(?:3[0-8]|4[0-8]|9[0-7]|10[0-7])(?:;[\d;]*)?m")


class Terminal:
    """One tmux server of this test's own, with one window running one command."""

    def __init__(self, command: str, width: int, height: int, term: str = "xterm-256color",
                 environment: dict[str, str] | None = None) -> None:
        self.socket = f"treemon-top-test-{os.getpid()}-{id(self)}"
        self.environment = {**os.environ, "TERM": "xterm-256color"}
        settings = {"TERM": term, "TREEMON_BINARY": os.environ["TREEMON_BINARY"], **(environment or {})}
        options = [part for name, value in settings.items() for part in ("-e", f"{name}={value}")]
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "top", "-x", str(width), "-y", str(height), *options,
                  command)

    def tmux(self, *arguments: str) -> str:
        return subprocess.run(["tmux", "-L", self.socket, *arguments], env=self.environment, check=True,
                              capture_output=True, text=True, timeout=30).stdout

    def screen(self) -> list[str]:
        return self.tmux("capture-pane", "-p", "-t", "top").split("\n")

    def styled_screen(self) -> str:
        """The screen with its attributes and colours as escape sequences."""
        return self.tmux("capture-pane", "-e", "-p", "-t", "top")

    def keys(self, *keys: str) -> None:
        self.tmux("send-keys", "-t", "top", *keys)

    def text(self, text: str) -> None:
        self.tmux("send-keys", "-t", "top", "-l", text)

    def close(self) -> None:
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], env=self.environment, capture_output=True)


def rows_by_pid(screen: list[str]) -> tuple[dict[int, tuple[float | None, str]], int]:
    """The process rows of a screen by pid: (CPU %, the text from the COMMAND column on), and that column."""
    header = next((line for line in screen if "COMMAND" in line and "PID" in line), None)
    if header is None:
        return {}, -1
    column = header.index("COMMAND")
    rows = {}
    for line in screen:
        match = ROW.match(line)
        if match:
            cpu = None if match["cpu"] == "-" else float(match["cpu"])
            rows[int(match["pid"])] = (cpu, line[column:])
    return rows, column


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed (tools/install-deps.sh installs it)")
class TopInTerminalTest(unittest.TestCase):
    def setUp(self) -> None:
        # The tree: a shell whose one child burns CPU until the test ends it.
        self.tree = subprocess.Popen(["/bin/sh", "-c", f"{shlex.quote(sys.executable)} -c 'while True: pass' & wait"],
                                     start_new_session=True)
        self.addCleanup(self.end_tree)
        self.busy_pid = self.wait_for(self.busy_child, "the busy child to start")
        # On a machine shared with builds a busy loop gets only part of a CPU. Where the test may, it raises the
        # child's priority so that the part is nearly all; elsewhere the shown share is checked against the share
        # the kernel's own counters give over the same seconds.
        try:
            os.setpriority(os.PRIO_PROCESS, self.busy_pid, -20)
        except OSError:
            pass
        work = tempfile.mkdtemp(prefix="treemon-top-test-")
        self.addCleanup(shutil.rmtree, work, True)
        self.status_file = os.path.join(work, "status")
        command = (f"{shlex.quote(sys.executable)} {shlex.quote(TOP)} --pid {self.tree.pid} --interval 500 "
                   f"--sort pid; echo $? > {shlex.quote(self.status_file)}")
        self.terminal = Terminal(command, 80, 24, environment={"LANG": "C.UTF-8"})
        self.addCleanup(self.terminal.close)

    def end_tree(self) -> None:
        try:
            os.killpg(self.tree.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.tree.wait()

    def busy_child(self) -> int | None:
        try:
            with open(f"/proc/{self.tree.pid}/task/{self.tree.pid}/children") as children:
                pids = children.read().split()
        except OSError:
            return None
        return int(pids[0]) if pids else None

    def wait_for(self, probe, what: str):
        deadline = time.monotonic() + PATIENCE_SECONDS
        while time.monotonic() < deadline:
            result = probe()
            if result:
                return result
            time.sleep(0.2)
        self.fail(f"gave up waiting for {what}")

    def cpu_ticks(self) -> tuple[float, int]:
        with open(f"/proc/{self.busy_pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return time.monotonic(), int(fields[11]) + int(fields[12])

    def test_tree_rows_busy_child_resize_and_quit(self) -> None:
        last: list[list[str]] = [[]]
        readings = [self.cpu_ticks()]
        ticks_per_second = os.sysconf("SC_CLK_TCK")

        def busy_frame():
            screen = last[0] = self.terminal.screen()
            readings.append(self.cpu_ticks())
            rows, column = rows_by_pid(screen)
            if self.tree.pid not in rows or self.busy_pid not in rows or rows[self.busy_pid][0] is None:
                return None
            shown = rows[self.busy_pid][0]
            if 80 <= shown <= 110:
                return screen, rows, column
            # The kernel's share over the last two seconds or more, when the machine cannot give a whole CPU.
            earlier = [r for r in readings if readings[-1][0] - r[0] >= 2.0]
            if earlier:
                (t0, ticks0), (t1, ticks1) = earlier[-1], readings[-1]
                measured = 100 * (ticks1 - ticks0) / ticks_per_second / (t1 - t0)
                if measured < 75 and abs(shown - measured) <= 20:
                    return screen, rows, column
            return None

        try:
            screen, rows, column = self.wait_for(busy_frame, "a frame with the busy child at 80 to 110 % CPU")
        except AssertionError:
            raise AssertionError("last screen:\n" + "\n".join(last[0])) from None

        self.assertEqual(len(screen[:24]), 24)
        self.assertTrue(all(len(line) <= 80 for line in screen), screen)
        self.assertRegex(screen[0], rf"^treemon-top: pid {self.tree.pid}\s+every 0\.5 s, tree by pid$")
        self.assertRegex(screen[1], rf"^{os.cpu_count()} CPUs? \d+ % busy  load [\d.]+ [\d.]+ [\d.]+  memory ")
        self.assertRegex(screen[2], r"^tree 2 procs  CPU \d")
        for unit in ("CPU%", "CPU s", "RES B", "RD B/s", "WR B/s"):
            self.assertIn(unit, screen[3])
        parent_command, child_command = rows[self.tree.pid][1], rows[self.busy_pid][1]
        self.assertTrue(parent_command.startswith("/bin/sh -c "), parent_command)
        self.assertTrue(child_command.startswith("\u2514\u2500 " + sys.executable[:10]), child_command)
        lines = [line for line in screen if ROW.match(line)]
        self.assertEqual([int(ROW.match(line)["pid"]) for line in lines], [self.tree.pid, self.busy_pid])
        self.assertIn("q quit", screen[23])

        self.terminal.tmux("resize-window", "-t", "top", "-x", "120", "-y", "30")

        def redrawn():
            screen = self.terminal.screen()
            return screen if len(screen) >= 30 and "q quit" in screen[29] and "COMMAND" in screen[3] else None

        wide = self.wait_for(redrawn, "a redraw at 120x30")
        self.assertGreater(wide[3].index("COMMAND"), column)  # the bar, wide enough now, moves COMMAND right
        self.assertIn(self.busy_pid, rows_by_pid(wide)[0])

        self.terminal.tmux("send-keys", "-t", "top", "q")
        def exit_status() -> str | None:
            try:
                with open(self.status_file) as status_file:
                    return status_file.read().strip() or None
            except FileNotFoundError:
                return None

        status = self.wait_for(exit_status, "treemon-top to exit")
        self.assertEqual(status, "0")
        self.assertIsNone(self.tree.poll(), "quitting must leave a watched --pid tree running")


def wait_for(probe, what: str, terminal: Terminal | None = None):
    deadline = time.monotonic() + PATIENCE_SECONDS
    while time.monotonic() < deadline:
        result = probe()
        if result:
            return result
        time.sleep(0.2)
    last = "\n".join(terminal.screen()) if terminal is not None else ""
    raise AssertionError(f"gave up waiting for {what}; last screen:\n{last}")


def rows_shown(screen: list[str]) -> list[int]:
    return [int(match["pid"]) for line in screen if (match := ROW.match(line))]


def start_ticks(pid: int) -> int | None:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else int(fields[19])


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed (tools/install-deps.sh installs it)")
class TopKeysInTerminalTest(unittest.TestCase):
    """30 sleeping children and a busy grandchild at 80x24, in a terminal without colours asked for."""

    def setUp(self) -> None:
        # Only the busy process's own command line holds "busy-mark"; its ancestors' hold busy-"mark".
        busy = f"{shlex.quote(sys.executable)} -c 'while True: pass' treemon-busy-\"mark\""
        script = f"for i in $(seq 30); do sleep 300 & done; sh -c {shlex.quote(busy + ' & wait')} & wait"
        self.tree = subprocess.Popen(["/bin/sh", "-c", script], start_new_session=True)
        self.addCleanup(self.end_tree)
        self.sleepers = wait_for(lambda: self.children(self.tree.pid) if len(self.children(self.tree.pid)) == 31
                                 else None, "the tree to start")[:30]
        self.middle = self.children(self.tree.pid)[30]
        self.busy = wait_for(lambda: (self.children(self.middle) or [None])[0], "the busy grandchild")
        command = (f"{shlex.quote(sys.executable)} {shlex.quote(TOP)} --pid {self.tree.pid} --interval 500 "
                   "--sort pid")
        self.terminal = Terminal(command, 80, 24, environment={"NO_COLOR": "1", "LANG": "C.UTF-8"})
        self.addCleanup(self.terminal.close)

    def children(self, pid: int) -> list[int]:
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as children:
                return sorted(int(child) for child in children.read().split())
        except OSError:
            return []

    def end_tree(self) -> None:
        try:
            os.killpg(self.tree.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.tree.wait()

    def shown_when(self, condition, what: str) -> list[str]:
        def probe():
            screen = self.terminal.screen()
            return screen if condition(screen) else None

        return wait_for(probe, what, self.terminal)

    def test_keys_reach_sort_signal_and_filter_every_row(self) -> None:
        screen = self.shown_when(lambda screen: len(rows_shown(screen)) == 19, "the first frame")
        self.assertEqual(rows_shown(screen)[:2], [self.tree.pid, self.sleepers[0]])
        self.assertNotIn(self.busy, rows_shown(screen))
        # No colour anywhere: the terminal's own foreground and background stay.
        self.assertIsNone(COLOUR_CODE.search(self.terminal.styled_screen()), self.terminal.styled_screen())

        self.terminal.keys("End")
        self.shown_when(lambda screen: rows_shown(screen)[-1:] == [self.busy], "End to bring the busy row")
        self.terminal.keys("Home")
        self.shown_when(lambda screen: rows_shown(screen)[:1] == [self.tree.pid], "Home to go back to the top")
        self.terminal.keys("NPage", "NPage")
        self.shown_when(lambda screen: self.busy in rows_shown(screen), "two pages down to reach the busy row")

        # Flat and by CPU: the busy process, two levels down in the tree, comes first.
        self.terminal.keys("t", "c", "Home")
        self.shown_when(lambda screen: "flat by CPU" in screen[0] and rows_shown(screen)[:1] == [self.busy],
                        "t and c to put the busy row first")
        self.terminal.keys("t", "p")

        # k on the first sleeper, TERM by default, sent on Enter.
        victim = self.sleepers[0]
        self.terminal.keys("Home", "Down")
        self.shown_when(lambda screen: rows_shown(screen)[:2] == [self.tree.pid, victim], "the tree again")
        self.terminal.keys("k")
        prompt = self.shown_when(lambda screen: any(line.startswith(f"signal {victim} sleep 300") for line in screen),
                                 "the signal prompt")
        self.assertTrue(prompt[23].startswith("[TERM] INT HUP KILL QUIT STOP CONT USR1 USR2"), prompt[23])
        self.assertIsNotNone(start_ticks(victim))  # nothing sent before the confirmation
        self.terminal.keys("Enter")
        self.shown_when(lambda screen: screen[23].startswith(f"sent SIGTERM to {victim}"), "the signal to be sent")
        wait_for(lambda: start_ticks(victim) is None, "the sleeper to end")
        self.assertTrue(all(start_ticks(pid) is not None for pid in self.sleepers[1:] + [self.busy]))

        # A filter: the busy process with its ancestors in the tree, alone in the flat list.
        self.terminal.keys("/")
        self.terminal.text("busy-mark")
        self.terminal.keys("Enter")
        screen = self.shown_when(lambda screen: len(rows_shown(screen)) == 3, "the filtered tree")
        self.assertEqual(rows_shown(screen), [self.tree.pid, self.middle, self.busy])
        self.terminal.keys("t")
        self.shown_when(lambda screen: rows_shown(screen) == [self.busy], "the filtered list")
        self.assertIsNone(COLOUR_CODE.search(self.terminal.styled_screen()))


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed (tools/install-deps.sh installs it)")
class TopStartsACommandTest(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="treemon-top-test-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def path(self, name: str) -> str:
        return os.path.join(self.work, name)

    def start(self, options: str, script: str, **terminal_options) -> Terminal:
        """treemon-top on /bin/sh -c script in a terminal; its standard error and exit status go to files."""
        messages, status = self.path("messages"), self.path("status")
        command = (f"{shlex.quote(sys.executable)} {shlex.quote(TOP)} {options} --output "
                   f"{shlex.quote(self.path('output'))} -- /bin/sh -c {shlex.quote(script)} "
                   f"2> {shlex.quote(messages)}; echo $? > {shlex.quote(status)}.new; "
                   f"mv {shlex.quote(status)}.new {shlex.quote(status)}")
        terminal = Terminal(command, 80, 24, **terminal_options)
        self.addCleanup(terminal.close)
        return terminal

    def ended(self) -> tuple[str, str]:
        wait_for(lambda: os.path.exists(self.path("status")), "treemon-top to end")
        with open(self.path("status")) as status_file, open(self.path("messages")) as messages_file:
            return status_file.read(), messages_file.read()

    def test_with_exit_it_ends_with_the_command_and_passes_on_its_status(self) -> None:
        marker = self.path("go")
        # The command waits for the test to have seen it on the screen, then prints (into --output) and fails.
        script = f"while [ ! -e {shlex.quote(marker)} ]; do sleep 0.1; done; echo printed; exit 5"
        # A terminal without colours, in a locale without UTF-8.
        terminal = self.start("--exit --interval 250", script, term="vt100", environment={"LC_ALL": "C"})
        # The C locale: the tree in ASCII, and nothing else but ASCII.
        screen = wait_for(lambda: (lambda s: s if any("`- sleep 0.1" in line for line in s) else None)(
            terminal.screen()), "the command and a child on the screen", terminal)
        self.assertTrue(screen[0].startswith("treemon-top: /bin/sh -c "), screen)
        self.assertTrue(all(line.isascii() for line in screen), screen)
        open(marker, "w").close()
        self.assertEqual(self.ended(), ("5\n", f"treemon-top: /bin/sh -c {shlex.quote(script)} exited with status 5\n"))
        with open(self.path("output")) as output:
            self.assertEqual(output.read(), "printed\n")

    def test_the_last_frame_stays_with_what_outlived_the_command(self) -> None:
        marker = self.path("go")
        script = f"sleep 300 & while [ ! -e {shlex.quote(marker)} ]; do sleep 0.1; done; exit 5"
        terminal = self.start("--interval 250", script, environment={"LANG": "C.UTF-8"})
        screen = wait_for(lambda: (lambda s: s if any("\u251c\u2500 sleep 300" in line for line in s) else None)(
            terminal.screen()), "the tree with its sleeper", terminal)
        sleeper = next(int(ROW.match(line)["pid"]) for line in screen if "\u2500 sleep 300" in line)
        sleeper_ticks = start_ticks(sleeper)
        self.addCleanup(lambda: start_ticks(sleeper) == sleeper_ticks and os.kill(sleeper, signal.SIGKILL))
        open(marker, "w").close()

        def end_frame():
            screen = terminal.screen()
            return screen if any(line.startswith("ended with status 5 after ") for line in screen) else None

        screen = wait_for(end_frame, "the end frame", terminal)
        footer = screen[19:24]
        self.assertRegex(footer[0], r"^ended with status 5 after [\d.]+ s; CPU [\d.]+ s, rows [\d.]+ s "
                                    r"\([\d.]+ s unseen\)$")
        self.assertRegex(footer[1], r"^peak resident: tree [\d.]+ \w+ \(RSS summed\), largest waited for [\d.]+ \w+$")
        self.assertRegex(footer[2], r"^by program: (sh|sleep) \(\d+\) [\d.]+ s, ")
        self.assertEqual(footer[3].rstrip(), f"1 process outlived it (x ends it): {sleeper} sleep 300")
        self.assertTrue(footer[4].startswith("q quit  x end the rest"), footer)
        self.assertIn(sleeper, rows_shown(screen))  # the frame is the tree as last seen
        self.assertFalse(os.path.exists(self.path("status")), "treemon-top left before q")

        terminal.keys("x")
        wait_for(lambda: start_ticks(sleeper) is None, "x to end the sleeper", terminal)
        wait_for(lambda: not any("outlived it" in line for line in terminal.screen()), "the list to empty",
                 terminal)
        terminal.keys("q")
        self.assertEqual(self.ended(), ("5\n", f"treemon-top: /bin/sh -c {shlex.quote(script)} exited with status 5\n"))

    def test_closing_the_terminal_ends_the_command(self) -> None:
        pid_file = self.path("pid")
        terminal = self.start("", f"echo $$ > {shlex.quote(pid_file)}.new; mv {shlex.quote(pid_file)}.new "
                                  f"{shlex.quote(pid_file)}; exec sleep 300")
        wait_for(lambda: os.path.exists(pid_file), "the command to start", terminal)
        with open(pid_file) as file:
            pid = int(file.read())
        wait_for(lambda: (lambda s: s if any("sleep 300" in line for line in s) else None)(terminal.screen()),
                 "the command on the screen", terminal)
        ticks = start_ticks(pid)
        self.addCleanup(lambda: start_ticks(pid) == ticks and os.kill(pid, signal.SIGKILL))
        terminal.close()  # the terminal hangs up
        wait_for(lambda: start_ticks(pid) != ticks, "the command to be ended")

    def test_the_totals_count_short_processes_from_their_start(self) -> None:
        # As in the treemon-run test: six workers of 0.25 s of CPU each, whose work is done by their last sample.
        worker = ("import os, time\nwhile time.process_time() < 0.25:\n    pass\n"
                  "time.sleep(0.3)\nos._exit(0)\n")
        one = f"{shlex.quote(sys.executable)} -c {shlex.quote(worker)}"
        terminal = self.start("--interval 250", f"for wave in 1 2 3; do {one} & {one} & wait; done")

        def figures():
            for line in terminal.screen():
                match = re.match(r"^ended with status 0 after [\d.]+ s; CPU ([\d.]+) s, rows ([\d.]+) s ", line)
                if match:
                    return float(match[1]), float(match[2])
            return None

        kernel, sampled = wait_for(figures, "the end frame", terminal)
        self.assertGreater(kernel, 0)
        self.assertGreaterEqual(sampled, 0.8 * kernel)
        terminal.keys("q")
        self.assertEqual(self.ended()[0], "0\n")


if __name__ == "__main__":
    unittest.main()
