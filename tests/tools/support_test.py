#!/usr/bin/env python3
"""What the tools do with the system beside treemon, against the real kernel: the machine's figures from /proc,
a signal that reaches only the process a row shows (by pid and start time, through a pidfd), and the launcher
that starts a command so that its peak memory is its own. Uses $TREEMON_BINARY for the start times treemon
reports."""

from __future__ import annotations

import contextlib
import errno
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path[:0] = [os.path.join(ROOT, "tools"), os.path.join(ROOT, "clients", "python")]

import treemon_client  # noqa: E402
import treemon_launch  # noqa: E402
import treemon_machine as machine  # noqa: E402
import treemon_tool_support as support  # noqa: E402

MIB = 1 << 20
PATIENCE_SECONDS = 60


class MachineTest(unittest.TestCase):
    STAT = "cpu  100 5 50 800 40 1 2 3 7 0\ncpu0 50 2 25 400 20 0 1 1 3 0\nintr 1 2 3\n"

    def test_parsers(self) -> None:
        self.assertEqual(machine.parse_cpu_ticks(self.STAT), machine.CpuTicks(busy=161, total=1001))
        self.assertEqual(machine.parse_cpu_ticks("cpu  1 2 3 4\n"), machine.CpuTicks(busy=6, total=10))
        self.assertIsNone(machine.parse_cpu_ticks("intr 1\n"))
        self.assertIsNone(machine.parse_cpu_ticks("cpu  x y\n"))
        self.assertEqual(machine.parse_load("0.52 1.00 12.25 2/345 6789\n"), (0.52, 1.0, 12.25))
        self.assertIsNone(machine.parse_load(""))
        meminfo = "MemTotal:       16000 kB\nMemFree:  1000 kB\nMemAvailable:    4000 kB\nHugePages_Total: 0\n"
        self.assertEqual(machine.parse_memory(meminfo), (12000 * 1024, 16000 * 1024))
        self.assertIsNone(machine.parse_memory("MemTotal: 16000 kB\n"))
        for earlier, later, share in [((100, 1000), (150, 1100), 50.0), ((100, 1000), (100, 1000), None),
                                      ((100, 1000), (90, 1100), 0.0), (None, (1, 2), None)]:
            with self.subTest(earlier=earlier, later=later):
                self.assertEqual(machine.cpu_share(machine.CpuTicks(*earlier) if earlier else None,
                                                   machine.CpuTicks(*later)), share)

    def test_the_cpu_share_is_over_the_time_between_two_reads(self) -> None:
        files = {"/proc/stat": "cpu  0 0 0 100 0 0 0 0\n", "/proc/loadavg": "1.50 1.00 0.50 1/2 3\n",
                 "/proc/meminfo": "MemTotal: 8 kB\nMemAvailable: 2 kB\n"}
        reader = machine.MachineReader(lambda path: files.get(path, ""))
        files["/proc/stat"] = "cpu  30 0 10 160 0 0 0 0\n"
        figures = reader.read()
        self.assertEqual((figures.cpu_percent, figures.load, figures.memory_used_bytes, figures.memory_total_bytes),
                         (40.0, (1.5, 1.0, 0.5), 6 * 1024, 8 * 1024))
        self.assertIsNone(reader.read().cpu_percent)  # no time has passed
        real = machine.MachineReader().read()
        self.assertGreaterEqual(real.cpu_count, 1)
        self.assertIsNotNone(real.load)
        assert real.memory_total_bytes is not None and real.memory_used_bytes is not None
        self.assertGreater(real.memory_total_bytes, real.memory_used_bytes)


def sleeper(test: unittest.TestCase) -> subprocess.Popen[bytes]:
    child = subprocess.Popen(["/bin/sleep", "300"])

    def end() -> None:
        if child.poll() is None:
            child.kill()
        child.wait()

    test.addCleanup(end)
    return child


def without_pidfd():
    return mock.patch.object(os, "pidfd_open", side_effect=OSError(errno.ENOSYS, "no pidfd"))


class SignalTest(unittest.TestCase):
    def test_a_signal_reaches_only_the_process_that_started_then(self) -> None:
        for how, context in [("pidfd", None), ("kill", without_pidfd)]:
            with self.subTest(how=how):
                child = sleeper(self)
                ticks = support.process_start_ticks(child.pid)
                assert ticks is not None
                with context() if context else contextlib.nullcontext():
                    # The pid with another start time: what a reused pid looks like. Nothing is sent.
                    self.assertEqual(support.signal_process(child.pid, ticks + 1, signal.SIGTERM),
                                     "is now another process")
                    time.sleep(0.2)
                    self.assertIsNone(child.poll())
                    self.assertIsNone(support.signal_process(child.pid, ticks, signal.SIGTERM))
                    self.assertEqual(child.wait(timeout=PATIENCE_SECONDS), -signal.SIGTERM)
                    self.assertEqual(support.signal_process(child.pid, ticks, signal.SIGTERM), "has ended")

    def test_stopping_a_group_ends_what_outlives_the_command(self) -> None:
        # The command ends on SIGTERM at once; one member ignores SIGTERM, another is stopped (SIGTERM stays pending
        # until it runs again). Both are gone when stop_process_group returns, though the command ended first.
        script = ("(trap '' TERM; exec sleep 30) & sleep 30 & stopped=$!; kill -STOP $stopped; "
                  "echo ready; wait")
        command = subprocess.Popen(["/bin/sh", "-c", script], stdout=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: subprocess.run(["kill", "-KILL", "--", f"-{command.pid}"], capture_output=True))
        assert command.stdout is not None
        self.assertEqual(command.stdout.readline(), b"ready\n")
        members = support.live_group_members(command.pid)
        self.assertEqual(len(members), 3, members)
        support.stop_process_group(command.pid, grace_seconds=0.5)
        command.wait(timeout=PATIENCE_SECONDS)
        self.assertEqual(support.live_group_members(command.pid), [])

    def test_identify_holds_a_pid_to_the_start_time_treemon_reports(self) -> None:
        child = sleeper(self)
        with treemon_client.Treemon(os.environ.get("TREEMON_BINARY") or None) as monitor:
            monitor.configure(child.pid, 0)
            start_time_ms = monitor.sample_now(timeout=PATIENCE_SECONDS)["processes"][0]["startTimeMs"]
        ticks = support.process_start_ticks(child.pid)
        self.assertEqual(support.identify(child.pid, start_time_ms), ticks)
        # The neighbouring seconds, just past the slack that identify allows at each edge of the reported second: a
        # process that started within that slack of a second boundary is accepted for both seconds by design.
        beyond_slack_ms = 1000 + support._START_SLACK_MS + 1
        for other in (start_time_ms - beyond_slack_ms, start_time_ms + beyond_slack_ms):
            self.assertIsNone(support.identify(child.pid, other))
        child.kill()
        child.wait()
        self.assertIsNone(support.identify(child.pid, start_time_ms))


def time_peak_kib(command: list[str]) -> int:
    """What /usr/bin/time -f %M says of the command: its largest peak resident memory, in KiB."""
    completed = subprocess.run(["/usr/bin/time", "-f", "%M", *command], capture_output=True, text=True, timeout=120)
    return int(completed.stderr.strip().splitlines()[-1])


class LauncherTest(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="treemon-launch-test-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def path(self, name: str) -> str:
        return os.path.join(self.work, name)

    def run_launched(self, command: list[str], **options) -> treemon_launch.Launched:
        launched = treemon_launch.launch(command, **options)
        self.addCleanup(launched.close)
        launched.start()
        launched.wait_ended()
        launched.reap()
        return launched

    @unittest.skipUnless(os.path.exists("/usr/bin/time"), "/usr/bin/time is missing (tools/install-deps.sh)")
    def test_the_peak_is_the_commands_own_not_this_interpreters(self) -> None:
        ballast = bytearray(64 * MIB)  # this process is large, as treemon-run's Python is
        ballast[::4096] = b"x" * len(ballast[::4096])
        touch = [sys.executable, "-c", "b = bytearray(100 << 20); b[::4096] = b'x' * len(b[::4096])"]
        for command in (["/bin/true"], touch):
            with self.subTest(command=command[0]):
                launched = self.run_launched(command)
                self.assertEqual(launched.returncode, 0)
                expected = time_peak_kib(command)
                self.assertLess(abs(launched.rusage.ru_maxrss - expected), 1024,
                                f"launched {launched.rusage.ru_maxrss} KiB, /usr/bin/time {expected} KiB")
        self.assertGreater(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, 64 * 1024)

    def test_the_command_is_our_child_with_our_streams_and_default_signals(self) -> None:
        with open(self.path("in"), "w") as stdin_file:
            stdin_file.write("from stdin\n")
        script = 'echo "$PPID"; grep -E "^SigIgn" /proc/$$/status; cat'
        saved = signal.signal(signal.SIGQUIT, signal.SIG_IGN)  # ignored here: the command must not inherit it
        try:
            with open(self.path("in")) as stdin, open(self.path("out"), "w") as stdout:
                launched = self.run_launched(["/bin/sh", "-c", script], stdin=stdin, stdout=stdout)
        finally:
            signal.signal(signal.SIGQUIT, saved)
        with open(self.path("out")) as out:
            parent, ignored, echoed = out.read().splitlines()
        self.assertEqual(int(parent), os.getpid())
        mask = int(ignored.split()[1], 16)
        self.assertEqual(mask & ((1 << (signal.SIGINT - 1)) | (1 << (signal.SIGQUIT - 1))), 0, ignored)
        self.assertEqual(echoed, "from stdin")
        self.assertEqual(launched.returncode, 0)

    def test_nothing_runs_before_start_and_the_status_comes_back(self) -> None:
        marker = self.path("ran")
        launched = treemon_launch.launch(["/bin/sh", "-c", f"touch {marker}; exit 7"], new_session=True)
        self.addCleanup(launched.close)
        time.sleep(0.3)
        self.assertFalse(os.path.exists(marker))
        self.assertFalse(launched.has_ended())
        self.assertEqual(os.getsid(launched.pid), launched.process_group)
        self.assertNotEqual(os.getsid(launched.pid), os.getsid(0))
        launched.start()
        launched.wait_ended()
        self.assertTrue(launched.has_ended())
        self.assertTrue(os.path.exists(marker))
        self.assertEqual(launched.reap(), 7)
        killed = self.run_launched(["/bin/sh", "-c", "kill -TERM $$"])
        self.assertEqual(killed.returncode, -signal.SIGTERM)

    def test_a_command_that_cannot_run_is_refused_before_anything_starts(self) -> None:
        with open(self.path("not-executable"), "w"):
            pass
        for command, error in [([self.path("missing")], FileNotFoundError), (["treemon-no-such-program"],
                                                                              FileNotFoundError),
                               ([self.path("not-executable")], PermissionError), ([self.work], PermissionError)]:
            with self.subTest(command=command[0]):
                with self.assertRaises(error):
                    treemon_launch.launch(command)


class VersionTest(unittest.TestCase):
    def test_the_tools_tell_the_projects_version(self) -> None:
        with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake:
            version = re.search(r"project\(treemon VERSION (\S+)", cmake.read()).group(1)
        self.assertEqual(support.VERSION, version)
        for tool in ("treemon-top", "treemon-run"):
            with self.subTest(tool=tool):
                completed = subprocess.run([sys.executable, os.path.join(ROOT, "tools", tool), "--version"],
                                           capture_output=True, text=True, timeout=60)
                self.assertEqual((completed.returncode, completed.stdout),
                                 (0, f"{tool} {version} (treemon protocol 3)\n"))


if __name__ == "__main__":
    unittest.main()
