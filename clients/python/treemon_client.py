"""A client for treemon, the process-tree monitor a host runs as its child and drives over standard streams.

    with Treemon() as treemon:
        treemon.set_streaming(True)
        treemon.configure(root_pid=os.getpid(), sample_interval_ms=1000)
        for snapshot in treemon.snapshots():
            ...

One module, standard library only, Python 3.9 or later. Messages are plain dicts typed with the TypedDict classes
below, generated from treemon's JSON Schema by generate_types.py.

How replies find their call: treemon answers commands in the order it receives them, and only the queries
(sampleNow, readHistory, processTable) answer when they succeed. The client validates every command before writing
it and tracks whether it has configured, so it knows in advance which of its commands treemon will refuse
("not-configured" before the first configure). Such a call waits for its `error` and raises it as a TreemonError;
an `error` always answers the oldest pending command that can draw one, never a query that happens to be waiting.
"""

from __future__ import annotations

import collections
import json
import os
import shutil
import subprocess
import threading
from typing import (Any, Deque, Dict, Final, Iterator, List, Literal, Mapping, NamedTuple, Optional,
                    Sequence, Tuple, TypedDict, Union)

PROTOCOL_VERSION: Final = 3

__all__ = [
    "PROTOCOL_VERSION", "Treemon", "TreemonError", "TreemonExited", "TreemonTimeout", "IoRate", "find_treemon",
    "process_key", "io_rates", "validate_command", "COMMAND_RULES",
    # generated from the schema
    "Message", "HelloMessage", "Capabilities", "SnapshotMessage", "Snapshot", "MatchedExternalProcess", "ProcessSample",
    "ProcessStatus", "IoSemantics", "HistoryChunkMessage", "ProcessTableMessage", "ProcessTableEntry", "ErrorMessage",
    "ErrorCode", "Command", "ExternalProcess", "ConfigureCommand", "SetExternalProcessesCommand",
    "SetSampleIntervalCommand", "SetStreamingCommand", "SampleNowCommand", "ProcessTableCommand", "ReadHistoryCommand",
    "ShutdownCommand",
]

# BEGIN GENERATED TYPES
# Written by generate_types.py from schema/messages.schema.json and schema/commands.schema.json;
# edit the schema and run the generator instead of editing here.

# Scheduling state name. "Idle": idle or being created; "Run": running or ready to run; "Sleep": waiting for an event;
# "Stop": stopped; "Zombie": ended, not yet reaped by its parent; "Tracing": stopped under a tracer; "Dead": dead;
# "Wakekill": woken to be killed; "Waking": being woken; "Parked": parked; "LockBlocked": blocked on a lock;
# "UninterruptibleDiskSleep": uninterruptible sleep, waiting for I/O; "Suspended": suspended; "Unknown(N)": any other
# state, N being the system's raw state code in decimal (unsigned 32-bit).
ProcessStatus = Union[
    Literal[
        "Idle", "Run", "Sleep", "Stop", "Zombie", "Tracing", "Dead", "Wakekill", "Waking", "Parked", "LockBlocked",
        "UninterruptibleDiskSleep", "Suspended"
    ], str
]
# "invalid-command": a line could not be read or is not a valid command (recoverable); "protocol-mismatch": a well-
# formed command carried a version other than 3 and was not carried out (not recoverable); "not-configured":
# setExternalProcesses, setSampleInterval, sampleNow or readHistory came before the first configure (recoverable).
ErrorCode = Literal["invalid-command", "protocol-mismatch", "not-configured"]
# What the two I/O counters of a process count: "storage", bytes read from and written to storage devices only (what
# treemon reports on Linux); "all-io", all input and output.
IoSemantics = Literal["storage", "all-io"]


class Capabilities(TypedDict):
    """Measurements announced in hello; each flag names members that every process entry of a snapshot carries."""
    cumulativeCpuTime: Literal[true]
    currentCpuPercent: Literal[true]
    residentMemory: Literal[true]
    virtualMemory: Literal[true]
    ioBytes: Literal[true]
    processStartTime: Literal[true]
    processTree: Literal[true]


class HelloMessage(TypedDict):
    """First line of every run, written once before any command is read. Announces the protocol version and what the
    snapshots measure.
    """
    version: Literal[3]
    type: Literal["hello"]
    sidecarVersion: str
    sidecarPid: int
    platform: str
    arch: str
    capabilities: Capabilities


class MatchedExternalProcess(TypedDict):
    """An external process named by the host and found alive in the pass."""
    pid: int
    startTimeMs: Optional[int]


class ProcessSample(TypedDict):
    """Measurements of one process in one pass. Values the system refuses to give (typically for another user's
    process) are 0, never null.
    """
    pid: int
    ppid: int
    startTimeMs: int
    runTimeMs: int
    name: str
    command: str
    status: ProcessStatus
    cpuPercent: Optional[float]
    cpuTimeMs: int
    residentBytes: int
    virtualBytes: int
    ioReadBytes: int
    ioWriteBytes: int
    ioSemantics: IoSemantics


class _SnapshotMessageRequired(TypedDict):
    version: Literal[3]
    type: Literal["snapshot"]
    sequence: int
    sampledAtUnixMs: int
    collectionDurationMicros: int
    scannedProcessCount: int
    retainedProcessCount: int
    inaccessibleProcessCount: int
    externalProcesses: List[MatchedExternalProcess]
    processes: List[ProcessSample]


class SnapshotMessage(_SnapshotMessageRequired, total=False):
    """Result of one collection pass: in answer to sampleNow (with its requestId, streaming on or off), and for each
    timed sample while streaming is on (without requestId).
    """
    requestId: str


class Snapshot(TypedDict):
    """A retained snapshot as it appears in the snapshots of a history chunk: the members of a snapshot message
    except requestId, which it never carries, even when the pass answered a sampleNow.
    """
    version: Literal[3]
    type: Literal["snapshot"]
    sequence: int
    sampledAtUnixMs: int
    collectionDurationMicros: int
    scannedProcessCount: int
    retainedProcessCount: int
    inaccessibleProcessCount: int
    externalProcesses: List[MatchedExternalProcess]
    processes: List[ProcessSample]


class HistoryChunkMessage(TypedDict):
    """One part of the answer to readHistory. The answer is one or more consecutive chunks, the last one with done
    true; no other message comes between them. With nothing in the window the answer is a single chunk with done
    true and no snapshots.
    """
    version: Literal[3]
    type: Literal["historyChunk"]
    requestId: str
    done: bool
    snapshots: List[Snapshot]


class ProcessTableEntry(TypedDict):
    """One process of the machine in the process table."""
    pid: int
    ppid: int
    name: str


class ProcessTableMessage(TypedDict):
    """The answer to processTable: every process of the machine that treemon could read, also before configure."""
    version: Literal[3]
    type: Literal["processTable"]
    requestId: str
    processes: List[ProcessTableEntry]


class ErrorMessage(TypedDict):
    """A line or command that treemon refused. Written only in answer to a line of standard input, in command order;
    never carries a requestId, even when the refused command had one. The refused command has no other effect.
    """
    version: Literal[3]
    type: Literal["error"]
    code: ErrorCode
    message: str
    recoverable: bool


Message = Union[HelloMessage, SnapshotMessage, HistoryChunkMessage, ProcessTableMessage, ErrorMessage]




class _ExternalProcessRequired(TypedDict):
    pid: int


class ExternalProcess(_ExternalProcessRequired, total=False):
    """A process the host asks treemon to watch besides the root, with the tree below it. treemon also accepts the
    array form [pid] or [pid, startTimeMs].
    """
    startTimeMs: Optional[int]


class _ConfigureCommandRequired(TypedDict):
    type: Literal["configure"]
    version: Literal[3]
    rootPid: int
    sampleIntervalMs: int


class ConfigureCommand(_ConfigureCommandRequired, total=False):
    """Sets the root of the watched tree, the sample interval and the external processes, replacing what an earlier
    configure set; keeps the history, the sequence and the streaming flag. Takes a fresh reading of all processes;
    with an interval the first timed sample follows at once. No reply on success. May be sent again at any time.
    Object form.
    """
    externalProcesses: List[ExternalProcess]


class SetExternalProcessesCommand(TypedDict):
    """Replaces the whole set of external processes. Needs an earlier configure (else a not-configured error). No
    reply on success. Object form.
    """
    type: Literal["setExternalProcesses"]
    version: Literal[3]
    processes: List[ExternalProcess]


class SetSampleIntervalCommand(TypedDict):
    """Changes the interval of timed samples; the next one comes one full new interval after this command. Needs an
    earlier configure (else a not-configured error). No reply on success. Object form.
    """
    type: Literal["setSampleInterval"]
    version: Literal[3]
    sampleIntervalMs: int


class SetStreamingCommand(TypedDict):
    """Turns the writing of timed snapshots on or off; timed samples go to the history either way. Allowed before
    configure: send it first so that the timed sample configure takes at once is written too. No reply. Object
    form.
    """
    type: Literal["setStreaming"]
    version: Literal[3]
    enabled: bool


class SampleNowCommand(TypedDict):
    """Takes one collection pass now (after up to 200 ms, the least spacing between passes) and answers with one
    snapshot carrying the requestId, streaming or not; the pass is also kept in the history. Commands behind it
    wait meanwhile. Needs an earlier configure (else a not-configured error). Object form.
    """
    type: Literal["sampleNow"]
    version: Literal[3]
    requestId: str


class ProcessTableCommand(TypedDict):
    """Asks for every process of the machine; answered by one processTable message. Allowed before configure. Object
    form.
    """
    type: Literal["processTable"]
    version: Literal[3]
    requestId: str


class ReadHistoryCommand(TypedDict):
    """Reads back the retained snapshots taken within the window up to now; answered by one or more historyChunk
    messages, the last with done true. Needs an earlier configure (else a not-configured error). Object form.
    """
    type: Literal["readHistory"]
    version: Literal[3]
    requestId: str
    windowMs: int


class ShutdownCommand(TypedDict):
    """Ends treemon at once with exit status 0; commands behind it are not handled. No reply. Object form."""
    type: Literal["shutdown"]
    version: Literal[3]


Command = Union[
    ConfigureCommand, SetExternalProcessesCommand, SetSampleIntervalCommand, SetStreamingCommand, SampleNowCommand,
    ProcessTableCommand, ReadHistoryCommand, ShutdownCommand
]


# Per command tag: the members it must carry, and the check of every member it may carry.
COMMAND_RULES: Final[Dict[str, Tuple[Tuple[str, ...], Dict[str, Any]]]] = {
    "configure": (('type', 'version', 'rootPid', 'sampleIntervalMs'),
                  {'type': ('const', 'configure'),
                   'version': ('const', 3),
                   'rootPid': ('integer', 0, 4294967295),
                   'sampleIntervalMs': ('integer', 0, 18446744073709551615),
                   'externalProcesses': ('array',
                                         ('object',
                                          'ExternalProcess',
                                          ('pid',),
                                          {'pid': ('integer', 0, 4294967295),
                                           'startTimeMs': ('nullable', ('integer', 0, 18446744073709551615))},
                                          True))}),
    "setExternalProcesses": (('type', 'version', 'processes'),
                             {'type': ('const', 'setExternalProcesses'),
                              'version': ('const', 3),
                              'processes': ('array',
                                            ('object',
                                             'ExternalProcess',
                                             ('pid',),
                                             {'pid': ('integer', 0, 4294967295),
                                              'startTimeMs': ('nullable', ('integer', 0, 18446744073709551615))},
                                             True))}),
    "setSampleInterval": (('type', 'version', 'sampleIntervalMs'),
                          {'type': ('const', 'setSampleInterval'),
                           'version': ('const', 3),
                           'sampleIntervalMs': ('integer', 0, 18446744073709551615)}),
    "setStreaming": (('type', 'version', 'enabled'),
                     {'type': ('const', 'setStreaming'), 'version': ('const', 3), 'enabled': ('boolean',)}),
    "sampleNow": (('type', 'version', 'requestId'),
                  {'type': ('const', 'sampleNow'), 'version': ('const', 3), 'requestId': ('string',)}),
    "processTable": (('type', 'version', 'requestId'),
                     {'type': ('const', 'processTable'), 'version': ('const', 3), 'requestId': ('string',)}),
    "readHistory": (('type', 'version', 'requestId', 'windowMs'),
                    {'type': ('const', 'readHistory'),
                     'version': ('const', 3),
                     'requestId': ('string',),
                     'windowMs': ('integer', 0, 18446744073709551615)}),
    "shutdown": (('type', 'version'), {'type': ('const', 'shutdown'), 'version': ('const', 3)}),
}
# END GENERATED TYPES

# Commands that treemon refuses with "not-configured" until the first configure has been handled.
NEEDS_CONFIGURE: Final = frozenset({"setExternalProcesses", "setSampleInterval", "sampleNow", "readHistory"})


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
        self.unexpected_errors: List[ErrorMessage] = []  # errors no pending command could draw (never expected)
        self._lock = threading.Lock()  # guards everything below that the reader thread also touches
        self._write_lock = threading.Lock()  # one writer at a time, so the pending queue matches the write order
        self._pending: Deque[_Pending] = collections.deque()
        self._snapshots: Deque[SnapshotMessage] = collections.deque(maxlen=self.SNAPSHOT_BUFFER)
        self._snapshot_ready = threading.Condition(self._lock)
        self._configured = False
        self._shutdown_sent = False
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
                  external_processes: Sequence[ExternalProcess] | None = None) -> None:
        self._send({"type": "configure", "version": PROTOCOL_VERSION, "rootPid": root_pid,
                    "sampleIntervalMs": sample_interval_ms,
                    "externalProcesses": list(external_processes or ())})

    def set_external_processes(self, processes: Sequence[ExternalProcess], timeout: float | None = None) -> None:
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
        with self._snapshot_ready:
            if not self._snapshot_ready.wait_for(lambda: self._snapshots or self._exited.is_set(),
                                                 self._timeout(timeout)):
                return None
            if self._snapshots:
                return self._snapshots.popleft()
        raise TreemonExited(self.exit_status, self.stderr_text)

    def snapshots(self) -> Iterator[SnapshotMessage]:
        """Timed snapshots as they come, until treemon ends."""
        while True:
            try:
                snapshot = self.next_snapshot(timeout=None)
            except TreemonExited:
                return
            if snapshot is not None:
                yield snapshot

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
                    # The entry stays queued so that its late answer is still matched, and then dropped.
                    raise TreemonTimeout(f"{pending.command}: no answer within {limit} s")
        if pending.failure is not None:
            raise pending.failure
        return pending.result

    # --- the reader threads ---

    def _collect_stderr(self) -> None:
        assert self._process.stderr is not None
        for chunk in iter(lambda: self._process.stderr.read1(65536), b""):  # type: ignore[union-attr]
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
            while self._pending:
                pending = self._pending.popleft()
                pending.failure = failure
                pending.done.set()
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
        # Answers come in command order, so an error answers the oldest pending command or one written before it
        # that owes nothing. Only a command known to draw an error can own it; a query waiting at the head of the
        # queue never takes an error meant for something else.
        owner = self._pending[0] if self._pending else None
        if owner is None or not owner.draws_error:
            self.unexpected_errors.append(message)  # type: ignore[arg-type]
            return
        self._pending.popleft()
        owner.failure = TreemonError(str(message.get("code")), str(message.get("message")),
                                     bool(message.get("recoverable")), owner.command)
        owner.done.set()

    def _answer_reply(self, kind: str, message: Dict[str, Any]) -> None:
        request_id = message.get("requestId")
        owner = next((pending for pending in self._pending if pending.request_id == request_id), None)
        if owner is None:
            return
        # Replies come in command order, so every command written before this one has been handled: one that was
        # expected to draw an error and did not (treemon saw it configured after all) succeeded silently.
        while self._pending[0] is not owner and self._pending[0].draws_error:
            skipped = self._pending.popleft()
            skipped.done.set()
        if kind == "historyChunk":
            owner.snapshots.extend(message.get("snapshots", ()))
            if not message.get("done"):
                return
            owner.result = owner.snapshots
        elif kind == "processTable":
            owner.result = message.get("processes", [])
        else:
            owner.result = message
        self._pending.remove(owner)
        owner.done.set()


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
