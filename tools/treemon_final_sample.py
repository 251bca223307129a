"""The command's last figures, read by treemon-run itself from /proc while the command is a zombie, so that a short
command ends without waiting for treemon's next pass (two passes are at least 200 ms apart). It stands for the
final sample only when nothing else of the tree is left to measure: every other process of the latest snapshot
has ended. The figures are treemon's own, from the same files: own CPU time from stat (utime + stime), storage
bytes from io, start time from stat; a zombie holds no memory. Parsers are pure; read_zombie reads /proc."""

from __future__ import annotations

import os
import time
from typing import Any, Mapping, Sequence

from treemon_tool_support import identify, start_unix_ms


def parse_stat(text: bytes) -> dict[str, Any] | None:
    """ppid, name, state letter, own CPU ticks and start ticks of a /proc/PID/stat text; None when it is not one."""
    opening, closing = text.find(b"("), text.rfind(b")")
    fields = text[closing + 2:].split()
    try:
        return {"name": text[opening + 1:closing].decode("utf-8", "replace"), "state": fields[0].decode("ascii"),
                "ppid": int(fields[1]), "cpu_ticks": int(fields[11]) + int(fields[12]), "start_ticks": int(fields[19])}
    except (IndexError, ValueError, UnicodeDecodeError):
        return None


def parse_io(text: str) -> tuple[int, int]:
    """(read_bytes, write_bytes) of a /proc/PID/io text: what reached storage; 0 where a line is missing."""
    values = {}
    for line in text.splitlines():
        name, _, value = line.partition(":")
        if value.strip().isdigit():
            values[name] = int(value)
    return values.get("read_bytes", 0), values.get("write_bytes", 0)


def still_running(process: Mapping[str, Any]) -> bool:
    """Whether the process of a snapshot still runs: its pid is held by the same process, and not as a zombie."""
    pid = process["pid"]
    if identify(pid, process["startTimeMs"]) is None:
        return False
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            parsed = parse_stat(stat.read())
    except OSError:
        return False
    return parsed is not None and parsed["state"] != "Z"


def read_zombie(pid: int, earlier: Mapping[str, Any] | None) -> dict[str, Any] | None:
    """The command's process as a snapshot would list it now that it has ended and is not yet reaped (a zombie's
    arguments are gone, so its command is its name, as treemon gives it); None when it cannot be read. earlier,
    its latest sample, gives the start time treemon reported for it."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            parsed = parse_stat(stat.read())
        with open(f"/proc/{pid}/io", encoding="ascii") as io:
            read_bytes, write_bytes = parse_io(io.read())
    except OSError:
        return None
    if parsed is None or parsed["state"] != "Z":
        return None
    start_time_ms = int(start_unix_ms(parsed["start_ticks"]) // 1000 * 1000)
    if earlier is not None:
        if identify(pid, earlier["startTimeMs"]) is None:
            return None
        start_time_ms = earlier["startTimeMs"]
    return {"pid": pid, "ppid": parsed["ppid"], "startTimeMs": start_time_ms, "runTimeMs": 0, "name": parsed["name"],
            "command": parsed["name"], "status": "Zombie",
            "cpuPercent": None, "cpuTimeMs": parsed["cpu_ticks"] * 1000 // os.sysconf("SC_CLK_TCK"),
            "residentBytes": 0, "virtualBytes": 0, "ioReadBytes": read_bytes, "ioWriteBytes": write_bytes,
            "ioSemantics": "storage"}


def final_snapshot(root: dict[str, Any], sequence: int) -> dict[str, Any]:
    return {"version": 3, "type": "snapshot", "sequence": sequence, "sampledAtUnixMs": int(time.time() * 1000),
            "collectionDurationMicros": 0, "scannedProcessCount": 1, "retainedProcessCount": 1,
            "inaccessibleProcessCount": 0, "externalProcesses": [], "processes": [root]}


def nothing_else_left(latest: Sequence[Mapping[str, Any]], root_pid: int) -> bool:
    """Whether every process of the latest snapshot but the command has ended."""
    return not any(process["pid"] != root_pid and still_running(process) for process in latest)
