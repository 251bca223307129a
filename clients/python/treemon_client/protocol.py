"""The protocol's types and the command checks, generated from treemon's JSON Schema.

Written by generate_types.py from schema/messages.schema.json and schema/commands.schema.json: edit the schema and
run the generator instead of editing here. treemon_client re-exports every name.
"""

from typing import Any, Dict, Final, List, Literal, Optional, Tuple, TypedDict, Union

__all__ = [
    "ProcessStatus", "ErrorCode", "IoSemantics", "Capabilities", "HelloMessage", "MatchedExternalProcess",
    "ProcessSample", "SnapshotMessage", "Snapshot", "HistoryChunkMessage", "ProcessTableEntry", "ProcessTableMessage",
    "ErrorMessage", "Message", "SampleNowSnapshot", "ExternalProcessTuple", "ExternalProcess", "ConfigureCommand",
    "SetExternalProcessesCommand", "SetSampleIntervalCommand", "SetStreamingCommand", "SampleNowCommand",
    "ProcessTableCommand", "ReadHistoryCommand", "ShutdownCommand", "Command", "COMMAND_RULES"
]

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
    cumulativeCpuTime: Literal[True]
    currentCpuPercent: Literal[True]
    residentMemory: Literal[True]
    virtualMemory: Literal[True]
    ioBytes: Literal[True]
    processStartTime: Literal[True]
    processTree: Literal[True]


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


class SampleNowSnapshot(Snapshot):
    """The snapshot that answers a sampleNow: the members of a Snapshot and the request's requestId."""
    requestId: str

# The array form of an external process: [pid] or [pid, startTimeMs], the members of the object form in that order, with
# the same meaning. Written as one exact tuple per length, so that strict validators take it.
ExternalProcessTuple = Union[Tuple[int], Tuple[int, Optional[int]]]


class _ExternalProcessRequired(TypedDict):
    pid: int


class ExternalProcess(_ExternalProcessRequired, total=False):
    """A process the host asks treemon to watch besides the root, with the tree below it, in object form. treemon
    accepts the array form (ExternalProcessTuple) wherever it accepts this one.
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
    externalProcesses: List[Union[ExternalProcess, ExternalProcessTuple]]


class SetExternalProcessesCommand(TypedDict):
    """Replaces the whole set of external processes. Needs an earlier configure (else a not-configured error). No
    reply on success. Object form.
    """
    type: Literal["setExternalProcesses"]
    version: Literal[3]
    processes: List[Union[ExternalProcess, ExternalProcessTuple]]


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
                                         ('anyOf',
                                          (('object',
                                            'ExternalProcess',
                                            ('pid',),
                                            {'pid': ('integer', 0, 4294967295),
                                             'startTimeMs': ('nullable', ('integer', 0, 18446744073709551615))},
                                            True),
                                           ('tuple',
                                            'ExternalProcessTuple',
                                            (('integer', 0, 4294967295),
                                             ('nullable', ('integer', 0, 18446744073709551615))),
                                            1,
                                            2))))}),
    "setExternalProcesses": (('type', 'version', 'processes'),
                             {'type': ('const', 'setExternalProcesses'),
                              'version': ('const', 3),
                              'processes': ('array',
                                            ('anyOf',
                                             (('object',
                                               'ExternalProcess',
                                               ('pid',),
                                               {'pid': ('integer', 0, 4294967295),
                                                'startTimeMs': ('nullable', ('integer', 0, 18446744073709551615))},
                                               True),
                                              ('tuple',
                                               'ExternalProcessTuple',
                                               (('integer', 0, 4294967295),
                                                ('nullable', ('integer', 0, 18446744073709551615))),
                                               1,
                                               2))))}),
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
