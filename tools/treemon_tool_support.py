"""What treemon-top and treemon-run share outside the screen and the report: which treemon to start, how a
command and its end are described, a process's identity read from /proc, stopping a command's process group."""

from __future__ import annotations

import os
import shlex
import signal
import subprocess
from typing import Sequence

import treemon_client


def pick_binary(tool_path: str) -> str:
    """$TREEMON_BINARY, else the treemon installed beside the tool, else the source tree's build, else whatever
    the client finds (treemon on PATH)."""
    if os.environ.get("TREEMON_BINARY"):
        return os.environ["TREEMON_BINARY"]
    here = os.path.dirname(os.path.realpath(tool_path))
    for candidate in (os.path.join(here, "treemon"), os.path.join(here, "..", "build", "release", "treemon")):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.normpath(candidate)
    return treemon_client.find_treemon()


def describe_command(command: Sequence[str]) -> str:
    """The command line as a shell would take it back: sh -c 'sleep 1'."""
    return shlex.join(command)


def exit_status_of(returncode: int | None) -> tuple[int, str]:
    """The status a shell would report for a child's return code, and a phrase for it: a child killed by signal N
    gives 128 + N."""
    if returncode is None:
        return 0, "is still running"
    if returncode < 0:
        number = -returncode
        try:
            name = signal.Signals(number).name
        except ValueError:
            name = f"signal {number}"
        return 128 + number, f"was killed by {name}"
    return returncode, f"exited with status {returncode}"


def process_start_ticks(pid: int) -> int | None:
    """The process's start time in clock ticks since boot, or None when there is no such process. With the pid
    it names one process: a pid reused later has another start time."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read()
    except OSError:
        return None
    # The name in parentheses may itself hold spaces and ')', so the fields start after the last ')'.
    fields = text[text.rfind(b")") + 2 :].split()
    try:
        return int(fields[19])
    except (IndexError, ValueError):
        return None


def stop_process_group(child: subprocess.Popen[bytes], grace_seconds: float = 2.0) -> None:
    """Ends a child started in a session of its own, with everything still in its process group: SIGTERM, then
    SIGKILL after the grace period. Reaps the child."""
    for signal_number in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(child.pid, signal_number)
        except ProcessLookupError:
            pass
        try:
            child.wait(timeout=grace_seconds)
            return
        except subprocess.TimeoutExpired:
            continue
    child.wait()
