"""What treemon-top and treemon-run share outside the screen and the report: which treemon to start, how a
command and its end are described, a process's identity read from /proc, signalling one process and no other,
stopping a command's process group.

Signalling the process a row shows, and no other. A pid names a process only while it lives; afterwards the kernel
may give it to a new one. A row names its process by pid and start time, so a signal is sent only after the start
time read from /proc matches. Read first and signalled after, a pid could still change hands in between; a pidfd
closes that gap: opened first, it refers to the process that held the pid when it was opened, and a signal through
it reaches that process or, once it has ended, nothing. The start time is read after the pidfd is opened: if the
process holding the pid then is the one the row shows, it also held the pid when the pidfd was opened (a pid does
not come back to a process that has ended), so the pidfd refers to it. Without pidfds (kernels before 5.3) the
check and the kill are two steps and the gap remains, as small as two system calls."""

from __future__ import annotations

import errno
import os
import shlex
import signal
import time
from typing import Sequence

import treemon_client

VERSION = "0.1.0"  # treemon's version, which the tools share; a test holds it to the project's


def version_text(tool: str) -> str:
    return f"{tool} {VERSION} (treemon protocol {treemon_client.PROTOCOL_VERSION})"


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


def start_unix_ms(start_ticks: int) -> float:
    """A start time in clock ticks since boot as milliseconds since the epoch, with the boot time read as treemon
    reads it: the realtime clock less the time since boot."""
    boot_unix_ms = (time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)) * 1000
    return boot_unix_ms + start_ticks * 1000 / os.sysconf("SC_CLK_TCK")


# Two readings of the boot time (treemon's and ours) differ by the time between them and by any slewing of the
# clock since; a start this close to the edge of its second still counts as that second.
_START_SLACK_MS = 20


def is_started_in_second(start_ticks: int, start_time_ms: int) -> bool:
    """Whether a start time in ticks lies in the second that treemon reports as startTimeMs (the floor of the start
    second, in milliseconds)."""
    started = start_unix_ms(start_ticks)
    return start_time_ms - _START_SLACK_MS <= started < start_time_ms + 1000 + _START_SLACK_MS


def identify(pid: int, start_time_ms: int) -> int | None:
    """The start ticks of the process that holds pid now, if it is the one treemon reported with start_time_ms;
    None when the pid is free or belongs to another process."""
    ticks = process_start_ticks(pid)
    return ticks if ticks is not None and is_started_in_second(ticks, start_time_ms) else None


def signal_process(pid: int, start_ticks: int, signal_number: int) -> str | None:
    """Sends the signal to pid only if the process holding it still started at start_ticks (see the top of this
    file). None when sent; otherwise why not, as a phrase: "has ended", "is now another process", or the error."""
    try:
        pidfd: int | None = os.pidfd_open(pid)
    except ProcessLookupError:
        return "has ended"
    except (AttributeError, OSError) as error:
        if isinstance(error, OSError) and error.errno not in (errno.ENOSYS, errno.EPERM):
            return os.strerror(error.errno or errno.EIO).lower()
        pidfd = None
    try:
        now = process_start_ticks(pid)
        if now is None:
            return "has ended"
        if now != start_ticks:
            return "is now another process"
        if pidfd is not None:
            signal.pidfd_send_signal(pidfd, signal_number)
        else:
            os.kill(pid, signal_number)
        return None
    except ProcessLookupError:
        return "has ended"
    except PermissionError:
        return "is not yours to signal"
    except OSError as error:
        return os.strerror(error.errno or errno.EIO).lower()
    finally:
        if pidfd is not None:
            os.close(pidfd)


def _process_group_of(stat_text: bytes) -> tuple[int, str] | None:
    """(process group, state letter) of a /proc/PID/stat text."""
    fields = stat_text[stat_text.rfind(b")") + 2:].split()
    try:
        return int(fields[2]), fields[0].decode("ascii", "replace")
    except (IndexError, ValueError):
        return None


def live_group_members(process_group: int, proc: str = "/proc") -> list[int]:
    """The processes of the group that have not ended: zombies, which only wait to be reaped, are left out."""
    members = []
    for name in os.listdir(proc):
        if not name.isdigit():
            continue
        try:
            with open(os.path.join(proc, name, "stat"), "rb") as stat:
                parsed = _process_group_of(stat.read())
        except OSError:
            continue
        if parsed is not None and parsed[0] == process_group and parsed[1] != "Z":
            members.append(int(name))
    return members


def stop_process_group(process_group: int, grace_seconds: float = 2.0) -> None:
    """Ends a command started in a session of its own, with everything still in its process group: SIGTERM with
    SIGCONT (a stopped process keeps SIGTERM pending until it runs again), then SIGKILL after the grace period for
    whatever of the group is left, whether or not the command itself has ended by then."""
    for signal_numbers in ((signal.SIGTERM, signal.SIGCONT), (signal.SIGKILL,)):
        for signal_number in signal_numbers:
            try:
                os.killpg(process_group, signal_number)
            except (ProcessLookupError, PermissionError):
                return
        deadline = time.monotonic() + grace_seconds
        while time.monotonic() < deadline:
            if not live_group_members(process_group):
                return
            time.sleep(0.05)
