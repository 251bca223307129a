#!/usr/bin/env python3
"""A stand-in for a later treemon, for the host clients' tests: it speaks protocol version 3 as treemon does, but
answers two things as this treemon never would.

- The first processTable is answered by an error with the code "table-unavailable", which no client knows.
- A configure with rootPid 0 is refused with the code "no-such-process", although configure draws no answer.

Everything else is answered as treemon answers it, in the object form the clients write: not-configured before the
first configure, a snapshot of no processes for sampleNow, one empty history chunk, the process table of two
processes. Both clients' tests start it in place of treemon to show that one unforeseen answer costs one call.
"""

import json
import os
import sys
from typing import Any, Dict

NOT_CONFIGURED = {
    "setExternalProcesses": "configure must be sent before external processes",
    "setSampleInterval": "configure must be sent before changing the sample interval",
    "sampleNow": "configure must be sent before sampling",
    "readHistory": "configure must be sent before reading history",
}


def write(message: Dict[str, Any]) -> None:
    sys.stdout.write(json.dumps({"version": 3, **message}, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def error(code: str, text: str) -> None:
    write({"type": "error", "code": code, "message": text, "recoverable": True})


def main() -> int:
    write({"type": "hello", "sidecarVersion": "0.2.0", "sidecarPid": os.getpid(), "platform": "linux",
           "arch": "x86_64", "capabilities": {name: True for name in (
               "cumulativeCpuTime", "currentCpuPercent", "residentMemory", "virtualMemory", "ioBytes",
               "processStartTime", "processTree")}})
    configured = False
    tables = 0
    sequence = 0
    for line in sys.stdin:
        command = json.loads(line)
        kind = command["type"]
        if kind == "shutdown":
            return 0
        if kind in NOT_CONFIGURED and not configured:
            error("not-configured", NOT_CONFIGURED[kind])
        elif kind == "configure" and command["rootPid"] == 0:
            error("no-such-process", "no process has pid 0")
        elif kind == "configure":
            configured = True
        elif kind == "processTable":
            tables += 1
            if tables == 1:
                error("table-unavailable", "the process table is being read again")
            else:
                write({"type": "processTable", "requestId": command["requestId"],
                       "processes": [{"pid": 1, "ppid": 0, "name": "init"},
                                     {"pid": os.getpid(), "ppid": os.getppid(), "name": "fake_treemon"}]})
        elif kind == "sampleNow":
            sequence += 1
            write({"type": "snapshot", "sequence": sequence, "sampledAtUnixMs": 1700000000000 + sequence,
                   "collectionDurationMicros": 1, "scannedProcessCount": 2, "retainedProcessCount": 0,
                   "inaccessibleProcessCount": 0, "requestId": command["requestId"], "externalProcesses": [],
                   "processes": []})
        elif kind == "readHistory":
            write({"type": "historyChunk", "requestId": command["requestId"], "done": True, "snapshots": []})
    return 0


if __name__ == "__main__":
    sys.exit(main())
