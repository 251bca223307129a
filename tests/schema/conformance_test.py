#!/usr/bin/env python3
"""Checks schema/messages.schema.json, its host profile and schema/commands.schema.json against the real treemon,
with python3-jsonschema and with ajv in strict mode (tests/schema/ajv_check.mjs).

One scripted session drives the binary named by TREEMON_BINARY through every message kind and every error code, on a
process tree the test starts (a stopped and a zombie grandchild below a child) plus an external process named with
and without a start time. Every line treemon writes must validate against the messages schema, every command the
session means to be valid against the commands schema; malformed messages and commands must be rejected, so the
schemas are shown to be able to fail. The host profile (schema/messages.host.schema.json) takes every line too, and
what a later treemon may add besides, while it still refuses everything else the exact schema refuses.
"""

import contextlib
import copy
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest
from decimal import Decimal
from pathlib import Path
from typing import Any, Callable, Iterator, Optional

from jsonschema import Draft202012Validator
from jsonschema.exceptions import best_match

ROOT = Path(__file__).resolve().parents[2]
SCHEMA_DIR = ROOT / "schema"
U32_MAX = 2**32 - 1
U64_MAX = 2**64 - 1
CHUNK_SIZE = 32
# A bound against a hung treemon, not a measurement: a pass takes milliseconds, the longest wait is 200 ms spacing
# times the queued requests.
REPLY_TIMEOUT_S = 30.0

Json = Any
Mutation = Callable[[Json], None]


def load_schema(name: str) -> Json:
    with open(SCHEMA_DIR / name, encoding="utf-8") as file:
        return json.load(file)


def reject_duplicates(pairs: list[tuple[str, Json]]) -> dict[str, Json]:
    result: dict[str, Json] = {}
    for key, value in pairs:
        if key in result:
            raise ValueError(f"member {key!r} written twice")
        result[key] = value
    return result


def reject_constant(name: str) -> Json:
    raise ValueError(f"{name} is not JSON")


def parse_line(line: bytes) -> Json:
    """Parses one output line strictly: the schema cannot see a repeated member, NaN, or an integer written as a
    float, so the parser refuses the first two and keeps fractions as Decimal, which no integer schema accepts."""
    return json.loads(line.decode("utf-8"), object_pairs_hook=reject_duplicates, parse_float=Decimal,
                      parse_constant=reject_constant)


def exact_in_javascript(value: Json) -> bool:
    """Whether every integer in `value` survives JSON.parse: a JavaScript validator sees 2**64 as 2**64 - 1."""
    if isinstance(value, dict):
        return all(exact_in_javascript(item) for item in value.values())
    if isinstance(value, list):
        return all(exact_in_javascript(item) for item in value)
    return not isinstance(value, int) or abs(value) <= 2**53 - 1


def compact(command: Json) -> str:
    return json.dumps(command, separators=(",", ":"), ensure_ascii=False, default=str)


class Treemon:
    """treemon as a child process: commands in, every output line kept in order."""

    def __init__(self, binary: str) -> None:
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.raw_lines: list[bytes] = []
        self.sent_valid: list[Json] = []
        self._lines: "queue.Queue[Optional[bytes]]" = queue.Queue()
        self._reader = threading.Thread(target=self._read_stdout, daemon=True)
        self._reader.start()

    def _read_stdout(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def send(self, command: Json) -> None:
        """Sends a command the host means to be valid; the test checks it against the commands schema."""
        self.sent_valid.append(command)
        self.send_line(compact(command).encode("utf-8"))

    def send_line(self, line: bytes) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(line + b"\n")
        self.process.stdin.flush()

    def receive(self) -> Json:
        try:
            line = self._lines.get(timeout=REPLY_TIMEOUT_S)
        except queue.Empty:
            raise AssertionError("treemon wrote nothing for a long time") from None
        if line is None:
            raise AssertionError(f"treemon ended early; standard error: {self.stderr_text()}")
        if not line.endswith(b"\n"):
            raise AssertionError(f"unterminated output line: {line[:200]!r}")
        self.raw_lines.append(line)
        return parse_line(line)

    def receive_reply(self) -> Json:
        """The next message that is not a timed snapshot: replies come in command order, timed snapshots in between."""
        while True:
            message = self.receive()
            if message.get("type") != "snapshot" or "requestId" in message:
                return message

    def wait_for_exit(self) -> int:
        """Reads to the end of standard output; the exit must come without closing standard input."""
        while (line := self._lines.get(timeout=REPLY_TIMEOUT_S)) is not None:
            self.raw_lines.append(line)
        return self.process.wait(timeout=REPLY_TIMEOUT_S)

    def stderr_text(self) -> str:
        try:
            self.process.wait(timeout=REPLY_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return "(still running)"
        assert self.process.stderr is not None
        return self.process.stderr.read().decode("utf-8", "replace")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self._reader.join(timeout=REPLY_TIMEOUT_S)
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()


# Commands a well-behaved host never sends. Each is sent before configure, so none changes what follows, together
# with what treemon answers: most are refused, a wrong version is not carried out, and an unknown member is
# ignored by treemon although the schema, which describes a careful host, does not allow it.
MALFORMED_COMMANDS: list[tuple[str, str, str]] = [
    ("missing rootPid", '{"type":"configure","version":3,"sampleIntervalMs":0}', "invalid-command"),
    ("negative pid", '{"type":"configure","version":3,"rootPid":-1,"sampleIntervalMs":0}', "invalid-command"),
    ("pid above u32", '{"type":"configure","version":3,"rootPid":4294967296,"sampleIntervalMs":0}',
     "invalid-command"),
    ("negative start time",
     '{"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":0,"externalProcesses":[{"pid":1,'
     '"startTimeMs":-5}]}', "invalid-command"),
    ("external without pid", '{"type":"setExternalProcesses","version":3,"processes":[{"startTimeMs":5}]}',
     "invalid-command"),
    ("externals null", '{"type":"configure","version":3,"rootPid":1,"sampleIntervalMs":0,"externalProcesses":null}',
     "invalid-command"),
    ("missing requestId", '{"type":"sampleNow","version":3}', "invalid-command"),
    ("null requestId", '{"type":"sampleNow","version":3,"requestId":null}', "invalid-command"),
    ("number for boolean", '{"type":"setStreaming","version":3,"enabled":1}', "invalid-command"),
    ("fraction for u64", '{"type":"readHistory","version":3,"requestId":"r","windowMs":1.5}', "invalid-command"),
    ("integer written with a fraction part", '{"type":"setSampleInterval","version":3,"sampleIntervalMs":1000.0}',
     "invalid-command"),
    ("external as an array of three", '["configure",3,1,0,[[1,2,3]]]', "invalid-command"),
    ("external as an empty array", '{"type":"setExternalProcesses","version":3,"processes":[[]]}', "invalid-command"),
    ("unknown tag", '{"type":"reboot","version":3}', "invalid-command"),
    ("member names are case-sensitive", '{"TYPE":"shutdown","version":3}', "invalid-command"),
    ("array form too long", '["shutdown",3,4]', "invalid-command"),
    ("array form too short", '["configure",3,1]', "invalid-command"),
    ("bare string", '"shutdown"', "invalid-command"),
    ("not JSON", "sample now please", "invalid-command"),
    ("older version", '{"type":"shutdown","version":2}', "protocol-mismatch"),
    ("newer version, array form", '["processTable",4,"v4"]', "protocol-mismatch"),
    ("unknown member", '{"type":"processTable","version":3,"requestId":"extra","note":"ignored"}', "processTable"),
]

# JSON Schema counts 1000.0 as an integer, so a schema cannot refuse what treemon refuses here; the clients check
# that a number is written as an integer themselves.
SCHEMA_CANNOT_TELL = {"integer written with a fraction part"}

# One command of each kind that needs configure, in both forms, sent before configure.
NOT_CONFIGURED_COMMANDS: list[Json] = [
    {"type": "setExternalProcesses", "version": 3, "processes": []},
    ["setExternalProcesses", 3, [{"pid": 1, "startTimeMs": None}]],
    {"type": "setSampleInterval", "version": 3, "sampleIntervalMs": 1000},
    ["setSampleInterval", 3, 0],
    {"type": "sampleNow", "version": 3, "requestId": "early"},
    ["sampleNow", 3, "early-array"],
    {"type": "readHistory", "version": 3, "requestId": "early-history", "windowMs": 1000},
    ["readHistory", 3, "early-history-array", 0],
]

# Echoed byte for byte, so the escaping of quotes, backslashes and control characters shows in the process table.
AWKWARD_REQUEST_ID = 'pt "quoted" \\ tab\t bell\u0007 accent é'

# History needed for an answer of two chunks.
HISTORY_FOR_TWO_CHUNKS = CHUNK_SIZE + 1


def child_states(parent: int) -> list[str]:
    """State letters of the children of parent, read from /proc independently of treemon."""
    states = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text(encoding="utf-8", errors="replace")
        except OSError:
            continue
        # The name may hold ") ", so the fields after it start after the last one.
        state, ppid = stat[stat.rindex(")") + 2:].split()[:2]
        if int(ppid) == parent:
            states.append(state)
    return states


def wait_for_tree(root: int) -> None:
    """Waits until the child has stopped one grandchild and left the other unreaped, so that the first snapshot
    shows both states however busy the machine is."""
    deadline = time.monotonic() + REPLY_TIMEOUT_S
    while sorted(child_states(root)) != ["T", "Z"]:
        if time.monotonic() > deadline:
            raise AssertionError(f"the test's process tree never settled: {child_states(root)}")
        time.sleep(0.02)


class Session:
    """What the conformance session saw; filled once for all tests, since a run costs several seconds."""

    messages: list[Json]
    raw_lines: list[bytes]
    sent_valid: list[Json]
    malformed_replies: dict[str, Json]
    not_configured_replies: list[Json]
    process_tables: list[Json]
    empty_history: list[Json]
    first_sample: Json
    full_history: list[Json]
    root_pid: int
    external_pid: int
    test_pid: int
    utf8_failure: Json
    exit_statuses: dict[str, int]


@contextlib.contextmanager
def watched_processes() -> Iterator[tuple[int, int]]:
    """A child whose children are a stopped sleep and an exited, never reaped true (exec keeps the pid, and sleep
    does not wait for children it did not start), and a lone sleep to name as an external process."""
    tree = subprocess.Popen(["/bin/sh", "-c", "/bin/sleep 60 & kill -STOP $!; /bin/true & exec /bin/sleep 60"],
                            start_new_session=True)
    external = subprocess.Popen(["/bin/sleep", "60"])
    try:
        wait_for_tree(tree.pid)
        yield tree.pid, external.pid
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(tree.pid, signal.SIGKILL)
        external.kill()
        tree.wait()
        external.wait()


def drive_main_session(treemon: Treemon, seen: Session) -> None:
    """Every message kind and error code, in an order where each reply can be told from the next."""
    hello = treemon.receive()
    if hello.get("type") != "hello":
        raise AssertionError(f"first line is not hello: {hello}")

    seen.not_configured_replies = []
    for command in NOT_CONFIGURED_COMMANDS:
        treemon.send(command)
        seen.not_configured_replies.append(treemon.receive())

    seen.malformed_replies = {}
    for name, line, _ in MALFORMED_COMMANDS:
        treemon.send_line(line.encode("utf-8"))
        seen.malformed_replies[name] = treemon.receive()

    seen.process_tables = []
    for command in ({"type": "processTable", "version": 3, "requestId": AWKWARD_REQUEST_ID},
                    ["processTable", 3, ""]):
        treemon.send(command)
        seen.process_tables.append(treemon.receive())

    # No interval: nothing is sampled until asked, so the history is empty and its answer a single empty chunk.
    treemon.send({"type": "configure", "version": 3, "rootPid": seen.root_pid, "sampleIntervalMs": 0,
                  "externalProcesses": [{"pid": seen.external_pid}]})
    treemon.send({"type": "readHistory", "version": 3, "requestId": "empty", "windowMs": 3600000})
    seen.empty_history = [treemon.receive()]

    treemon.send({"type": "sampleNow", "version": 3, "requestId": "first"})
    seen.first_sample = treemon.receive()
    observed_start = next(entry["startTimeMs"] for entry in seen.first_sample["externalProcesses"]
                          if entry["pid"] == seen.external_pid)
    externals = [{"pid": seen.external_pid, "startTimeMs": observed_start}]

    treemon.send({"type": "setExternalProcesses", "version": 3, "processes": externals})
    treemon.send(["setExternalProcesses", 3, externals])
    # The array forms of an external process, [pid] and [pid, startTimeMs], stand for the object forms.
    treemon.send({"type": "setExternalProcesses", "version": 3,
                  "processes": [[seen.external_pid], [seen.external_pid, None], [seen.external_pid, observed_start]]})
    treemon.send(["configure", 3, seen.root_pid, 0, [[seen.external_pid, observed_start]]])
    treemon.send({"type": "setStreaming", "version": 3, "enabled": True})
    treemon.send(["setStreaming", 3, True])
    treemon.send(["configure", 3, seen.root_pid, 250, externals])
    treemon.send({"type": "setSampleInterval", "version": 3, "sampleIntervalMs": 250})
    treemon.send(["setSampleInterval", 3, 250])
    treemon.send(["configure", 3, seen.root_pid, 250])
    # Every pass is at least 200 ms from the one before, timed or asked for. With streaming on, each one is
    # written, so counting snapshot lines counts the history; asking while the timer runs fills it no faster
    # but shows requests and timed samples interleaved.
    requested = 16
    for index in range(requested):
        if index % 2:
            treemon.send(["sampleNow", 3, f"burst-{index}"])
        else:
            treemon.send({"type": "sampleNow", "version": 3, "requestId": f"burst-{index}"})
    answered = 0
    snapshots = 1
    while answered < requested or snapshots < HISTORY_FOR_TWO_CHUNKS:
        message = treemon.receive()
        if message.get("type") != "snapshot":
            raise AssertionError(f"expected only snapshots while sampling: {message}")
        snapshots += 1
        answered += "requestId" in message

    treemon.send(["readHistory", 3, "all", U64_MAX])
    seen.full_history = []
    while not seen.full_history or not seen.full_history[-1].get("done", True):
        seen.full_history.append(treemon.receive_reply())

    treemon.send(["setStreaming", 3, False])
    treemon.send({"type": "processTable", "version": 3, "requestId": "last"})
    seen.process_tables.append(treemon.receive_reply())
    # A line that is not UTF-8 ends the command stream: one error, then treemon ends on its own.
    treemon.send_line(b'{"type":"sampleNow","version":3,"requestId":"\xff"}')
    seen.utf8_failure = treemon.receive_reply()
    seen.exit_statuses["after a line that is not UTF-8"] = treemon.wait_for_exit()


def run_session(binary: str) -> Session:
    seen = Session()
    seen.test_pid = os.getpid()
    seen.exit_statuses = {}
    with watched_processes() as (root_pid, external_pid):
        seen.root_pid, seen.external_pid = root_pid, external_pid
        treemon = Treemon(binary)
        try:
            drive_main_session(treemon, seen)
        finally:
            treemon.stop()
    seen.raw_lines = list(treemon.raw_lines)
    seen.sent_valid = list(treemon.sent_valid)
    for name, command in (("shutdown, object form", {"type": "shutdown", "version": 3}),
                          ("shutdown, array form", ["shutdown", 3])):
        other = Treemon(binary)
        try:
            other.receive()
            other.send(command)
            seen.exit_statuses[name] = other.wait_for_exit()
        finally:
            other.stop()
        seen.raw_lines += other.raw_lines
        seen.sent_valid += other.sent_valid
    seen.messages = [parse_line(line) for line in seen.raw_lines]
    return seen


class SchemaConformanceTest(unittest.TestCase):
    session: Session
    messages_schema: Json
    host_schema: Json
    commands_schema: Json
    messages: Draft202012Validator
    host: Draft202012Validator
    commands: Draft202012Validator

    @classmethod
    def setUpClass(cls) -> None:
        cls.messages_schema = load_schema("messages.schema.json")
        cls.host_schema = load_schema("messages.host.schema.json")
        cls.commands_schema = load_schema("commands.schema.json")
        cls.messages = Draft202012Validator(cls.messages_schema)
        cls.host = Draft202012Validator(cls.host_schema)
        cls.commands = Draft202012Validator(cls.commands_schema)
        binary = os.environ.get("TREEMON_BINARY")
        if not binary:
            raise unittest.SkipTest("TREEMON_BINARY names no treemon binary")
        cls.session = run_session(binary)

    def assert_valid(self, validator: Draft202012Validator, instance: Json) -> None:
        error = best_match(validator.iter_errors(instance))
        if error is not None:
            self.fail(f"{compact(instance)[:600]}\n  at {list(error.absolute_path)}: {error.message[:400]}")

    def test_schemas_are_draft_2020_12_schemas(self) -> None:
        for schema in (self.messages_schema, self.host_schema, self.commands_schema):
            Draft202012Validator.check_schema(schema)

    def test_host_profile_is_the_one_the_exact_schema_gives(self) -> None:
        check = subprocess.run([sys.executable, str(ROOT / "tools" / "generate_host_schema.py"), "--check"],
                               capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_every_line_treemon_writes_validates(self) -> None:
        self.assertTrue(self.session.messages)
        for line, message in zip(self.session.raw_lines, self.session.messages):
            with self.subTest(line=line[:120]):
                self.assert_valid(self.messages, message)
                self.assert_valid(self.host, message)

    def assert_ajv_agrees(self, cases: list[tuple[str, Json, bool]]) -> None:
        """ajv, in strict mode, compiles every schema and gives each case the verdict expected of it."""
        payload = json.dumps({"cases": [{"schema": schema, "instance": instance} for schema, instance, _ in cases]},
                             default=float)  # a fraction stays a fraction; ajv sees numbers as JavaScript does
        # A bound against a hung validator, not a measurement: the session's process tables list the whole machine,
        # which on a machine of thousands of processes is a lot to validate on a loaded CPU.
        checked = subprocess.run(["node", str(ROOT / "tests" / "schema" / "ajv_check.mjs")], input=payload,
                                 capture_output=True, text=True, timeout=300)
        self.assertEqual(checked.returncode, 0, checked.stderr[-2000:])
        answer = json.loads(checked.stdout)
        self.assertEqual(answer["compiled"], sorted(path.name for path in SCHEMA_DIR.glob("*.schema.json")))
        for (schema, instance, expected), verdict in zip(cases, answer["valid"]):
            with self.subTest(schema=schema, instance=compact(instance)[:200]):
                self.assertEqual(verdict, expected)

    def test_ajv_strict_compiles_every_schema_and_takes_the_whole_session(self) -> None:
        lines = [json.loads(line) for line in self.session.raw_lines]
        self.assert_ajv_agrees([(name, message, True) for message in lines
                                for name in ("messages.schema.json", "messages.host.schema.json")]
                               + [("commands.schema.json", command, True) for command in self.session.sent_valid])

    def test_every_command_sent_as_valid_validates(self) -> None:
        for command in self.session.sent_valid:
            with self.subTest(command=compact(command)):
                self.assert_valid(self.commands, command)

    def test_session_reached_every_message_kind_and_error_code(self) -> None:
        kinds = {message["type"] for message in self.session.messages}
        self.assertEqual(kinds, {"hello", "snapshot", "historyChunk", "processTable", "error"})
        codes = {message["code"] for message in self.session.messages if message["type"] == "error"}
        self.assertEqual(codes, {"invalid-command", "protocol-mismatch", "not-configured"})
        snapshots = [message for message in self.session.messages if message["type"] == "snapshot"]
        self.assertTrue(any("requestId" in snapshot for snapshot in snapshots), "no snapshot answered sampleNow")
        self.assertTrue(any("requestId" not in snapshot for snapshot in snapshots), "no timed snapshot")
        self.assertTrue(self.session.utf8_failure["message"].startswith("failed reading command stream: "))
        for name, status in self.session.exit_statuses.items():
            with self.subTest(end=name):
                self.assertEqual(status, 0)

    def test_refused_commands_are_answered_in_order(self) -> None:
        for reply in self.session.not_configured_replies:
            self.assertEqual((reply["type"], reply.get("code")), ("error", "not-configured"))
        for name, _, expected in MALFORMED_COMMANDS:
            with self.subTest(command=name):
                reply = self.session.malformed_replies[name]
                self.assertEqual(reply.get("code", reply["type"]), expected)

    def test_history_answers_cover_the_empty_and_the_chunked_case(self) -> None:
        self.assertEqual([(chunk["done"], chunk["snapshots"]) for chunk in self.session.empty_history], [(True, [])])
        chunks = self.session.full_history
        self.assertGreaterEqual(len(chunks), 2)
        self.assertEqual([chunk["done"] for chunk in chunks], [False] * (len(chunks) - 1) + [True])
        self.assertTrue(all(len(chunk["snapshots"]) == CHUNK_SIZE for chunk in chunks[:-1]))
        self.assertTrue(all(chunk["requestId"] == "all" for chunk in chunks))
        # The pass that answered "first" comes back from the history without its requestId (the schema forbids it).
        sequences = [snapshot["sequence"] for chunk in chunks for snapshot in chunk["snapshots"]]
        self.assertIn(self.session.first_sample["sequence"], sequences)

    def test_snapshot_covers_the_tree_the_externals_and_odd_states(self) -> None:
        first = self.session.first_sample
        self.assertEqual(first["requestId"], "first")
        by_pid = {sample["pid"]: sample for sample in first["processes"]}
        self.assertEqual(by_pid[self.session.root_pid]["ppid"], self.session.test_pid)
        grandchildren = {sample["status"] for sample in first["processes"] if sample["ppid"] == self.session.root_pid}
        self.assertEqual(grandchildren, {"Stop", "Zombie"})
        self.assertIn(self.session.external_pid, by_pid)
        self.assertEqual([entry["pid"] for entry in first["externalProcesses"]], [self.session.external_pid])
        self.assertIsInstance(first["externalProcesses"][0]["startTimeMs"], int)
        self.assertEqual(self.session.process_tables[0]["requestId"], AWKWARD_REQUEST_ID)

    def test_snapshot_message_and_history_snapshot_differ_only_in_request_id(self) -> None:
        definitions = self.messages_schema["$defs"]
        message, element = definitions["SnapshotMessage"], definitions["Snapshot"]
        self.assertEqual({key: value for key, value in message["properties"].items() if key != "requestId"},
                         element["properties"])
        self.assertEqual(message["required"], element["required"])
        self.assertNotIn("requestId", message["required"])

    def test_schema_rejects_malformed_messages(self) -> None:
        def first_of(kind: str, where: Callable[[Json], bool] = lambda message: True) -> Json:
            return next(message for message in self.session.messages if message["type"] == kind and where(message))

        examples = {
            "hello": first_of("hello"),
            "snapshot": self.session.first_sample,
            "historyChunk": first_of("historyChunk", lambda chunk: bool(chunk["snapshots"])),
            "processTable": first_of("processTable", lambda table: bool(table["processes"])),
            "error": first_of("error"),
        }

        def set_at(path: list[Any], value: Json) -> Mutation:
            def mutate(message: Json) -> None:
                for step in path[:-1]:
                    message = message[step]
                message[path[-1]] = value
            return mutate

        def drop(path: list[Any]) -> Mutation:
            def mutate(message: Json) -> None:
                for step in path[:-1]:
                    message = message[step]
                del message[path[-1]]
            return mutate

        def retype_as_version_4(message: Json) -> None:
            message.update(type="goodbye", version=4)

        def overfill_chunk(chunk: Json) -> None:
            chunk["snapshots"] = chunk["snapshots"][:1] * (CHUNK_SIZE + 1)

        sample = ["processes", 0]
        # The last column: what a later treemon may write (a member, a code, a state or a capability flag this one
        # does not), which the host profile takes while the exact schema refuses it.
        cases: list[tuple[str, str, Mutation, bool]] = [
            ("hello without capabilities", "hello", drop(["capabilities"]), False),
            ("hello with a capability off", "hello", set_at(["capabilities", "ioBytes"], False), True),
            ("hello with a capability as text", "hello", set_at(["capabilities", "ioBytes"], "true"), False),
            ("hello without a capability", "hello", drop(["capabilities", "processTree"]), False),
            ("hello with an unknown capability", "hello", set_at(["capabilities", "gpuTime"], True), True),
            ("hello with an unknown member", "hello", set_at(["uptimeMs"], 5), True),
            ("hello of another version", "hello", set_at(["version"], 2), False),
            ("hello with a pid as text", "hello", set_at(["sidecarPid"], "812"), False),
            ("unknown message type", "hello", set_at(["type"], "goodbye"), True),
            ("unknown message type of another version", "hello", retype_as_version_4, False),
            ("message without a type", "hello", drop(["type"]), False),
            ("message type as a number", "hello", set_at(["type"], 1), False),
            ("snapshot without processes", "snapshot", drop(["processes"]), False),
            ("snapshot with a null requestId", "snapshot", set_at(["requestId"], None), False),
            ("sequence 0", "snapshot", set_at(["sequence"], 0), False),
            ("count above u64", "snapshot", set_at(["scannedProcessCount"], U64_MAX + 1), False),
            ("fraction for a count", "snapshot", set_at(["sampledAtUnixMs"], Decimal("1.5")), False),
            ("negative pid", "snapshot", set_at(sample + ["pid"], -1), False),
            ("pid above u32", "snapshot", set_at(sample + ["ppid"], U32_MAX + 1), False),
            ("process without ioSemantics", "snapshot", drop(sample + ["ioSemantics"]), False),
            ("process with an unknown member", "snapshot", set_at(sample + ["threads"], 1), True),
            ("unknown ioSemantics", "snapshot", set_at(sample + ["ioSemantics"], "network"), False),
            ("unknown status", "snapshot", set_at(sample + ["status"], "Running"), True),
            ("malformed Unknown status", "snapshot", set_at(sample + ["status"], "Unknown(x)"), True),
            ("status as a number", "snapshot", set_at(sample + ["status"], 82), False),
            ("cpuPercent as text", "snapshot", set_at(sample + ["cpuPercent"], "1.5"), False),
            ("negative cpuPercent", "snapshot", set_at(sample + ["cpuPercent"], Decimal("-1.5")), False),
            ("null process start time", "snapshot", set_at(sample + ["startTimeMs"], None), False),
            ("external without startTimeMs", "snapshot", drop(["externalProcesses", 0, "startTimeMs"]), False),
            ("external with an unknown member", "snapshot", set_at(["externalProcesses", 0, "alive"], True), True),
            ("history element with requestId", "historyChunk", set_at(["snapshots", 0, "requestId"], "r"), False),
            ("history element with a bad pid", "historyChunk", set_at(["snapshots", 0] + sample + ["pid"], -1),
             False),
            ("chunk without done", "historyChunk", drop(["done"]), False),
            ("chunk of 33 snapshots", "historyChunk", overfill_chunk, False),
            ("process table entry with pid 0", "processTable", set_at(sample + ["pid"], 0), False),
            ("process table entry with a command", "processTable", set_at(sample + ["command"], "x"), True),
            ("process table without requestId", "processTable", drop(["requestId"]), False),
            ("error with requestId", "error", set_at(["requestId"], "early"), True),
            ("unknown error code", "error", set_at(["code"], "timeout"), True),
            ("error code as a number", "error", set_at(["code"], 3), False),
            ("error without code", "error", drop(["code"]), False),
            ("recoverable as text", "error", set_at(["recoverable"], "true"), False),
        ]
        ajv_cases: list[tuple[str, Json, bool]] = []
        for name, kind, mutate, later_treemon_may_write in cases:
            with self.subTest(case=name):
                message = copy.deepcopy(examples[kind])
                self.assert_valid(self.messages, message)
                mutate(message)
                self.assertFalse(self.messages.is_valid(message), compact(message)[:300])
                self.assertEqual(self.host.is_valid(message), later_treemon_may_write, compact(message)[:300])
                if exact_in_javascript(message):
                    ajv_cases += [("messages.schema.json", message, False),
                                  ("messages.host.schema.json", message, later_treemon_may_write)]
        self.assert_ajv_agrees(ajv_cases)
        # The status forms the session cannot bring about still validate.
        for status in ("Run", "UninterruptibleDiskSleep", "Unknown(0)", "Unknown(4294967295)"):
            with self.subTest(status=status):
                message = copy.deepcopy(examples["snapshot"])
                set_at(sample + ["status"], status)(message)
                set_at(sample + ["cpuPercent"], None)(message)
                set_at(["externalProcesses", 0, "startTimeMs"], None)(message)
                self.assert_valid(self.messages, message)
                self.assert_valid(self.host, message)

    def test_a_message_from_a_later_treemon_passes_the_host_profile_only(self) -> None:
        hello = copy.deepcopy(next(m for m in self.session.messages if m["type"] == "hello"))
        hello["capabilities"].update({"ioBytes": False, "gpuTime": True})
        hello["bootTimeUnixMs"] = 1700000000000
        error = {"version": 3, "type": "error", "code": "root-exited", "message": "the root process has exited",
                 "recoverable": True, "rootPid": 4711}
        for message in (hello, error):
            with self.subTest(message=message["type"]):
                self.assertFalse(self.messages.is_valid(message))
                self.assert_valid(self.host, message)

    def test_schema_rejects_malformed_commands(self) -> None:
        for name, line, _ in MALFORMED_COMMANDS:
            with self.subTest(command=name):
                try:
                    command = json.loads(line)
                except json.JSONDecodeError:
                    continue
                self.assertEqual(self.commands.is_valid(command), name in SCHEMA_CANNOT_TELL, line)


if __name__ == "__main__":
    unittest.main()
