"""A client for treemon, the process-tree monitor a host runs as its child and drives over standard streams.

    with Treemon() as treemon:
        treemon.set_streaming(True)
        treemon.configure(root_pid=os.getpid(), sample_interval_ms=1000)
        for snapshot in treemon.snapshots():
            ...

Standard library only, Python 3.9 or later. Messages are plain dicts typed with the TypedDict classes of
treemon_types.py, which generate_types.py writes from treemon's JSON Schema; this module re-exports them.

How answers find their call: treemon answers commands in the order it receives them, and only the queries
(sampleNow, readHistory, processTable) answer when they succeed. A reply carries the query's requestId and goes to
that query. An `error` carries none, so its place in the order says whose it is: the client validates every command
before writing it and tracks whether it has configured, so it knows in advance which of its commands treemon will
refuse ("not-configured" before the first configure). An `error` answers the oldest command still owed an answer;
it is raised from that call when the call was known to draw it and the code is one this client knows. Any other
error (a code a later treemon added, or one that came where no refusal was due) cannot be pinned on a call: it is
kept in `unattributed_errors`, the command it took the turn of leaves the order, and no later answer waits behind it.
"""

from __future__ import annotations

import collections
import json
import os
import shutil
import subprocess
import threading
import time
from typing import Any, Deque, Dict, Final, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from treemon_types import (COMMAND_RULES, Capabilities, Command, ConfigureCommand, ErrorCode, ErrorMessage,
                           ExternalProcess, ExternalProcessTuple, HelloMessage, HistoryChunkMessage, IoSemantics,
                           MatchedExternalProcess, Message, ProcessSample, ProcessStatus, ProcessTableCommand,
                           ProcessTableEntry, ProcessTableMessage, ReadHistoryCommand, SampleNowCommand,
                           SetExternalProcessesCommand, SetSampleIntervalCommand, SetStreamingCommand,
                           ShutdownCommand, Snapshot, SnapshotMessage)

PROTOCOL_VERSION: Final = 3

__all__ = [
    "PROTOCOL_VERSION", "Treemon", "TreemonError", "TreemonExited", "TreemonTimeout", "IoRate", "find_treemon",
    "process_key", "io_rates", "validate_command", "COMMAND_RULES",
    # generated from the schema, in treemon_types
    "Message", "HelloMessage", "Capabilities", "SnapshotMessage", "Snapshot", "MatchedExternalProcess", "ProcessSample",
    "ProcessStatus", "IoSemantics", "HistoryChunkMessage", "ProcessTableMessage", "ProcessTableEntry", "ErrorMessage",
    "ErrorCode", "Command", "ExternalProcess", "ExternalProcessTuple", "ConfigureCommand",
    "SetExternalProcessesCommand", "SetSampleIntervalCommand", "SetStreamingCommand", "SampleNowCommand",
    "ProcessTableCommand", "ReadHistoryCommand", "ShutdownCommand",
]

# Commands that treemon refuses with "not-configured" until the first configure has been handled.
NEEDS_CONFIGURE: Final = frozenset({"setExternalProcesses", "setSampleInterval", "sampleNow", "readHistory"})
# The message type of each query's reply.
REPLY_TYPE: Final = {"sampleNow": "snapshot", "processTable": "processTable", "readHistory": "historyChunk"}
# The error codes this treemon writes; an error with another code is never pinned on a call.
KNOWN_ERROR_CODES: Final = frozenset({"invalid-command", "protocol-mismatch", "not-configured"})


class TreemonError(Exception):
    """An `error` message from treemon, raised from the call whose command it answers."""

    def __init__(self, code: str, message: str, recoverable: bool, command: str) -> None:
        super().__init__(f"{command}: {code}: {message}")
        self.code = code
        self.message = message
        self.recoverable = recoverable
        self.command = command


class TreemonExited(Exception):
    """treemon has ended (or never came up); `status` is its exit status (negative: killed by that signal)."""

    def __init__(self, status: int | None, stderr: str) -> None:
        detail = f": {stderr.strip()}" if stderr.strip() else ""
        super().__init__(f"treemon exited with status {status}{detail}")
        self.status = status
        self.stderr = stderr


class TreemonTimeout(TimeoutError):
    """A reply did not come within the request's timeout. The late reply, if it comes, is dropped."""


def validate_command(command: Mapping[str, Any]) -> None:
    """Raises ValueError unless `command` is an object-form command that treemon accepts as it is."""
    tag = command.get("type")
    if not isinstance(tag, str) or tag not in COMMAND_RULES:
        raise ValueError(f"unknown command type {tag!r}")
    required, members = COMMAND_RULES[tag]
    _check_object(command, tag, required, members, closed=True, where=tag)


def _check_object(value: Any, name: str, required: Sequence[str], members: Mapping[str, Any], closed: bool,
                  where: str) -> None:
    if not isinstance(value, Mapping):
        raise ValueError(f"{where}: expected an object ({name}), got {type(value).__name__}")
    for member in required:
        if member not in value:
            raise ValueError(f"{where}: missing member {member!r}")
    for member, item in value.items():
        rule = members.get(member)
        if rule is None:
            if closed:
                raise ValueError(f"{where}: unknown member {member!r}")
            continue
        _check(item, rule, f"{where}.{member}")


def _check(value: Any, rule: Tuple[Any, ...], where: str) -> None:
    kind = rule[0]
    if kind == "nullable":
        if value is not None:
            _check(value, rule[1], where)
    elif kind == "integer":
        # bool is an int in Python but not an integer in JSON.
        if not isinstance(value, int) or isinstance(value, bool):
            raise ValueError(f"{where}: expected an integer, got {value!r}")
        if not rule[1] <= value <= rule[2]:
            raise ValueError(f"{where}: {value} is outside {rule[1]}..{rule[2]}")
    elif kind == "boolean":
        if not isinstance(value, bool):
            raise ValueError(f"{where}: expected true or false, got {value!r}")
    elif kind == "string":
        if not isinstance(value, str):
            raise ValueError(f"{where}: expected a string, got {value!r}")
        try:
            value.encode("utf-8")  # lone surrogates cannot travel as JSON text
        except UnicodeEncodeError as error:
            raise ValueError(f"{where}: not valid Unicode text") from error
    elif kind == "const":
        if value != rule[1] or type(value) is not type(rule[1]):
            raise ValueError(f"{where}: expected {rule[1]!r}, got {value!r}")
    elif kind == "enum":
        if value not in rule[1] or isinstance(value, bool):
            raise ValueError(f"{where}: expected one of {', '.join(map(repr, rule[1]))}, got {value!r}")
    elif kind == "array":
        if not isinstance(value, (list, tuple)):
            raise ValueError(f"{where}: expected a list, got {type(value).__name__}")
        for index, item in enumerate(value):
            _check(item, rule[1], f"{where}[{index}]")
    elif kind == "tuple":
        _, name, elements, fewest, most = rule
        if not isinstance(value, (list, tuple)):
            raise ValueError(f"{where}: expected a list ({name}), got {type(value).__name__}")
        if not fewest <= len(value) <= most:
            raise ValueError(f"{where}: {name} has {fewest} to {most} elements, not {len(value)}")
        for index, (item, element) in enumerate(zip(value, elements)):
            _check(item, element, f"{where}[{index}]")
    elif kind == "anyOf":
        # The branch of the value's own shape says best what is wrong with it (an object form's bad member).
        failures: List[Tuple[Tuple[Any, ...], ValueError]] = []
        for branch in rule[1]:
            try:
                _check(value, branch, where)
                return
            except ValueError as error:
                failures.append((branch, error))
        for branch, failed in failures:
            if isinstance(value, Mapping) if branch[0] == "object" else isinstance(value, (list, tuple)):
                raise failed
        forms = " or ".join(f"{branch[1]} ({'an object' if branch[0] == 'object' else 'a list'})"
                            for branch, _ in failures)
        raise ValueError(f"{where}: expected {forms}, got {type(value).__name__}")
    elif kind == "object":
        _check_object(value, rule[1], rule[2], rule[3], rule[4], where)
    else:
        raise AssertionError(f"unknown rule {kind!r}")


# Where a platform wheel puts the static treemon it carries: beside this module, in site-packages.
PACKAGED_BINARY: Final = os.path.join(os.path.dirname(os.path.abspath(__file__)), "treemon_bin", "treemon")


def find_treemon() -> str:
    """The treemon binary: the one installed with this module by its platform wheel, made for exactly this client;
    else $TREEMON_BINARY, else `treemon` on PATH, else the build next to this module's sources."""
    if os.access(PACKAGED_BINARY, os.X_OK):
        return PACKAGED_BINARY
    configured = os.environ.get("TREEMON_BINARY")
    if configured:
        if not os.access(configured, os.X_OK):
            raise FileNotFoundError(f"TREEMON_BINARY={configured} is not an executable file")
        return configured
    on_path = shutil.which("treemon")
    if on_path:
        return on_path
    built = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build",
                                          "release", "treemon"))
    if os.access(built, os.X_OK):
        return built
    raise FileNotFoundError("treemon not found: install a platform wheel of treemon-client, set TREEMON_BINARY, "
                            "put treemon on PATH or build it "
                            "(cmake --preset release && cmake --build --preset release --target treemon)")


class _Pending:
    """One written command that is owed an answer: a reply, or an error the client knows will come."""

    def __init__(self, command: str, request_id: str | None, draws_error: bool) -> None:
        self.command = command
        self.request_id = request_id
        self.draws_error = draws_error
        self.snapshots: List[Snapshot] = []  # readHistory: chunks so far
        self.done = threading.Event()
        self.result: Any = None
        self.failure: BaseException | None = None
        self.ordered = True  # still in the queue of commands owed an answer, in the order they were written
        self.abandoned = False  # its call stopped waiting; a late answer is dropped


class Treemon:
    """A running treemon. Start it, use it, and leave the `with` block (or call shutdown/close) to end it.

    Calls may come from several threads; each waits for its own answer. `timeout` is the default for every call
    that waits, in seconds (None waits for ever).
    """

    SNAPSHOT_BUFFER: Final = 1024  # timed snapshots kept until read; older ones are dropped and counted

    def __init__(self, binary: str | None = None, *, timeout: float | None = 10.0) -> None:
        self.timeout = timeout
        self.exit_status: int | None = None
        self.dropped_snapshots = 0
        # Errors that no call could be known to draw: a code this client does not know, or none was due.
        self.unattributed_errors: List[ErrorMessage] = []
        self._lock = threading.Lock()  # guards everything below that the reader thread also touches
        self._write_lock = threading.Lock()  # one writer at a time, so the pending queue matches the write order
        self._pending: Deque[_Pending] = collections.deque()  # owed an answer, in write order
        self._queries: Dict[str, _Pending] = {}  # waiting for a reply, by requestId
        self._snapshots: Deque[SnapshotMessage] = collections.deque(maxlen=self.SNAPSHOT_BUFFER)
        self._snapshot_ready = threading.Condition(self._lock)
        self._configured = False
        self._shutdown_sent = False
        self._closing = False
        self._exited = threading.Event()
        self._next_request = 0
        self._stderr_chunks: List[bytes] = []
        self._hello: HelloMessage | None = None
        self._hello_seen = threading.Event()

        self._process = subprocess.Popen([binary or find_treemon()], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._stderr_thread = threading.Thread(target=self._collect_stderr, name="treemon-stderr", daemon=True)
        self._stderr_thread.start()
        self._reader_thread = threading.Thread(target=self._read_messages, name="treemon-reader", daemon=True)
        self._reader_thread.start()

        if not self._hello_seen.wait(timeout):
            self.close()
            raise TreemonTimeout(f"treemon did not say hello within {timeout} s")
        if self._hello is None:
            self.close()
            raise TreemonExited(self.exit_status, self.stderr_text)
        if self._hello.get("version") != PROTOCOL_VERSION:
            version = self._hello.get("version")
            self.close()
            raise TreemonError("protocol-mismatch",
                               f"treemon speaks protocol version {version}; this client speaks {PROTOCOL_VERSION}",
                               False, "hello")
        self.hello: HelloMessage = self._hello

    # --- life cycle ---

    def __enter__(self) -> Treemon:
        return self

    def __exit__(self, *exc_info: object) -> None:
        try:
            self.shutdown()
        except TreemonTimeout:
            pass  # close() kills it
        finally:
            self.close()

    @property
    def pid(self) -> int:
        return self._process.pid

    @property
    def stderr_text(self) -> str:
        with self._lock:
            return b"".join(self._stderr_chunks).decode("utf-8", "replace")

    def shutdown(self, timeout: float | None = None) -> int:
        """Sends shutdown, which treemon handles after the commands before it, and returns its exit status.

        When treemon has already ended (or been told to), this only waits for the status."""
        if not (self._shutdown_sent or self._exited.is_set()):
            try:
                self._send({"type": "shutdown", "version": PROTOCOL_VERSION})
            except TreemonExited:
                pass  # it ended meanwhile; the status says how
        return self._wait_exit(self._timeout(timeout))

    def close(self) -> None:
        """Ends treemon if it still runs (end of input, then a kill if it lingers) and waits for it. Idempotent."""
        self._closing = True
        if not self._exited.is_set():
            # End of input is treemon's ordinary way out. A writer blocked on a full pipe holds the write lock;
            # then treemon is stuck and gets killed below.
            if self._write_lock.acquire(timeout=1.0):
                try:
                    if self._process.stdin:
                        self._process.stdin.close()
                except OSError:
                    pass
                finally:
                    self._write_lock.release()
            if not self._exited.wait(5.0):
                self._process.kill()
                self._exited.wait()
        self._reader_thread.join()
        for stream in (self._process.stdin, self._process.stdout, self._process.stderr):
            if stream and not stream.closed:
                try:
                    stream.close()
                except OSError:
                    pass

    def _wait_exit(self, timeout: float | None) -> int:
        if not self._exited.wait(timeout):
            raise TreemonTimeout(f"treemon did not exit within {timeout} s")
        assert self.exit_status is not None
        return self.exit_status

    # --- commands ---

    def configure(self, root_pid: int, sample_interval_ms: int = 0,
                  external_processes: Sequence[ExternalProcess | ExternalProcessTuple] | None = None) -> None:
        self._send({"type": "configure", "version": PROTOCOL_VERSION, "rootPid": root_pid,
                    "sampleIntervalMs": sample_interval_ms,
                    "externalProcesses": list(external_processes or ())})

    def set_external_processes(self, processes: Sequence[ExternalProcess | ExternalProcessTuple],
                               timeout: float | None = None) -> None:
        self._call({"type": "setExternalProcesses", "version": PROTOCOL_VERSION,
                    "processes": list(processes)}, timeout)

    def set_sample_interval(self, sample_interval_ms: int, timeout: float | None = None) -> None:
        self._call({"type": "setSampleInterval", "version": PROTOCOL_VERSION,
                    "sampleIntervalMs": sample_interval_ms}, timeout)

    def set_streaming(self, enabled: bool) -> None:
        self._send({"type": "setStreaming", "version": PROTOCOL_VERSION, "enabled": enabled})

    def sample_now(self, timeout: float | None = None) -> SnapshotMessage:
        result: SnapshotMessage = self._call(
            {"type": "sampleNow", "version": PROTOCOL_VERSION, "requestId": self._request_id()}, timeout)
        return result

    def read_history(self, window_ms: int, timeout: float | None = None) -> List[Snapshot]:
        result: List[Snapshot] = self._call({"type": "readHistory", "version": PROTOCOL_VERSION,
                                             "requestId": self._request_id(), "windowMs": window_ms}, timeout)
        return result

    def process_table(self, timeout: float | None = None) -> List[ProcessTableEntry]:
        result: List[ProcessTableEntry] = self._call(
            {"type": "processTable", "version": PROTOCOL_VERSION, "requestId": self._request_id()}, timeout)
        return result

    # --- timed snapshots ---

    def next_snapshot(self, timeout: float | None = None) -> SnapshotMessage | None:
        """The next timed snapshot (streaming must be on), or None when none came within `timeout`.

        Raises TreemonExited once treemon has ended and every snapshot it sent has been read."""
        return self._next_snapshot(self._timeout(timeout))

    def snapshots(self, timeout: float | None = None, *, deadline: float | None = None) -> Iterator[SnapshotMessage]:
        """Timed snapshots as they come (streaming must be on), each as soon as it arrives.

        `timeout` is the longest wait for each snapshot, in seconds (None, the default: no limit); when it passes
        without one, TreemonTimeout is raised. `deadline` is a time.monotonic() reading at which the iteration ends
        quietly. When treemon ends, the snapshots it sent before are yielded first; then the iteration ends quietly
        if the host asked for the end (shutdown() or close()), and raises TreemonExited otherwise (killed, crashed,
        or stopped reading commands)."""
        while True:
            wait = timeout
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                wait = left if wait is None else min(wait, left)
            try:
                snapshot = self._next_snapshot(wait)
            except TreemonExited:
                if self._shutdown_sent or self._closing:
                    return
                raise
            if snapshot is not None:
                yield snapshot
            elif deadline is None or time.monotonic() < deadline:
                raise TreemonTimeout(f"no timed snapshot within {timeout} s")

    def _next_snapshot(self, wait: float | None) -> SnapshotMessage | None:
        with self._snapshot_ready:
            if not self._snapshot_ready.wait_for(lambda: bool(self._snapshots) or self._exited.is_set(), wait):
                return None
            if self._snapshots:
                return self._snapshots.popleft()
        raise TreemonExited(self.exit_status, self.stderr_text)

    # --- sending and waiting ---

    def _timeout(self, timeout: float | None) -> float | None:
        return self.timeout if timeout is None else timeout

    def _request_id(self) -> str:
        with self._lock:
            self._next_request += 1
            return f"py-{self._next_request}"

    def _send(self, command: Dict[str, Any]) -> _Pending | None:
        """Validates and writes one command; returns what the caller waits on when an answer is owed."""
        validate_command(command)
        tag = command["type"]
        line = json.dumps(command, ensure_ascii=False, allow_nan=False, separators=(",", ":")) + "\n"
        with self._write_lock:
            if self._exited.is_set() or self._shutdown_sent:
                raise TreemonExited(self.exit_status, self.stderr_text)
            draws_error = tag in NEEDS_CONFIGURE and not self._configured
            pending = None
            if draws_error or "requestId" in command:
                pending = _Pending(tag, command.get("requestId"), draws_error)
                with self._lock:
                    self._pending.append(pending)
                    if pending.request_id is not None and not draws_error:
                        self._queries[pending.request_id] = pending
            try:
                assert self._process.stdin is not None
                self._process.stdin.write(line.encode("utf-8"))
                self._process.stdin.flush()
            except (BrokenPipeError, ValueError, OSError):
                # treemon is gone; its exit fails every pending call, this one included.
                self._exited.wait(5.0)
                raise TreemonExited(self.exit_status, self.stderr_text) from None
            if tag == "configure":
                self._configured = True
            elif tag == "shutdown":
                self._shutdown_sent = True
        return pending

    def _call(self, command: Dict[str, Any], timeout: float | None) -> Any:
        pending = self._send(command)
        if pending is None:
            return None
        limit = self._timeout(timeout)
        if not pending.done.wait(limit):
            with self._lock:
                if not pending.done.is_set():
                    # While the entry keeps its place in the order, its late answer is still matched, and then
                    # dropped; out of the order, nothing will come for it.
                    pending.abandoned = True
                    if not pending.ordered:
                        self._forget(pending)
                    raise TreemonTimeout(f"{pending.command}: no answer within {limit} s")
        if pending.failure is not None:
            raise pending.failure
        return pending.result

    # --- the reader threads ---

    def _collect_stderr(self) -> None:
        assert self._process.stderr is not None
        descriptor = self._process.stderr.fileno()
        while chunk := os.read(descriptor, 65536):
            with self._lock:
                self._stderr_chunks.append(chunk)

    def _read_messages(self) -> None:
        assert self._process.stdout is not None
        try:
            for line in self._process.stdout:
                try:
                    message = json.loads(line)
                except ValueError:
                    continue  # not a protocol line; treemon writes none, so there is nothing to answer
                if isinstance(message, dict):
                    self._dispatch(message)
        except (OSError, ValueError):
            pass  # the pipe was closed under us by close()
        status = self._process.wait()
        self._stderr_thread.join()
        with self._lock:
            self.exit_status = status
            failure = TreemonExited(status, b"".join(self._stderr_chunks).decode("utf-8", "replace"))
            waiting = list(self._pending) + [query for query in self._queries.values() if not query.ordered]
            self._pending.clear()
            for pending in waiting:
                pending.ordered = False
                self._settle(pending, failure)
            self._exited.set()
            self._snapshot_ready.notify_all()
        self._hello_seen.set()

    def _dispatch(self, message: Dict[str, Any]) -> None:
        kind = message.get("type")
        if kind == "hello":
            if self._hello is None:
                self._hello = message  # type: ignore[assignment]
                self._hello_seen.set()
            return
        with self._lock:
            if kind == "snapshot" and "requestId" not in message:
                if len(self._snapshots) == self._snapshots.maxlen:
                    self.dropped_snapshots += 1
                self._snapshots.append(message)  # type: ignore[arg-type]
                self._snapshot_ready.notify_all()
            elif kind == "error":
                self._answer_error(message)
            elif kind in ("snapshot", "processTable", "historyChunk"):
                self._answer_reply(kind, message)
            # Message kinds this client does not know are ignored, as the protocol asks of hosts.

    def _answer_error(self, message: Dict[str, Any]) -> None:
        # Answers come in command order, so an error takes the turn of the oldest command still owed an answer.
        # It is that command's only when the command was known to draw an error and the code is one treemon has;
        # otherwise it is unattributed, and the command leaves the order all the same, so that nothing behind it
        # waits for it: a query may still get its reply by requestId, or times out alone.
        owner = self._pending.popleft() if self._pending else None
        if owner is not None:
            owner.ordered = False
        if owner is None or not owner.draws_error or message.get("code") not in KNOWN_ERROR_CODES:
            self.unattributed_errors.append(message)  # type: ignore[arg-type]
            if owner is not None and owner.abandoned:
                self._forget(owner)
            return
        self._settle(owner, failure=TreemonError(str(message.get("code")), str(message.get("message")),
                                                 bool(message.get("recoverable")), owner.command))

    def _answer_reply(self, kind: str, message: Dict[str, Any]) -> None:
        owner = self._queries.get(str(message.get("requestId")))
        if owner is None or REPLY_TYPE[owner.command] != kind:
            return  # answers nothing this client asked
        # Replies come in command order, so every command written before this query has been handled: one known
        # to draw an error that drew none succeeded (treemon saw it configured after all), and a query passed over
        # will have no reply; it times out alone.
        while owner.ordered and self._pending[0] is not owner:
            passed = self._pending.popleft()
            passed.ordered = False
            if passed.draws_error:
                self._settle(passed)
            elif passed.abandoned:
                self._forget(passed)
        if kind == "historyChunk":
            owner.snapshots.extend(message.get("snapshots", ()))
            if not message.get("done"):
                return
            owner.result = owner.snapshots
        elif kind == "processTable":
            owner.result = message.get("processes", [])
        else:
            owner.result = message
        if owner.ordered:
            self._pending.popleft()
            owner.ordered = False
        self._settle(owner)

    def _settle(self, pending: _Pending, failure: BaseException | None = None) -> None:
        pending.failure = failure
        self._forget(pending)
        pending.done.set()

    def _forget(self, pending: _Pending) -> None:
        if pending.request_id is not None and self._queries.get(pending.request_id) is pending:
            del self._queries[pending.request_id]


class IoRate(NamedTuple):
    read_bytes_per_second: float
    write_bytes_per_second: float


def process_key(sample: ProcessSample) -> Tuple[int, int]:
    """A process's identity across snapshots: a pid alone may be reused by a later process."""
    return (sample["pid"], sample["startTimeMs"])


def io_rates(previous: Union[SnapshotMessage, Snapshot],
             current: Union[SnapshotMessage, Snapshot]) -> Dict[Tuple[int, int], IoRate]:
    """I/O byte rates of the processes present in both snapshots, keyed by process_key.

    A counter that went down (it cannot, for one process; but a host may pair snapshots carelessly) gives 0, and so
    does a current snapshot that is not later than the previous one."""
    elapsed_seconds = (current["sampledAtUnixMs"] - previous["sampledAtUnixMs"]) / 1000.0
    before = {process_key(sample): sample for sample in previous["processes"]}
    rates: Dict[Tuple[int, int], IoRate] = {}
    for sample in current["processes"]:
        key = process_key(sample)
        earlier = before.get(key)
        if earlier is None:
            continue
        if elapsed_seconds <= 0:
            rates[key] = IoRate(0.0, 0.0)
            continue
        read = max(0, sample["ioReadBytes"] - earlier["ioReadBytes"])
        written = max(0, sample["ioWriteBytes"] - earlier["ioWriteBytes"])
        rates[key] = IoRate(read / elapsed_seconds, written / elapsed_seconds)
    return rates


class CpuRate(NamedTuple):
    percent: float  # share of one CPU over the time between the two snapshots (100 is one CPU kept busy)
    used_ms: int  # the CPU time counted for that time, in milliseconds


def cpu_rates(previous: Union[SnapshotMessage, Snapshot],
              current: Union[SnapshotMessage, Snapshot]) -> Dict[Tuple[int, int], CpuRate]:
    """The CPU each process of `current` used since `previous`, keyed by process_key, so that the rates of a run
    add up to the CPU time its processes used.

    A process in both snapshots counts the growth of its cpuTimeMs. A process absent from `previous` that started
    since that pass counts its whole cpuTimeMs: all of it was used in between. treemon's own cpuPercent is 0 for
    such a process, which hides the work of every process that lives less than a few intervals. "Since that pass"
    is judged by whole seconds, as startTimeMs is the floor of the start second: a start second not before the
    second of previous's sampledAtUnixMs. A process merely new to the tree (adopted, or named as an external
    process) that started earlier counts 0, as its earlier CPU time was not used in between. No time between the
    snapshots, or `current` not later, gives 0."""
    elapsed_ms = current["sampledAtUnixMs"] - previous["sampledAtUnixMs"]
    before = {process_key(sample): sample["cpuTimeMs"] for sample in previous["processes"]}
    previous_second_ms = previous["sampledAtUnixMs"] // 1000 * 1000
    rates: Dict[Tuple[int, int], CpuRate] = {}
    for sample in current["processes"]:
        key = process_key(sample)
        earlier = before.get(key)
        if elapsed_ms <= 0:
            used_ms = 0
        elif earlier is not None:
            used_ms = max(0, sample["cpuTimeMs"] - earlier)
        elif sample["startTimeMs"] >= previous_second_ms:
            used_ms = sample["cpuTimeMs"]
        else:
            used_ms = 0
        rates[key] = CpuRate(100.0 * used_ms / elapsed_ms if elapsed_ms > 0 else 0.0, used_ms)
    return rates


__all__ += ["CpuRate", "cpu_rates"]
