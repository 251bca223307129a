"""Snapshots as treemon writes them, built from a few figures, for the tests of the tools' pure parts; and the path
set-up that lets those tests import the tools' modules and the Python client from the source tree."""

from __future__ import annotations

import os
import sys
from typing import Any

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
for _path in (os.path.join(ROOT, "clients", "python"), os.path.join(ROOT, "tools")):
    if _path not in sys.path:
        sys.path.insert(0, _path)


def process(pid: int, ppid: int, *, start: int = 1_000, cpu: float | None = 0.0, cpu_ms: int = 0, rss: int = 0,
            read: int = 0, written: int = 0, command: str = "", status: str = "Sleep") -> dict[str, Any]:
    """One process of a snapshot; its name is the command's first word."""
    return {"pid": pid, "ppid": ppid, "startTimeMs": start, "runTimeMs": 0, "name": command.split(" ")[0] or "x",
            "command": command or f"proc{pid}", "status": status, "cpuPercent": cpu, "cpuTimeMs": cpu_ms,
            "residentBytes": rss, "virtualBytes": 2 * rss, "ioReadBytes": read, "ioWriteBytes": written,
            "ioSemantics": "storage"}


def snapshot(sequence: int, at_ms: int, processes: list[dict[str, Any]]) -> dict[str, Any]:
    return {"version": 3, "type": "snapshot", "sequence": sequence, "sampledAtUnixMs": at_ms,
            "collectionDurationMicros": 100, "scannedProcessCount": 50, "retainedProcessCount": len(processes),
            "inaccessibleProcessCount": 0, "externalProcesses": [], "processes": processes}
