#!/usr/bin/env python3
"""Tests of the Python client against the real treemon binary ($TREEMON_BINARY, else found as find_treemon says), and
against a stand-in for a later treemon (clients/testing/fake_treemon.py)."""

from __future__ import annotations

import json
import os
import re
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import typing
import unittest
from typing import Any, Callable, Dict, List, Mapping

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import generate_types  # noqa: E402
from client_fixtures import sample, snapshot  # noqa: E402
from treemon_client import protocol as treemon_types  # noqa: E402
from treemon_client import (Capabilities, HelloMessage, IoRate, MatchedExternalProcess, ProcessSample,  # noqa: E402
                            ProcessTableEntry, SampleNowSnapshot, Snapshot, SnapshotMessage, Treemon,
                            TreemonCommandError, TreemonError, TreemonExited, TreemonTimeout, find_treemon, io_rates,
                            validate_command)

ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
SCHEMA_DIR = os.path.join(ROOT, "schema")
FAKE_TREEMON = os.path.join(ROOT, "clients", "testing", "fake_treemon.py")


def start_tree(test: unittest.TestCase) -> subprocess.Popen[bytes]:
    """A shell with a sleeping child and a child that burns CPU, in a session of its own, killed after the test."""
    tree = subprocess.Popen(["/bin/sh", "-c", "sleep 300 & (while :; do :; done) & wait"], start_new_session=True)

    def end() -> None:
        os.killpg(tree.pid, signal.SIGKILL)
        tree.wait()

    test.addCleanup(end)
    return tree


def start_sleeper(test: unittest.TestCase) -> subprocess.Popen[bytes]:
    sleeper = subprocess.Popen(["/bin/sleep", "300"])
    test.addCleanup(sleeper.wait)
    test.addCleanup(sleeper.kill)
    return sleeper


def assert_shape(test: unittest.TestCase, message: Mapping[str, Any], typed: Any) -> None:
    """The message has every member its TypedDict requires and none that it does not name."""
    members = set(message)
    test.assertLessEqual(typed.__required_keys__, members, typed.__name__)
    test.assertLessEqual(members, typed.__required_keys__ | typed.__optional_keys__, typed.__name__)


def tree_of(snapshot: Snapshot, root: int) -> List[int]:
    """The pids of the snapshot's processes that descend from root, root included."""
    parents = {p["pid"]: p["ppid"] for p in snapshot["processes"]}
    found = []
    for pid in parents:
        walk = pid
        while walk in parents and walk != root:
            walk = parents[walk]
        if walk == root:
            found.append(pid)
    return found


class SessionTest(unittest.TestCase):
    def test_full_session(self) -> None:
        tree = start_tree(self)
        sleeper = start_sleeper(self)
        with Treemon(find_treemon()) as treemon:
            self.assertEqual(treemon.hello["version"], 3)
            self.assertEqual(treemon.hello["sidecarPid"], treemon.pid)
            assert_shape(self, treemon.hello, HelloMessage)
            assert_shape(self, treemon.hello["capabilities"], Capabilities)

            # The scenario that fools a client which reads "the next line" after each command: the error that
            # answers setSampleInterval arrives where a processTable reply could be expected.
            with self.assertRaises(TreemonError) as refused:
                treemon.set_sample_interval(500)
            self.assertEqual((refused.exception.code, refused.exception.command, refused.exception.recoverable),
                             ("not-configured", "setSampleInterval", True))
            self.assertEqual(refused.exception.message, "configure must be sent before changing the sample interval")
            table = treemon.process_table()
            self.assertIn({"pid": tree.pid, "ppid": os.getpid(), "name": "sh"}, table)
            assert_shape(self, table[0], ProcessTableEntry)

            treemon.set_streaming(True)
            treemon.configure(tree.pid, 250, [{"pid": sleeper.pid}])
            streamed = []
            for snapshot in treemon.snapshots():
                streamed.append(snapshot)
                if len(streamed) == 3:
                    break
            for snapshot in streamed:
                self.assertNotIn("requestId", snapshot)
                self.assertEqual(len(tree_of(snapshot, tree.pid)), 3)  # the shell, sleep and the busy subshell
                self.assertEqual([e["pid"] for e in snapshot["externalProcesses"]], [sleeper.pid])
            self.assertEqual([s["sequence"] for s in streamed], [1, 2, 3])

            # Named with the start time treemon observed, the sleeper stays matched.
            observed = streamed[0]["externalProcesses"][0]["startTimeMs"]
            treemon.set_external_processes([{"pid": sleeper.pid, "startTimeMs": observed}])
            now = treemon.sample_now()
            self.assertTrue(now["requestId"].startswith("py-"))
            self.assertGreater(now["sequence"], 3)
            self.assertEqual(now["externalProcesses"], [{"pid": sleeper.pid, "startTimeMs": observed}])
            busy_time = {s["sequence"]: sum(p["cpuTimeMs"] for p in s["processes"] if p["ppid"] == tree.pid)
                         for s in (streamed[0], now)}
            self.assertGreater(busy_time[now["sequence"]], busy_time[1])

            treemon.set_streaming(False)
            history = treemon.read_history(60 * 60 * 1000)
            sequences = [s["sequence"] for s in history]
            self.assertEqual(sequences, sorted(sequences))
            self.assertTrue({1, 2, 3, now["sequence"]} <= set(sequences))
            for snapshot in streamed:
                assert_shape(self, snapshot, SnapshotMessage)
            assert_shape(self, now, SampleNowSnapshot)
            self.assertEqual(SampleNowSnapshot.__required_keys__, SnapshotMessage.__required_keys__ | {"requestId"})
            for retained in history:
                assert_shape(self, retained, Snapshot)
            for process in now["processes"]:
                assert_shape(self, process, ProcessSample)
            assert_shape(self, now["externalProcesses"][0], MatchedExternalProcess)

            self.assertEqual(treemon.shutdown(), 0)
            self.assertEqual(treemon.unattributed_errors, [])
            with self.assertRaises(TreemonExited):
                treemon.process_table()
        self.assertEqual(treemon.exit_status, 0)

    def test_many_calls_from_several_threads_and_a_history_of_several_chunks(self) -> None:
        tree = start_tree(self)
        with Treemon(find_treemon()) as treemon:
            treemon.configure(tree.pid)
            answers: List[Any] = []

            def sample(count: int) -> None:
                for _ in range(count):
                    answers.append(treemon.sample_now(timeout=60))

            callers = [threading.Thread(target=sample, args=(11,)) for _ in range(3)]  # 33: two chunks of history
            for caller in callers:
                caller.start()
            for caller in callers:
                caller.join()
            self.assertEqual(len({answer["requestId"] for answer in answers}), 33)
            self.assertEqual(sorted(answer["sequence"] for answer in answers), list(range(1, 34)))
            history = treemon.read_history(60 * 60 * 1000, timeout=60)
            self.assertEqual([s["sequence"] for s in history], list(range(1, 34)))

    def test_leaving_the_with_block_shuts_treemon_down(self) -> None:
        with Treemon(find_treemon()) as treemon:
            pass
        self.assertEqual(treemon.exit_status, 0)
        treemon.close()  # again: nothing left to do


class ErrorAttributionTest(unittest.TestCase):
    def test_each_command_refused_before_configure_raises_from_its_own_call(self) -> None:
        tree = start_tree(self)
        cases: List[tuple[str, Callable[[Treemon], Any], str]] = [
            ("setSampleInterval", lambda t: t.set_sample_interval(1000),
             "configure must be sent before changing the sample interval"),
            ("setExternalProcesses", lambda t: t.set_external_processes([{"pid": 1}]),
             "configure must be sent before external processes"),
            ("sampleNow", lambda t: t.sample_now(), "configure must be sent before sampling"),
            ("readHistory", lambda t: t.read_history(1000), "configure must be sent before reading history"),
        ]
        with Treemon(find_treemon()) as treemon:
            for command, call, message in cases:
                with self.subTest(command), self.assertRaises(TreemonError) as refused:
                    call(treemon)
                self.assertEqual((refused.exception.command, refused.exception.code, refused.exception.message),
                                 (command, "not-configured", message))
                self.assertTrue(any(e["pid"] == tree.pid for e in treemon.process_table()))
            treemon.configure(tree.pid)
            treemon.set_sample_interval(0)
            treemon.set_external_processes([])
            self.assertEqual(treemon.sample_now()["sequence"], 1)
            self.assertEqual([s["sequence"] for s in treemon.read_history(60000)], [1])
            self.assertEqual(treemon.unattributed_errors, [])

    def test_errors_and_replies_in_flight_together_reach_their_own_calls(self) -> None:
        # treemon's error text names the refused command, so it shows independently whose error a call raised.
        refusing = {
            "setSampleInterval": (lambda t: t.set_sample_interval(1000), "changing the sample interval"),
            "setExternalProcesses": (lambda t: t.set_external_processes([]), "external processes"),
            "sampleNow": (lambda t: t.sample_now(), "sampling"),
            "readHistory": (lambda t: t.read_history(1000), "reading history"),
        }
        with Treemon(find_treemon()) as treemon:
            outcomes: Dict[str, Any] = {}

            def run(name: str, call: Callable[[], Any]) -> None:
                try:
                    outcomes[name] = call()
                except Exception as error:  # the outcome is what the test compares
                    outcomes[name] = error

            # Held stopped, treemon reads the commands only when it continues, and answers them back to back in
            # whatever order the threads wrote them.
            os.kill(treemon.pid, signal.SIGSTOP)
            callers = [threading.Thread(target=run, args=(tag, lambda call=call: call(treemon)))
                       for tag, (call, _) in refusing.items()]
            callers += [threading.Thread(target=run, args=(f"table {n}", treemon.process_table)) for n in range(2)]
            for caller in callers:
                caller.start()
            threading.Event().wait(0.3)
            os.kill(treemon.pid, signal.SIGCONT)
            for caller in callers:
                caller.join()

            for tag, (_, reason) in refusing.items():
                with self.subTest(tag):
                    self.assertIsInstance(outcomes[tag], TreemonError)
                    self.assertEqual(outcomes[tag].command, tag)
                    self.assertEqual(outcomes[tag].message, f"configure must be sent before {reason}")
            for n in range(2):
                self.assertTrue(any(e["pid"] == treemon.pid for e in outcomes[f"table {n}"]))


class FailureTest(unittest.TestCase):
    def test_a_late_reply_is_dropped_not_handed_to_the_next_call(self) -> None:
        tree = start_tree(self)
        with Treemon(find_treemon()) as treemon:
            treemon.configure(tree.pid)
            os.kill(treemon.pid, signal.SIGSTOP)
            with self.assertRaises(TreemonTimeout):
                treemon.sample_now(timeout=0.2)
            os.kill(treemon.pid, signal.SIGCONT)
            answer = treemon.sample_now()
            self.assertEqual(answer["sequence"], 2)  # pass 1 answered the call that gave up
            self.assertEqual(treemon.shutdown(), 0)

    def test_treemon_killed_under_a_waiting_call(self) -> None:
        treemon = Treemon(find_treemon())
        self.addCleanup(treemon.close)
        os.kill(treemon.pid, signal.SIGSTOP)  # so the call below is still waiting when the kill comes
        killer = threading.Timer(0.3, os.kill, (treemon.pid, signal.SIGKILL))
        killer.start()
        with self.assertRaises(TreemonExited) as exited:
            treemon.process_table(timeout=60)
        killer.join()
        self.assertEqual(exited.exception.status, -signal.SIGKILL)
        self.assertEqual(treemon.exit_status, -signal.SIGKILL)
        self.assertEqual(treemon.shutdown(), -signal.SIGKILL)  # nothing left to tell: the status it ended with
        with self.assertRaises(TreemonExited):
            treemon.next_snapshot(timeout=60)
        with self.assertRaises(TreemonExited):
            next(treemon.snapshots())

    def test_a_program_that_never_says_hello(self) -> None:
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        failing = os.path.join(folder.name, "failing")
        with open(failing, "w") as script:
            script.write("#!/bin/sh\necho 'cannot start: no /proc' >&2\nexit 3\n")
        os.chmod(failing, stat.S_IRWXU)

        with self.assertRaises(TreemonExited) as exited:
            Treemon(failing)
        self.assertEqual(exited.exception.status, 3)
        self.assertIn("cannot start: no /proc", exited.exception.stderr)

        with self.assertRaises(TreemonTimeout):
            Treemon("/bin/cat", timeout=0.3)  # waits for input, writes nothing

    def test_find_treemon_rejects_a_named_binary_that_is_not_there(self) -> None:
        saved = os.environ.get("TREEMON_BINARY")
        self.addCleanup(lambda: os.environ.__setitem__("TREEMON_BINARY", saved) if saved is not None
                        else os.environ.pop("TREEMON_BINARY", None))
        os.environ["TREEMON_BINARY"] = "/nonexistent/treemon"
        with self.assertRaises(FileNotFoundError):
            find_treemon()


class ValidationTest(unittest.TestCase):
    def test_invalid_commands_are_refused_before_they_are_written(self) -> None:
        cases: List[tuple[str, Callable[[Treemon], Any]]] = [
            ("negative pid", lambda t: t.configure(-1)),
            ("pid above u32", lambda t: t.configure(2 ** 32)),
            ("interval above u64", lambda t: t.configure(1, 2 ** 64)),
            ("float interval", lambda t: t.configure(1, 1000.0)),  # type: ignore[arg-type]
            ("bool as pid", lambda t: t.configure(True)),
            ("quoted external pid", lambda t: t.configure(1, 0, [{"pid": "7"}])),  # type: ignore[typeddict-item]
            ("external without pid", lambda t: t.configure(1, 0, [{"startTimeMs": 5}])),  # type: ignore
            ("negative start time", lambda t: t.configure(1, 0, [{"pid": 7, "startTimeMs": -1}])),
            ("external not an object", lambda t: t.configure(1, 0, [7])),  # type: ignore[list-item]
            ("streaming not a bool", lambda t: t.set_streaming(1)),  # type: ignore[arg-type]
            ("negative window", lambda t: t.read_history(-1)),
        ]
        with Treemon(find_treemon()) as treemon:
            for name, call in cases:
                # One class for every refusal, whoever refused: the client's is a TreemonError (and a ValueError).
                with self.subTest(name), self.assertRaises(TreemonCommandError) as refused:
                    call(treemon)
                self.assertIsInstance(refused.exception, TreemonError)
                self.assertIsInstance(refused.exception, ValueError)
                self.assertEqual((refused.exception.code, refused.exception.recoverable), ("invalid-command", True))
            # Nothing reached treemon: it is still unconfigured and has refused nothing.
            with self.assertRaises(TreemonError) as by_treemon:
                treemon.sample_now()
            self.assertNotIsInstance(by_treemon.exception, TreemonCommandError)
            self.assertEqual((by_treemon.exception.code, by_treemon.exception.command), ("not-configured", "sampleNow"))
            self.assertEqual(treemon.unattributed_errors, [])

    def test_command_table(self) -> None:
        accepted: List[Dict[str, Any]] = [
            {"type": "configure", "version": 3, "rootPid": 4711, "sampleIntervalMs": 1000,
             "externalProcesses": [{"pid": 80, "startTimeMs": 1700000000000}, {"pid": 81, "startTimeMs": None}]},
            {"type": "configure", "version": 3, "rootPid": 0, "sampleIntervalMs": 2 ** 64 - 1},
            {"type": "readHistory", "version": 3, "requestId": "", "windowMs": 0},
            {"type": "setExternalProcesses", "version": 3, "processes": []},
            {"type": "setExternalProcesses", "version": 3, "processes": [[7], [8, None], (9, 1700000000000)]},
        ]
        refused: List[Dict[str, Any]] = [
            {"type": "configure", "version": 3, "rootPid": 1, "sampleIntervalMs": 0, "externalProcesses": None},
            {"type": "sampleNow", "version": 3},
            {"type": "sampleNow", "version": 3, "requestId": "\udc80"},
            {"type": "shutdown"},
            {"type": "shutdown", "version": 4},
            {"type": "setExternalProcesses", "version": 3, "processes": [{"pid": 1, "startTime": 5}]},
            {"type": "setSampleInterval", "version": 3, "sampleIntervalMs": -1},
            {"type": "reboot", "version": 3},
            {"type": "setStreaming", "version": 3, "enabled": True, "note": "not a member of setStreaming"},
            {"type": "setExternalProcesses", "version": 3, "processes": [[7, 1700000000000, 1]]},
            {"type": "setExternalProcesses", "version": 3, "processes": [[]]},
        ]
        # treemon refuses an integer written with a fraction part; JSON Schema counts 1000.0 as an integer, so
        # the client checks the Python type itself.
        refused_though_the_schema_passes: List[Dict[str, Any]] = [
            {"type": "setExternalProcesses", "version": 3, "processes": [[7.0]]},
            {"type": "setSampleInterval", "version": 3, "sampleIntervalMs": 1000.0},
        ]
        for command in accepted:
            with self.subTest(accepted=command):
                validate_command(command)
        for command in refused + refused_though_the_schema_passes:
            with self.subTest(refused=command), self.assertRaises(ValueError):
                validate_command(command)
        self.check_against_the_schema(accepted, refused, refused_though_the_schema_passes)

    def check_against_the_schema(self, accepted: List[Dict[str, Any]], refused: List[Dict[str, Any]],
                                 schema_blind: List[Dict[str, Any]]) -> None:
        """The checks generated from the schema judge these commands as a full schema validator does, but for the
        integers written with a fraction part, which the schema cannot tell apart."""
        try:
            from jsonschema import Draft202012Validator  # Debian's python3-jsonschema; not needed by the client
        except ImportError:
            return
        with open(os.path.join(SCHEMA_DIR, "commands.schema.json"), encoding="utf-8") as file:
            validator = Draft202012Validator(json.load(file))
        for command in accepted + schema_blind:
            self.assertTrue(validator.is_valid(json.loads(json.dumps(command))), command)
        for command in refused:
            if "\udc80" not in command.get("requestId", ""):  # text that cannot travel at all
                self.assertFalse(validator.is_valid(command), command)

    def test_generated_types_match_the_schema(self) -> None:
        with open(generate_types.DEFAULT_MODULE, encoding="utf-8") as file:
            committed = file.read()
        self.assertEqual(generate_types.render(SCHEMA_DIR), committed,
                         "the schema changed: run clients/python/generate_types.py")

    def test_generated_types_resolve_at_run_time(self) -> None:
        # What a type checker reads, typing resolves too: a constant is a Literal of a Python value, not a name.
        typed_dicts = [value for value in vars(treemon_types).values()
                       if isinstance(value, type) and hasattr(value, "__required_keys__")]
        self.assertIn(Capabilities, typed_dicts)
        for typed in typed_dicts:
            with self.subTest(typed.__name__):
                typing.get_type_hints(typed)
        self.assertEqual(typing.get_type_hints(Capabilities)["ioBytes"], typing.Literal[True])


class UnforeseenAnswerTest(unittest.TestCase):
    """A stand-in for a later treemon answers as this one never would: one unforeseen error costs one call."""

    def test_an_error_the_client_cannot_place_holds_back_no_later_answer(self) -> None:
        with Treemon(FAKE_TREEMON) as treemon:
            # Answered by the code "table-unavailable", which this client does not know: pinned on no call, the
            # query waits for its own reply and times out alone.
            with self.assertRaises(TreemonTimeout):
                treemon.process_table(timeout=0.5)
            # The refusal behind it still reaches its own call, and later queries their replies.
            with self.assertRaises(TreemonError) as refused:
                treemon.set_sample_interval(500)
            self.assertEqual((refused.exception.command, refused.exception.code),
                             ("setSampleInterval", "not-configured"))
            self.assertEqual([entry["pid"] for entry in treemon.process_table()], [1, treemon.pid])
            # An error where none was owed ("no-such-process" for a configure) is reported, and costs nothing.
            treemon.configure(root_pid=0)
            treemon.configure(root_pid=os.getpid())
            self.assertEqual(treemon.sample_now()["sequence"], 1)
            self.assertEqual(treemon.read_history(60_000), [])
            self.assertEqual([error["code"] for error in treemon.unattributed_errors],
                             ["table-unavailable", "no-such-process"])
        self.assertEqual(treemon.exit_status, 0)

    def test_errors_and_replies_in_flight_together(self) -> None:
        # Written by several threads at once, the unforeseen error and the refusals arrive among the replies.
        with Treemon(FAKE_TREEMON) as treemon:
            outcomes: Dict[str, Any] = {}

            def run(name: str, call: Callable[[], Any]) -> None:
                try:
                    outcomes[name] = call()
                except Exception as error:  # the outcome is what the test compares
                    outcomes[name] = error

            calls: Dict[str, Callable[[], Any]] = {
                "table 1": lambda: treemon.process_table(timeout=1.0),
                "table 2": lambda: treemon.process_table(timeout=1.0),
                "interval": lambda: treemon.set_sample_interval(500),
                "sample": lambda: treemon.sample_now(),
            }
            callers = [threading.Thread(target=run, args=item) for item in calls.items()]
            for caller in callers:
                caller.start()
            for caller in callers:
                caller.join()
            tables = [outcomes["table 1"], outcomes["table 2"]]
            self.assertEqual(sorted(type(outcome).__name__ for outcome in tables), ["TreemonTimeout", "list"])
            for name, command in (("interval", "setSampleInterval"), ("sample", "sampleNow")):
                self.assertIsInstance(outcomes[name], TreemonError)
                self.assertEqual((outcomes[name].command, outcomes[name].code), (command, "not-configured"))
            self.assertEqual([error["code"] for error in treemon.unattributed_errors], ["table-unavailable"])


class SnapshotIterationTest(unittest.TestCase):
    def streaming(self, interval_ms: int) -> Treemon:
        treemon = Treemon(find_treemon())
        self.addCleanup(treemon.close)
        treemon.set_streaming(True)
        treemon.configure(root_pid=os.getpid(), sample_interval_ms=interval_ms)
        return treemon

    def test_the_iteration_ends_quietly_after_shutdown_or_close(self) -> None:
        for end in ("shutdown", "close"):
            with self.subTest(end):
                treemon = self.streaming(250)
                sequences = []
                for snapshot in treemon.snapshots(timeout=30):
                    sequences.append(snapshot["sequence"])
                    if len(sequences) == 2:
                        getattr(treemon, end)()
                self.assertEqual(sequences[:2], [1, 2])
                self.assertEqual(treemon.exit_status, 0)

    def test_the_iteration_raises_when_treemon_ends_unasked(self) -> None:
        treemon = self.streaming(250)
        sequences = []
        with self.assertRaises(TreemonExited) as exited:
            for snapshot in treemon.snapshots(timeout=30):
                sequences.append(snapshot["sequence"])
                if len(sequences) == 2:
                    os.kill(treemon.pid, signal.SIGKILL)
        self.assertEqual(sequences[:2], [1, 2])
        self.assertEqual(exited.exception.status, -signal.SIGKILL)

    def test_timeout_and_deadline(self) -> None:
        quiet = self.streaming(0)  # no interval: no timed snapshot ever comes
        started = time.monotonic()
        with self.assertRaises(TreemonTimeout):
            next(quiet.snapshots(timeout=0.3))
        self.assertEqual(list(quiet.snapshots(deadline=time.monotonic() + 0.3)), [])
        self.assertLess(time.monotonic() - started, 10)

        streaming = self.streaming(250)
        deadline = time.monotonic() + 1.2
        sequences = [snapshot["sequence"] for snapshot in streaming.snapshots(timeout=30, deadline=deadline)]
        self.assertGreaterEqual(time.monotonic(), deadline)
        self.assertGreaterEqual(len(sequences), 2)
        self.assertEqual(sequences, list(range(1, len(sequences) + 1)))


FENCE = re.compile(r"^( *)```(.*)$")


def session_blocks(path: str, language: str, starts: str) -> List[str]:
    """The fenced code blocks of one language in a Markdown file (indented ones in lists too) that start treemon:
    they claim to be sessions, so they must run as written."""
    with open(path, encoding="utf-8") as file:
        lines = file.read().splitlines()
    blocks: List[str] = []
    body: List[str] | None = None
    indent = info = ""
    for line in lines:
        fence = FENCE.match(line)
        if body is None:
            if fence:
                indent, info, body = fence.group(1), fence.group(2).strip(), []
        elif fence and fence.group(1) == indent and not fence.group(2).strip():
            text = "\n".join(body) + "\n"
            if info == language and starts in text:
                blocks.append(text)
            body = None
        else:
            body.append(line[len(indent):])
    return blocks


class ReadmeSessionTest(unittest.TestCase):
    def test_every_python_session_in_the_readmes_runs_as_written(self) -> None:
        environment = dict(os.environ, TREEMON_BINARY=find_treemon(), PYTHONPATH=HERE)
        for readme in (os.path.join(ROOT, "README.md"), os.path.join(HERE, "README.md")):
            blocks = session_blocks(readme, "python", "Treemon(")
            self.assertTrue(blocks, f"{readme} shows no Python session")
            for block in blocks:
                with self.subTest(readme=os.path.relpath(readme, ROOT), block=block.splitlines()[0]):
                    done = subprocess.run([sys.executable, "-c", block], env=environment, capture_output=True,
                                          text=True, timeout=120, cwd=tempfile.gettempdir())
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                    self.assertTrue(done.stdout.strip(), "the session printed nothing")


class IoRatesTest(unittest.TestCase):
    def test_rates_pair_processes_by_pid_and_start_time(self) -> None:
        previous = snapshot(10_000, [sample(10, 5_000, read=1_000),                 # steady reader
                                     sample(11, 5_000),                             # its pid goes to a new process
                                     sample(12, 5_000, read=9_000, written=4_000),  # counters go down
                                     sample(13, 5_000)])                            # gone
        current = snapshot(12_000, [sample(10, 5_000, read=5_000, written=2_000),
                                    sample(11, 11_000, read=8_000, written=8_000),
                                    sample(12, 5_000, read=1_000, written=6_000),
                                    sample(14, 11_000, read=100, written=100)])     # new
        self.assertEqual(io_rates(previous, current), {
            (10, 5_000): IoRate(2_000.0, 1_000.0),
            (12, 5_000): IoRate(0.0, 1_000.0),
        })

    def test_no_time_between_the_snapshots_gives_zero(self) -> None:
        previous = snapshot(10_000, [sample(10, 5_000)])
        for at_ms in (10_000, 9_000):
            with self.subTest(at_ms=at_ms):
                self.assertEqual(io_rates(previous, snapshot(at_ms, [sample(10, 5_000, read=100, written=100)])),
                                 {(10, 5_000): IoRate(0.0, 0.0)})


class HostProgramTest(unittest.TestCase):
    def run_host(self, *command: str) -> subprocess.CompletedProcess[str]:
        environment = dict(os.environ, TREEMON_BINARY=find_treemon())
        done = subprocess.run([sys.executable, *command], env=environment, capture_output=True,
                              text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done

    def test_example_host_runs_the_whole_session(self) -> None:
        output = self.run_host(os.path.join(HERE, "example_host.py")).stdout
        for expected in ("hello: treemon 0.1.0", "refused setSampleInterval: not-configured", "exit status 0"):
            self.assertIn(expected, output)

    def test_demo_host_runs_the_whole_session(self) -> None:
        demo = os.path.join(HERE, "..", "..", "tools", "demo_host.py")
        output = self.run_host(demo, find_treemon()).stdout
        for expected in ("treemon <- hello", "treemon <- error not-configured", "historyChunk",
                         "treemon exited with status 0"):
            self.assertIn(expected, output)


if __name__ == "__main__":
    unittest.main()
