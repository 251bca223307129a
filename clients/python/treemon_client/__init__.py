"""A client for treemon, the process-tree monitor a host runs as its child and drives over standard streams.

    with Treemon() as treemon:
        treemon.set_streaming(True)
        treemon.configure(root_pid=os.getpid(), sample_interval_ms=1000)
        for snapshot in treemon.snapshots():
            ...

Standard library only, Python 3.9 or later. Messages are plain dicts typed with the TypedDict classes of
treemon_client.protocol, which generate_types.py writes from treemon's JSON Schema; this module re-exports them.

How answers find their call: treemon answers commands in the order it receives them, and only the queries
(sampleNow, readHistory, processTable) answer when they succeed. A reply carries the query's requestId and goes to
that query. An `error` carries none, so its place in the order says whose it is: the client validates every command
before writing it and tracks whether it has configured, so it knows in advance which of its commands treemon will
refuse ("not-configured" before the first configure). An `error` answers the oldest command still owed an answer;
it is raised from that call when the call was known to draw it and the code is one this client knows. Any other
error (a code a later treemon added, or one that came where no refusal was due) cannot be pinned on a call: it is
kept in `unattributed_errors`, the command it took the turn of leaves the order, and no later answer waits behind it.

When a call's clock starts: treemon handles one command at a time, so a call pipelined behind others waits for them
before treemon even reads it. Its timeout therefore runs from the moment the answer owed before it has arrived (or
that earlier call has timed out), not from its write: a host may queue hundreds of calls under the default timeout.

Restart: with restart=True, a treemon that ends unasked is started again and given the settings written to the old
one. An external process named with a start time is named by a value the old treemon derived from its own reading
of the boot time, which a wall clock set since moves in a new treemon; so the client names such processes by pid,
reads the start each has now from one sampleNow, and names it with the new reading only if it lies within a second
of the old one. Otherwise the pid has been taken by a newcomer (or the clock was set by more than a second): the old
start time is kept, which matches nothing, so a newcomer is never watched in the old process's place.
"""

from __future__ import annotations

import collections
import errno
import json
import math
import os
import platform
import shutil
import struct
import subprocess
import threading
import time
from typing import (Any, Callable, Deque, Dict, Final, Iterator, List, Mapping, NamedTuple, Sequence, Tuple, Union,
                    cast)

from .protocol import (COMMAND_RULES, Capabilities, Command, ConfigureCommand, ErrorCode, ErrorMessage, ExternalProcess,
                       ExternalProcessTuple, HelloMessage, HistoryChunkMessage, IoSemantics, MatchedExternalProcess,
                       Message, ProcessSample, ProcessStatus, ProcessTableCommand, ProcessTableEntry,
                       ProcessTableMessage, ReadHistoryCommand, SampleNowCommand, SampleNowSnapshot,
                       SetExternalProcessesCommand, SetSampleIntervalCommand, SetStreamingCommand, ShutdownCommand,
                       Snapshot, SnapshotMessage)

PROTOCOL_VERSION: Final = 3

__all__ = [
    "PROTOCOL_VERSION", "Treemon", "TreemonError", "TreemonCommandError", "TreemonExited", "TreemonTimeout",
    "TreemonBinaryError", "TreemonRestart", "IoRate", "find_treemon", "process_key", "io_rates", "validate_command",
    "COMMAND_RULES",
    # generated from the schema, in treemon_client.protocol
    "Message", "HelloMessage", "Capabilities", "SnapshotMessage", "SampleNowSnapshot", "Snapshot",
    "MatchedExternalProcess", "ProcessSample",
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
    """A command refused: by treemon (an `error` message, raised from the call whose command it answers), or, as the
    subclass TreemonCommandError, by this client before writing it. `except TreemonError` catches both."""

    def __init__(self, code: str, message: str, recoverable: bool, command: str) -> None:
        super().__init__(f"{command}: {code}: {message}")
        self.code = code
        self.message = message
        self.recoverable = recoverable
        self.command = command


class TreemonCommandError(TreemonError, ValueError):
    """A command this client refused to write, since treemon would refuse it: code "invalid-command", as treemon's own
    answer would be. Nothing was written. Also a ValueError, as it is a bad argument."""

    def __init__(self, message: str, command: str) -> None:
        super().__init__("invalid-command", message, True, command)


class TreemonBinaryError(OSError):
    """The treemon binary cannot run on this machine: built for another architecture, or not an executable."""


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
    """Raises TreemonCommandError (a ValueError) unless `command` is an object-form command treemon accepts as it is."""
    tag = command.get("type")
    if not isinstance(tag, str) or tag not in COMMAND_RULES:
        raise TreemonCommandError(f"unknown command type {tag!r}", str(tag))
    required, members = COMMAND_RULES[tag]
    try:
        _check_object(command, tag, required, members, closed=True, where=tag)
    except TreemonCommandError:
        raise
    except ValueError as error:
        raise TreemonCommandError(str(error), tag) from None


def _check_object(value: Any, name: str, required: Sequence[str], members: Mapping[str, Any], closed: bool,
                  where: str) -> None:
    if not isinstance(value, Mapping):
        raise ValueError(f"{where}: expected an object ({name}), got {type(value).__name__}")
    fields = cast(Mapping[str, Any], value)
    for member in required:
        if member not in fields:
            raise ValueError(f"{where}: missing member {member!r}")
    for member, item in fields.items():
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
        for index, item in enumerate(cast(Sequence[Any], value)):
            _check(item, rule[1], f"{where}[{index}]")
    elif kind == "tuple":
        _, name, elements, fewest, most = rule
        if not isinstance(value, (list, tuple)):
            raise ValueError(f"{where}: expected a list ({name}), got {type(value).__name__}")
        items = cast(Sequence[Any], value)
        if not fewest <= len(items) <= most:
            raise ValueError(f"{where}: {name} has {fewest} to {most} elements, not {len(items)}")
        for index, (item, element) in enumerate(zip(items, elements)):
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


# Where a platform wheel puts the static treemon it carries: inside this package, in site-packages.
PACKAGED_BINARY: Final = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "treemon")


def find_treemon() -> str:
    """The treemon binary: $TREEMON_BINARY, so that a host can always name its own; else the one installed in this
    package by its platform wheel; else `treemon` on PATH; else the build next to this package's sources."""
    configured = os.environ.get("TREEMON_BINARY")
    if configured:
        if not os.access(configured, os.X_OK):
            raise FileNotFoundError(f"TREEMON_BINARY={configured} is not an executable file")
        return configured
    if os.access(PACKAGED_BINARY, os.X_OK):
        return PACKAGED_BINARY
    on_path = shutil.which("treemon")
    if on_path:
        return on_path
    built = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "build",
                                          "release", "treemon"))
    if os.access(built, os.X_OK):
        return built
    raise FileNotFoundError("treemon not found: set TREEMON_BINARY, install a platform wheel of treemon-client, "
                            "put treemon on PATH or build it "
                            "(cmake --preset release && cmake --build --preset release --target treemon)")


# ELF e_machine values and the names `uname -m` gives them.
_ELF_MACHINES: Final = {3: "i386", 8: "mips", 20: "ppc", 21: "ppc64", 22: "s390x", 40: "arm", 62: "x86_64",
                        183: "aarch64", 243: "riscv64"}


def binary_architecture(path: str) -> str | None:
    """The processor an ELF executable is built for, as `uname -m` names it; None when `path` is no ELF file."""
    try:
        with open(path, "rb") as file:
            header = file.read(20)
    except OSError:
        return None
    if len(header) < 20 or header[:4] != b"\x7fELF":
        return None
    (machine,) = struct.unpack_from("<H" if header[5] == 1 else ">H", header, 18)
    return _ELF_MACHINES.get(machine, f"ELF machine {machine}")


def _spawn(binary: str) -> subprocess.Popen[bytes]:
    try:
        return subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    except OSError as error:
        if error.errno != errno.ENOEXEC:
            raise
        built_for = binary_architecture(binary)
        what = f"built for {built_for}" if built_for else "not an executable this system can start"
        raise TreemonBinaryError(errno.ENOEXEC, f"{binary} is {what}; this machine is {platform.machine()}",
                                 binary) from None


def _check_timeout(timeout: object, name: str = "timeout") -> None:
    """A timeout is None (no limit) or a finite number of seconds, 0 or more; refused before anything is written."""
    if timeout is None:
        return
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not math.isfinite(timeout) \
            or timeout < 0:
        raise ValueError(f"{name} must be None or a finite number of seconds, 0 or more; got {timeout!r}")


class _Child:
    """One treemon process and what belongs to it alone: its hello, its standard error, whether it was configured."""

    def __init__(self, binary: str) -> None:
        self.process = _spawn(binary)
        self.stderr_chunks: List[bytes] = []
        self.hello: HelloMessage | None = None
        self.hello_seen = threading.Event()
        self.ended = threading.Event()
        self.status: int | None = None
        self.configured = False  # a configure has been written to this process
        self.stderr_thread: threading.Thread | None = None
        self.reader_thread: threading.Thread | None = None


class _Pending:
    """One written command that is owed an answer: a reply, or an error the client knows will come."""

    def __init__(self, command: str, request_id: str | None, draws_error: bool) -> None:
        self.command = command
        self.request_id = request_id
        self.draws_error = draws_error
        self.snapshots: List[Snapshot] = []  # readHistory: chunks so far
        self.done = False
        self.result: Any = None
        self.failure: BaseException | None = None
        self.ordered = True  # still in the queue of commands owed an answer, in the order they were written
        self.abandoned = False  # its call stopped waiting; a late answer is dropped
        self.reached: float | None = None  # when treemon came to it: the answer owed before it arrived


class TreemonRestart(NamedTuple):
    """What the on_restart callback is told after treemon was started again."""
    previous_status: int | None  # how the old treemon ended (negative: killed by that signal)
    previous_stderr: str
    hello: HelloMessage  # the new treemon's; its sequence starts at 1 again and its history is empty
    restarts: int  # restarts so far, this one included
    external_processes: List[ExternalProcess]  # as named to the new treemon, start times as it reads them
    unconfirmed: List[ExternalProcess]  # named with a start time the new treemon does not see at their pid


class _Settings:
    """What a restart writes again: the streaming switch and the latest configure, as changed since."""

    def __init__(self) -> None:
        self.streaming = False
        self.root_pid: int | None = None
        self.sample_interval_ms = 0
        self.external_processes: List[ExternalProcess] = []


def _object_form(process: Any) -> ExternalProcess:
    """An external process as {"pid", "startTimeMs"?}, from either form treemon takes (already validated)."""
    if isinstance(process, Mapping):
        fields = cast(Mapping[str, Any], process)
        named: ExternalProcess = {"pid": fields["pid"]}
        if fields.get("startTimeMs") is not None:
            named["startTimeMs"] = fields["startTimeMs"]
        return named
    if len(process) > 1 and process[1] is not None:
        return {"pid": process[0], "startTimeMs": process[1]}
    return {"pid": process[0]}


class Treemon:
    """A running treemon. Start it, use it, and leave the `with` block (or call shutdown/close) to end it.

    Calls may come from several threads; each waits for its own answer. `timeout` is the default for every call
    that waits, in seconds (None waits for ever), counted from when treemon reaches the call. With `restart`, a
    treemon that ends unasked is started again (at most `max_restarts` times) and given its settings again;
    `on_restart` is then called, on the client's reader thread, with a TreemonRestart. Timed snapshots wait for
    `next_snapshot()` up to `snapshot_buffer_bytes` of their lines; older ones are dropped and counted in
    `dropped_snapshots`.
    """

    SNAPSHOT_BUFFER_BYTES: Final = 64 * 1024 * 1024
    RESTART_START_TOLERANCE_MS: Final = 1000  # two treemon processes read one start time each to its second

    def __init__(self, binary: str | None = None, *, timeout: float | None = 10.0, restart: bool = False,
                 max_restarts: int = 5, on_restart: Callable[[TreemonRestart], None] | None = None,
                 snapshot_buffer_bytes: int = SNAPSHOT_BUFFER_BYTES) -> None:
        _check_timeout(timeout)
        bound = cast(object, snapshot_buffer_bytes)  # as a caller without types may pass anything
        if isinstance(bound, bool) or not isinstance(bound, int) or bound < 0:
            raise ValueError(f"snapshot_buffer_bytes must be an int, 0 or more; got {snapshot_buffer_bytes!r}")
        self.timeout = timeout
        self.exit_status: int | None = None
        self.dropped_snapshots = 0
        self.restarts = 0
        # Errors that no call could be known to draw: a code this client does not know, or none was due.
        self.unattributed_errors: List[ErrorMessage] = []
        self._binary = binary or find_treemon()
        self._restart = restart
        self._max_restarts = max_restarts
        self._on_restart = on_restart
        self._snapshot_buffer_bytes = snapshot_buffer_bytes
        self._lock = threading.Lock()  # guards everything below that the reader thread also touches
        self._answered = threading.Condition(self._lock)  # an answer arrived, or a call's clock started
        self._write_lock = threading.Lock()  # one writer at a time, so the pending queue matches the write order
        self._pending: Deque[_Pending] = collections.deque()  # owed an answer, in write order
        self._queries: Dict[str, _Pending] = {}  # waiting for a reply, by requestId
        self._snapshots: Deque[Tuple[SnapshotMessage, int]] = collections.deque()  # with their line's size
        self._buffered_bytes = 0
        self._snapshot_ready = threading.Condition(self._lock)
        self._settings = _Settings()
        self._shutdown_sent = False
        self._closing = False
        self._exited = threading.Event()  # ended for good: not restarted
        self._restarting = False
        self._restart_ident: int | None = None  # the thread that writes a restart's replay
        self._restart_over = threading.Event()
        self._restart_over.set()
        self._next_request = 0
        self._child = self._start_child()
        self.hello: HelloMessage = self._child.hello  # type: ignore[assignment]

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
        return self._child.process.pid

    @property
    def stderr_text(self) -> str:
        with self._lock:
            return b"".join(self._child.stderr_chunks).decode("utf-8", "replace")

    @property
    def buffered_snapshot_bytes(self) -> int:
        """The bytes of the timed snapshot lines waiting for next_snapshot()."""
        with self._lock:
            return self._buffered_bytes

    def _start_child(self) -> _Child:
        """Starts a treemon and waits for its hello; raises (with the process ended) when it does not come right."""
        child = _Child(self._binary)
        child.stderr_thread = threading.Thread(target=self._collect_stderr, args=(child,), name="treemon-stderr",
                                               daemon=True)
        child.stderr_thread.start()
        child.reader_thread = threading.Thread(target=self._read_messages, args=(child,), name="treemon-reader",
                                               daemon=True)
        child.reader_thread.start()
        failure: BaseException | None = None
        if not child.hello_seen.wait(self.timeout):
            failure = TreemonTimeout(f"treemon did not say hello within {self.timeout} s")
        elif child.hello is None:
            child.ended.wait()
            failure = TreemonExited(child.status, b"".join(child.stderr_chunks).decode("utf-8", "replace"))
        elif child.hello.get("version") != PROTOCOL_VERSION:
            failure = TreemonError("protocol-mismatch", f"treemon speaks protocol version "
                                   f"{child.hello.get('version')}; this client speaks {PROTOCOL_VERSION}",
                                   False, "hello")
        if failure is not None:
            self._closing = True  # no restart of a treemon that never came up
            self._end_child(child)
            raise failure
        return child

    def shutdown(self, timeout: float | None = None) -> int:
        """Sends shutdown, which treemon handles after the commands before it, and returns its exit status.

        When treemon has already ended (or been told to), this only waits for the status."""
        _check_timeout(timeout)
        if not (self._shutdown_sent or self._exited.is_set()):
            try:
                self._send({"type": "shutdown", "version": PROTOCOL_VERSION})
            except TreemonExited:
                pass  # it ended meanwhile; the status says how
        return self._wait_exit(self._timeout(timeout))

    def close(self) -> None:
        """Ends treemon if it still runs (end of input, then a kill if it lingers) and waits for it. Idempotent."""
        self._closing = True
        while not self._exited.is_set():
            # A restart that was under way when close() began ends the treemon it started; wait for it.
            self._restart_over.wait(self.timeout)
            self._end_child(self._child)
            self._exited.wait(0.1)
        self._close_streams(self._child)

    def _end_child(self, child: _Child) -> None:
        if not child.ended.is_set():
            # End of input is treemon's ordinary way out. A writer blocked on a full pipe holds the write lock;
            # then treemon is stuck and gets killed below.
            if self._write_lock.acquire(timeout=1.0):
                try:
                    if child.process.stdin:
                        child.process.stdin.close()
                except OSError:
                    pass
                finally:
                    self._write_lock.release()
            if not child.ended.wait(5.0):
                child.process.kill()
                child.ended.wait()
        self._close_streams(child)

    @staticmethod
    def _close_streams(child: _Child) -> None:
        for stream in (child.process.stdin, child.process.stdout, child.process.stderr):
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

    def sample_now(self, timeout: float | None = None) -> SampleNowSnapshot:
        result: SampleNowSnapshot = self._call(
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

        Raises TreemonExited once treemon has ended for good and every snapshot it sent has been read."""
        _check_timeout(timeout)
        return self._next_snapshot(self._timeout(timeout))

    def snapshots(self, timeout: float | None = None, *, deadline: float | None = None) -> Iterator[SnapshotMessage]:
        """Timed snapshots as they come (streaming must be on), each as soon as it arrives.

        `timeout` is the longest wait for each snapshot, in seconds (None, the default: no limit); when it passes
        without one, TreemonTimeout is raised. `deadline` is a time.monotonic() reading at which the iteration ends
        quietly. When treemon ends, the snapshots it sent before are yielded first; then the iteration ends quietly
        if the host asked for the end (shutdown() or close()), and raises TreemonExited otherwise (killed, crashed,
        or stopped reading commands). With restart=True it goes on across a restart."""
        _check_timeout(timeout)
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
                snapshot, size = self._snapshots.popleft()
                self._buffered_bytes -= size
                return snapshot
        raise TreemonExited(self.exit_status, self.stderr_text)

    # --- sending and waiting ---

    def _timeout(self, timeout: float | None) -> float | None:
        return self.timeout if timeout is None else timeout

    def _request_id(self) -> str:
        with self._lock:
            self._next_request += 1
            return f"py-{self._next_request}"

    def _send(self, command: Dict[str, Any], remember: bool = True) -> _Pending | None:
        """Validates and writes one command; returns what the caller waits on when an answer is owed. While a restart
        runs, a command waits for its replay to be written first."""
        validate_command(command)
        tag = command["type"]
        line = json.dumps(command, ensure_ascii=False, allow_nan=False, separators=(",", ":")) + "\n"
        while True:
            self._write_lock.acquire()
            if self._restarting and threading.get_ident() != self._restart_ident:
                self._write_lock.release()
                self._restart_over.wait()
                continue
            break
        try:
            child = self._child
            if self._exited.is_set() or self._shutdown_sent or (child.ended.is_set() and not self._restarting):
                raise TreemonExited(self.exit_status, self.stderr_text)
            draws_error = tag in NEEDS_CONFIGURE and not child.configured
            pending = None
            if draws_error or "requestId" in command:
                pending = _Pending(tag, command.get("requestId"), draws_error)
                with self._lock:
                    self._pending.append(pending)
                    if pending.request_id is not None and not draws_error:
                        self._queries[pending.request_id] = pending
                    self._start_clocks()
            try:
                assert child.process.stdin is not None
                child.process.stdin.write(line.encode("utf-8"))
                child.process.stdin.flush()
            except (BrokenPipeError, ValueError, OSError):
                # treemon is gone; its end fails every call pending then. This one may have come after.
                child.ended.wait(5.0)
                if pending is not None:
                    with self._lock:
                        if pending in self._pending:
                            self._pending.remove(pending)
                        self._forget(pending)
                raise TreemonExited(child.status, self.stderr_text) from None
            if remember:
                self._remember(command, child.configured)
            if tag == "configure":
                child.configured = True
            elif tag == "shutdown":
                self._shutdown_sent = True
        finally:
            self._write_lock.release()
        return pending

    def _remember(self, command: Dict[str, Any], configured: bool) -> None:
        """Keeps what a restart writes again. A setting that treemon refuses (not configured yet) is not kept."""
        settings = self._settings
        tag = command["type"]
        if tag == "setStreaming":
            settings.streaming = command["enabled"]
        elif tag == "configure":
            settings.root_pid = command["rootPid"]
            settings.sample_interval_ms = command["sampleIntervalMs"]
            settings.external_processes = [_object_form(p) for p in command["externalProcesses"]]
        elif tag == "setSampleInterval" and configured:
            settings.sample_interval_ms = command["sampleIntervalMs"]
        elif tag == "setExternalProcesses" and configured:
            settings.external_processes = [_object_form(p) for p in command["processes"]]

    def _call(self, command: Dict[str, Any], timeout: float | None) -> Any:
        _check_timeout(timeout)
        limit = self._timeout(timeout)
        pending = self._send(command)
        if pending is None:
            return None
        with self._answered:
            while not pending.done:
                if limit is not None and pending.reached is not None:
                    left = pending.reached + limit - time.monotonic()
                    if left <= 0:
                        break
                    self._answered.wait(left)
                else:
                    self._answered.wait()
            if not pending.done:
                # While the entry keeps its place in the order, its late answer is still matched, and then
                # dropped; out of the order, nothing will come for it.
                pending.abandoned = True
                if not pending.ordered:
                    self._forget(pending)
                self._start_clocks()
                raise TreemonTimeout(f"{pending.command}: no answer within {limit} s")
        if pending.failure is not None:
            raise pending.failure
        return pending.result

    def _start_clocks(self) -> None:
        """Starts the clock of each call treemon has now reached: the oldest owed an answer, and the one after each
        call that timed out while still in the order (its answer may never come). Under the lock."""
        now = time.monotonic()
        started = False
        for entry in self._pending:
            if entry.reached is None:
                entry.reached = now
                started = True
            if not entry.abandoned:
                break
        if started:
            self._answered.notify_all()

    # --- the reader threads ---

    def _collect_stderr(self, child: _Child) -> None:
        assert child.process.stderr is not None
        descriptor = child.process.stderr.fileno()
        try:
            while chunk := os.read(descriptor, 65536):
                with self._lock:
                    child.stderr_chunks.append(chunk)
        except OSError:
            pass  # closed under us by close()

    def _read_messages(self, child: _Child) -> None:
        assert child.process.stdout is not None
        try:
            for line in child.process.stdout:
                try:
                    message = json.loads(line)
                except ValueError:
                    continue  # not a protocol line; treemon writes none, so there is nothing to answer
                if isinstance(message, dict):
                    self._dispatch(child, cast(Dict[str, Any], message), len(line))
        except (OSError, ValueError):
            pass  # the pipe was closed under us by close()
        status = child.process.wait()
        assert child.stderr_thread is not None
        child.stderr_thread.join()
        with self._lock:
            child.status = status
            failure = TreemonExited(status, b"".join(child.stderr_chunks).decode("utf-8", "replace"))
            waiting = list(self._pending) + [query for query in self._queries.values() if not query.ordered]
            self._pending.clear()
            for pending in waiting:
                pending.ordered = False
                if pending.reached is None:
                    pending.reached = time.monotonic()
                self._settle(pending, failure)
            restart = (self._restart and child.hello is not None and not (self._shutdown_sent or self._closing)
                       and self.restarts < self._max_restarts)
            if restart:
                self._restarting = True
                self._restart_ident = threading.get_ident()
                self._restart_over.clear()
        child.ended.set()
        child.hello_seen.set()
        if restart:
            self._start_again(child)
        else:
            self._finish(status)

    def _finish(self, status: int | None) -> None:
        with self._lock:
            self.exit_status = status
            self._exited.set()
            self._snapshot_ready.notify_all()

    def _start_again(self, previous: _Child) -> None:
        """Starts a new treemon after `previous` ended unasked and writes the settings again, before any command made
        meanwhile (those wait in _send). Runs on the old treemon's reader thread."""
        self._close_streams(previous)
        try:
            self.restarts += 1
            try:
                child = self._start_child()
            except (TreemonTimeout, TreemonExited, TreemonError, OSError):
                self._finish(previous.status)
                return
            self._child = child
            if self._closing:
                return  # close() ends it
            unconfirmed = self._confirm_start_times()
            settings = self._settings
            try:
                if settings.streaming:
                    self._send({"type": "setStreaming", "version": PROTOCOL_VERSION, "enabled": True}, False)
                if settings.root_pid is not None:
                    self._send({"type": "configure", "version": PROTOCOL_VERSION, "rootPid": settings.root_pid,
                                "sampleIntervalMs": settings.sample_interval_ms,
                                "externalProcesses": list(settings.external_processes)}, False)
            except TreemonExited:
                return  # the new treemon ended too; its reader handles that
        finally:
            with self._lock:
                self._restarting = False
                self._restart_ident = None
            self._restart_over.set()
        assert child.hello is not None
        self.hello = child.hello
        if self._on_restart is not None:
            self._on_restart(TreemonRestart(previous.status, b"".join(previous.stderr_chunks).decode("utf-8",
                                                                                                  "replace"),
                                            child.hello, self.restarts, list(settings.external_processes),
                                            unconfirmed))

    def _confirm_start_times(self) -> List[ExternalProcess]:
        """Reads again, from the new treemon, the start time of each external process named with one (see the top of
        this module), brings the settings up to date and returns those it could not confirm. The check is a
        configure without timed samples and one sampleNow: the new treemon's first snapshot."""
        settings = self._settings
        named = [p for p in settings.external_processes if p.get("startTimeMs") is not None]
        if settings.root_pid is None or not named:
            return []
        try:
            self._send({"type": "configure", "version": PROTOCOL_VERSION, "rootPid": settings.root_pid,
                        "sampleIntervalMs": 0,
                        "externalProcesses": [{"pid": p["pid"]} for p in settings.external_processes]}, False)
            check = self.sample_now()
        except (TreemonExited, TreemonTimeout, TreemonError):
            return named  # the new treemon did not answer; its end is handled as any other
        observed = {p["pid"]: p["startTimeMs"] for p in check["externalProcesses"]}
        unconfirmed: List[ExternalProcess] = []
        confirmed: List[ExternalProcess] = []
        for process in settings.external_processes:
            old = process.get("startTimeMs")
            if old is None:
                confirmed.append(process)
                continue
            now = observed.get(process["pid"])
            if now is not None and abs(now - old) <= self.RESTART_START_TOLERANCE_MS:
                confirmed.append({"pid": process["pid"], "startTimeMs": now})
            else:
                unconfirmed.append(process)
                confirmed.append(process)
        settings.external_processes = confirmed
        return unconfirmed

    def _dispatch(self, child: _Child, message: Dict[str, Any], size: int) -> None:
        kind = message.get("type")
        if kind == "hello":
            if child.hello is None:
                child.hello = message  # type: ignore[assignment]
                child.hello_seen.set()
            return
        with self._lock:
            if kind == "snapshot" and "requestId" not in message:
                # Bounded in bytes, not in snapshots: one snapshot of a large tree is as big as thousands of a small
                # one. The newest is always kept.
                while self._snapshots and self._buffered_bytes + size > self._snapshot_buffer_bytes:
                    _, dropped = self._snapshots.popleft()
                    self._buffered_bytes -= dropped
                    self.dropped_snapshots += 1
                self._snapshots.append((message, size))  # type: ignore[arg-type]
                self._buffered_bytes += size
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
        self._start_clocks()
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
        # will have no reply; it times out alone, from now.
        while owner.ordered and self._pending[0] is not owner:
            passed = self._pending.popleft()
            passed.ordered = False
            if passed.reached is None:
                passed.reached = time.monotonic()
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
            self._start_clocks()
        self._settle(owner)

    def _settle(self, pending: _Pending, failure: BaseException | None = None) -> None:
        pending.failure = failure
        self._forget(pending)
        pending.done = True
        self._answered.notify_all()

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
