#!/usr/bin/env python3
"""treemon-top as a person uses it: in a terminal (tmux on a private socket), watching a tree this test makes with
one busy child (reads the screen, resizes the window, presses q), and starting a command it watches until the
command ends. Needs tmux and $TREEMON_BINARY."""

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


class Terminal:
    """One tmux server of this test's own, with one window running one command."""

    def __init__(self, command: str, width: int, height: int, term: str = "xterm-256color") -> None:
        self.socket = f"treemon-top-test-{os.getpid()}-{id(self)}"
        self.environment = {**os.environ, "TERM": "xterm-256color"}
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "top", "-x", str(width), "-y", str(height),
                  "-e", f"TERM={term}", "-e", f"TREEMON_BINARY={os.environ['TREEMON_BINARY']}", command)

    def tmux(self, *arguments: str) -> str:
        return subprocess.run(["tmux", "-L", self.socket, *arguments], env=self.environment, check=True,
                              capture_output=True, text=True, timeout=30).stdout

    def screen(self) -> list[str]:
        return self.tmux("capture-pane", "-p", "-t", "top").split("\n")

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
        self.terminal = Terminal(command, 80, 24)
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
        self.assertRegex(screen[0], rf"^treemon-top: pid {self.tree.pid}\s+every 0\.5 s, by pid$")
        self.assertRegex(screen[1], r"^tree 2 procs  CPU \d")
        for unit in ("CPU%", "CPU s", "RES B", "RD B/s", "WR B/s"):
            self.assertIn(unit, screen[2])
        parent_command, child_command = rows[self.tree.pid][1], rows[self.busy_pid][1]
        self.assertTrue(parent_command.startswith("/bin/sh -c "), parent_command)
        self.assertTrue(child_command.startswith("  " + sys.executable[:10]), child_command)
        lines = [line for line in screen if ROW.match(line)]
        self.assertEqual([int(ROW.match(line)["pid"]) for line in lines], [self.tree.pid, self.busy_pid])
        self.assertIn("q quit", screen[23])

        self.terminal.tmux("resize-window", "-t", "top", "-x", "120", "-y", "30")

        def redrawn():
            screen = self.terminal.screen()
            return screen if len(screen) >= 30 and "q quit" in screen[29] and "COMMAND" in screen[2] else None

        wide = self.wait_for(redrawn, "a redraw at 120x30")
        self.assertGreater(wide[2].index("COMMAND"), column)  # the wider bar moves the command column right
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


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed (tools/install-deps.sh installs it)")
class TopStartsACommandTest(unittest.TestCase):
    def test_watches_the_command_until_it_ends_and_passes_on_its_status(self) -> None:
        work = tempfile.mkdtemp(prefix="treemon-top-test-")
        self.addCleanup(shutil.rmtree, work, True)
        messages, status = os.path.join(work, "messages"), os.path.join(work, "status")
        marker = os.path.join(work, "go")
        # The command waits for the test to have seen it on the screen, then prints (into --output) and fails.
        script = f"while [ ! -e {shlex.quote(marker)} ]; do sleep 0.1; done; echo printed; exit 5"
        command = (f"{shlex.quote(sys.executable)} {shlex.quote(TOP)} --interval 250 --output "
                   f"{shlex.quote(os.path.join(work, 'output'))} -- /bin/sh -c {shlex.quote(script)} "
                   f"2> {shlex.quote(messages)}; echo $? > {shlex.quote(status)}.new; "
                   f"mv {shlex.quote(status)}.new {shlex.quote(status)}")
        # A terminal without colours.
        terminal = Terminal(command, 80, 24, term="vt100")
        self.addCleanup(terminal.close)
        deadline = time.monotonic() + PATIENCE_SECONDS
        while not any(line.startswith("treemon-top: /bin/sh -c ") for line in terminal.screen()):
            self.assertLess(time.monotonic(), deadline, "the command never showed on the screen")
            time.sleep(0.2)
        open(marker, "w").close()
        while not os.path.exists(status):
            self.assertLess(time.monotonic(), deadline, "treemon-top did not end with its command")
            time.sleep(0.2)
        with open(status) as status_file, open(messages) as messages_file:
            self.assertEqual(status_file.read(), "5\n")
            self.assertEqual(messages_file.read(),
                             f"treemon-top: /bin/sh -c {shlex.quote(script)} exited with status 5\n")
        with open(os.path.join(work, "output")) as output:
            self.assertEqual(output.read(), "printed\n")


if __name__ == "__main__":
    unittest.main()
