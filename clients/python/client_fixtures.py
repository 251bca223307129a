"""Snapshot messages built from a few figures, for the tests of the client's pure helpers (cpu_rates, io_rates).
Beside the package rather than in it, so that neither the wheel nor the .deb carries it."""

from __future__ import annotations

from typing import Any, Dict, List


def sample(pid: int, start_ms: int, *, cpu_ms: int = 0, read: int = 0, written: int = 0) -> Dict[str, Any]:
    """One process of a snapshot, with only the counters the helpers read set."""
    return {"pid": pid, "ppid": 1, "startTimeMs": start_ms, "runTimeMs": 0, "name": "p", "command": "p",
            "status": "Sleep", "cpuPercent": 0.0, "cpuTimeMs": cpu_ms, "residentBytes": 0, "virtualBytes": 0,
            "ioReadBytes": read, "ioWriteBytes": written, "ioSemantics": "storage"}


def snapshot(at_ms: int, processes: List[Dict[str, Any]]) -> Any:
    return {"version": 3, "type": "snapshot", "sequence": 1, "sampledAtUnixMs": at_ms, "collectionDurationMicros": 0,
            "scannedProcessCount": len(processes), "retainedProcessCount": len(processes),
            "inaccessibleProcessCount": 0, "externalProcesses": [], "processes": processes}
