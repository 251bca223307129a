#!/usr/bin/env python3
"""A restart brings treemon's settings back and reads external start times again (the TypeScript client's scenarios,
run here too); a call's timeout runs from when treemon reaches it; bad timeouts are refused before anything is
written; timed snapshots wait in a buffer bounded in bytes; a host's misuse of the types is reported by mypy."""

from __future__ import annotations

import os
import queue
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from typing import Any, Callable, List

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# pyright comes with the TypeScript client's development tools (npm ci in clients/typescript).
PYRIGHT = os.path.join(HERE, "..", "typescript", "node_modules", "pyright", "index.js")

from treemon_client import (SnapshotMessage, Treemon, TreemonExited, TreemonRestart, TreemonTimeout,  # noqa: E402
                            find_treemon)

# A bound against a hung treemon, not a measurement.
WAIT_S = 30.0


def start_process(test: unittest.TestCase, command: List[str]) -> subprocess.Popen[bytes]:
    process = subprocess.Popen(command, start_new_session=True)

    def end() -> None:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()

    test.addCleanup(end)
    return process


def next_matching(treemon: Treemon, accept: Callable[[SnapshotMessage], bool]) -> SnapshotMessage:
    deadline = time.monotonic() + WAIT_S
    for snapshot in treemon.snapshots(deadline=deadline):
        if accept(snapshot):
            return snapshot
    raise AssertionError("no such snapshot came")


def in_thread(call: Callable[[], Any]) -> "queue.Queue[Any]":
    """Runs `call` on a thread of its own; the queue receives its result or what it raised."""
    outcome: "queue.Queue[Any]" = queue.Queue()

    def run() -> None:
        try:
            outcome.put(call())
        except BaseException as error:  # handed to the test
            outcome.put(error)

    threading.Thread(target=run, daemon=True).start()
    return outcome


class RestartTest(unittest.TestCase):
    def test_a_killed_treemon_is_restarted_with_its_settings_written_again(self) -> None:
        tree = start_process(self, ["/bin/sh", "-c", "sleep 300 & (while :; do :; done) & wait"])
        external = start_process(self, ["/bin/sleep", "300"])
        restarts: "queue.Queue[TreemonRestart]" = queue.Queue()
        treemon = Treemon(find_treemon(), restart=True, on_restart=restarts.put)
        self.addCleanup(treemon.close)
        treemon.set_streaming(True)
        # Interval and external processes changed after configure: the restart must write the latest. Were the
        # interval written again as 0, no timed snapshot would ever follow the restart.
        treemon.configure(tree.pid, 0)
        treemon.set_sample_interval(250)
        treemon.set_external_processes([{"pid": external.pid}])

        def watches_external(snapshot: SnapshotMessage) -> bool:
            return any(entry["pid"] == external.pid for entry in snapshot["externalProcesses"])

        next_matching(treemon, watches_external)
        first_pid = treemon.pid
        os.kill(first_pid, signal.SIGSTOP)
        pending = in_thread(lambda: treemon.sample_now(timeout=WAIT_S))
        time.sleep(0.2)  # lets the call be written to the stopped treemon
        os.kill(first_pid, signal.SIGKILL)

        self.assertIsInstance(pending.get(timeout=WAIT_S), TreemonExited)
        restart = restarts.get(timeout=WAIT_S)
        self.assertEqual((restart.previous_status, restart.restarts), (-signal.SIGKILL, 1))
        self.assertNotEqual(restart.hello["sidecarPid"], first_pid)
        self.assertEqual(treemon.pid, restart.hello["sidecarPid"])
        snapshot = next_matching(treemon, lambda snapshot: snapshot["sequence"] == 1)
        self.assertTrue(watches_external(snapshot), "the external process is watched again")
        pids = {sample["pid"] for sample in snapshot["processes"]}
        self.assertLessEqual({tree.pid, external.pid}, pids)
        self.assertEqual(treemon.read_history(3_600_000)[0]["sequence"], 1, "the history is the new treemon's")
        self.assertEqual(treemon.shutdown(), 0)
        self.assertEqual(treemon.restarts, 1)

    def test_a_restart_reads_the_start_times_of_external_processes_again(self) -> None:
        kept = start_process(self, ["/bin/sleep", "300"])
        taken = start_process(self, ["/bin/sleep", "301"])
        restarts: "queue.Queue[TreemonRestart]" = queue.Queue()
        treemon = Treemon(find_treemon(), restart=True, on_restart=restarts.put)
        self.addCleanup(treemon.close)
        treemon.configure(kept.pid, external_processes=[{"pid": kept.pid}, {"pid": taken.pid}])
        starts = {entry["pid"]: entry["startTimeMs"] for entry in treemon.sample_now()["externalProcesses"]}
        kept_start = starts[kept.pid]
        assert kept_start is not None and starts[taken.pid] is not None
        # The second is named with a start five seconds off: as if its pid now belonged to a newcomer.
        taken_start = starts[taken.pid] + 5000  # type: ignore[operator]
        treemon.set_external_processes([{"pid": kept.pid, "startTimeMs": kept_start}, (taken.pid, taken_start)])
        treemon.set_streaming(True)
        treemon.set_sample_interval(250)

        os.kill(treemon.pid, signal.SIGKILL)
        restart = restarts.get(timeout=WAIT_S)
        self.assertEqual(restart.external_processes, [{"pid": kept.pid, "startTimeMs": kept_start},
                                                      {"pid": taken.pid, "startTimeMs": taken_start}])
        self.assertEqual(restart.unconfirmed, [{"pid": taken.pid, "startTimeMs": taken_start}])
        # The check is the new treemon's first snapshot; the timed ones follow, watching only the confirmed process.
        timed = treemon.next_snapshot(timeout=WAIT_S)
        assert timed is not None
        self.assertGreater(timed["sequence"], 1)
        self.assertEqual(timed["externalProcesses"], [{"pid": kept.pid, "startTimeMs": kept_start}])
        self.assertEqual(treemon.read_history(3_600_000)[0]["sequence"], 1)

    def test_restarts_stop_after_max_restarts_and_without_restart_a_kill_ends_the_client(self) -> None:
        for restart, max_restarts, kills_before_end in ((False, 5, 1), (True, 1, 2)):
            with self.subTest(restart=restart, max_restarts=max_restarts):
                treemon = Treemon(find_treemon(), restart=restart, max_restarts=max_restarts)
                self.addCleanup(treemon.close)
                for _ in range(kills_before_end):
                    pid = treemon.pid
                    os.kill(pid, signal.SIGKILL)
                    deadline = time.monotonic() + WAIT_S
                    while treemon.pid == pid and treemon.exit_status is None and time.monotonic() < deadline:
                        time.sleep(0.05)
                self.assertEqual(treemon.shutdown(timeout=WAIT_S), -signal.SIGKILL)
                with self.assertRaises(TreemonExited):
                    treemon.process_table()


class TimeoutTest(unittest.TestCase):
    def test_a_call_queued_behind_others_counts_its_timeout_from_when_treemon_reaches_it(self) -> None:
        with Treemon(find_treemon()) as treemon:
            os.kill(treemon.pid, signal.SIGSTOP)
            try:
                first = in_thread(lambda: treemon.process_table(timeout=WAIT_S))
                time.sleep(0.1)  # written first
                queued = [in_thread(lambda: treemon.process_table(timeout=0.5)) for _ in range(3)]
                time.sleep(1.5)  # three times their timeout, had it started when they were written
            finally:
                os.kill(treemon.pid, signal.SIGCONT)
            for outcome in [first] + queued:
                self.assertIsInstance(outcome.get(timeout=WAIT_S), list)

    def test_a_call_behind_one_that_timed_out_gets_its_own_clock(self) -> None:
        with Treemon(find_treemon()) as treemon:
            os.kill(treemon.pid, signal.SIGSTOP)
            try:
                first = in_thread(lambda: treemon.process_table(timeout=0.2))
                time.sleep(0.05)
                second = in_thread(lambda: treemon.process_table(timeout=0.2))
                self.assertIsInstance(first.get(timeout=WAIT_S), TreemonTimeout)
                self.assertIsInstance(second.get(timeout=WAIT_S), TreemonTimeout)
            finally:
                os.kill(treemon.pid, signal.SIGCONT)
            self.assertIsInstance(treemon.process_table(), list)

    def test_bad_timeouts_are_refused_before_anything_is_written(self) -> None:
        with Treemon(find_treemon()) as treemon:
            treemon.configure(os.getpid())
            for timeout in (-1, -0.001, float("nan"), float("inf"), True, "1"):
                with self.subTest(timeout=timeout), self.assertRaisesRegex(ValueError, "finite number of seconds"):
                    treemon.sample_now(timeout=timeout)  # type: ignore[arg-type]
            self.assertEqual(treemon.sample_now()["sequence"], 1, "no refused call took a sample")
        with self.assertRaisesRegex(ValueError, "finite number of seconds"):
            Treemon(find_treemon(), timeout=-1)


class SnapshotBufferTest(unittest.TestCase):
    def test_a_host_that_does_not_read_keeps_the_newest_snapshots_within_the_byte_bound(self) -> None:
        with Treemon(find_treemon(), snapshot_buffer_bytes=1) as treemon:
            treemon.set_streaming(True)
            treemon.configure(os.getpid(), 250)
            deadline = time.monotonic() + WAIT_S
            while treemon.dropped_snapshots < 3 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(treemon.dropped_snapshots, 3)
            kept = treemon.next_snapshot(timeout=WAIT_S)
            assert kept is not None
            self.assertGreater(kept["sequence"], 3, "the oldest were dropped, the newest kept")
            self.assertLess(treemon.buffered_snapshot_bytes, 64 * 1024)


class HostTypesTest(unittest.TestCase):
    """mypy --strict and pyright strict on a host as it would be written against the package."""

    def check(self, source: str) -> List[subprocess.CompletedProcess[str]]:
        """Both checkers' verdicts on `source`: mypy's, then pyright's."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "host.py")
            with open(path, "w") as file:
                file.write("# pyright: strict\n" + textwrap.dedent(source))
            environment = {**os.environ, "MYPYPATH": HERE, "PYTHONPATH": HERE}
            return [subprocess.run(command, capture_output=True, text=True, env=environment) for command in (
                [sys.executable, "-m", "mypy", "--strict", "--python-version", "3.9", "--no-incremental",
                 "--cache-dir", os.devnull, path],
                ["node", PYRIGHT, "--pythonpath", sys.executable, "--pythonversion", "3.9", path])]

    def test_a_correct_host_passes_and_a_misuse_is_reported(self) -> None:
        if not os.path.isfile(PYRIGHT):
            self.fail(f"no pyright at {PYRIGHT}: run npm ci in clients/typescript (tools/install-deps.sh does)")
        verdicts = self.check("""
            from treemon_client import SampleNowSnapshot, Snapshot, Treemon, TreemonError
            with Treemon() as treemon:
                answer: SampleNowSnapshot = treemon.sample_now()
                print(answer["requestId"], answer["processes"][0]["cpuPercent"])
                history: list[Snapshot] = treemon.read_history(1000)
                try:
                    treemon.set_sample_interval(500)
                except TreemonError as error:
                    print(error.code)
            """)
        for checked in verdicts:
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # Each misuse as mypy and pyright word it.
        misuses = {
            'treemon.read_history(1000)[0]["requestId"]': ('TypedDict "Snapshot" has no key "requestId"',
                                                           '"requestId" is not a defined key in "Snapshot"'),
            'treemon.sample_now()["processes"][0]["cpu"]': ('TypedDict "ProcessSample" has no key "cpu"',
                                                            '"cpu" is not a defined key in "ProcessSample"'),
            'treemon.configure(root_pid="1")': ('Argument "root_pid" to "configure" of "Treemon" has incompatible',
                                                'Argument of type "Literal[\'1\']" cannot be assigned to parameter '
                                                '"root_pid"'),
        }
        for misuse, messages in misuses.items():
            with self.subTest(misuse):
                verdicts = self.check(f"from treemon_client import Treemon\ntreemon = Treemon()\nprint({misuse})\n")
                for checked, message in zip(verdicts, messages):
                    self.assertEqual(checked.returncode, 1, checked.stdout)
                    self.assertIn(message, checked.stdout)


if __name__ == "__main__":
    unittest.main()
