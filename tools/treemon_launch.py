"""Starting a command so that the peak memory the kernel reports for it is its own, not this interpreter's.

Why the command is not simply forked from here. The kernel keeps a process's peak resident memory (what wait4
reports as ru_maxrss, and /usr/bin/time as %M) in the process, and carries it across exec:
  - fork gives the child a copy of the parent's memory, and the copy's high-water mark starts at what was copied,
    while the child's own peak starts at 0;
  - exec folds the high-water mark of the memory it replaces into the process's peak before the new image runs;
    after a vfork (what subprocess uses) the memory replaced is the parent's own;
  - wait4 reports the larger of the process's peak (its current memory's mark included) and those of the
    descendants it waited for.
So a command forked from this Python process reports at least the interpreter's 10 to 30 MiB, whatever it used
itself. A process forked by a small program starts from that program's small mark instead. Here that program is
/bin/sh:

  1. This process marks itself a child subreaper, so that orphans below it become its own children.
  2. It starts /bin/sh, which forks a subshell in the background, writes the subshell's pid to a file and exits.
     The orphaned subshell becomes this process's child. It first waits on a gate (a FIFO), so it cannot end,
     or be reaped by the shell, before it has been adopted.
  3. This process clears the subreaper mark (later orphans go where they always went), reads the pid, and the
     caller names it to treemon and opens the gate. The subshell execs env, which restores SIGINT and SIGQUIT
     (a shell's background job ignores them) and execs the command with the caller's standard input (a
     background job's would be /dev/null).

The command's process is thus forked by the shell and execs env and then the command: its peak is the largest of
the shell's copy (about 0.5 MiB with dash), env (about 1.5 MiB) and the command itself, as close to the command as
/usr/bin/time gets. It keeps the caller's process group, or gets a session of its own when asked. Where the
subreaper mark is not available the command is forked from here as usual and its peak includes this process's."""

from __future__ import annotations

import ctypes
import errno
import os
import shutil
import subprocess
import tempfile
import time
from typing import IO, Any, Sequence

_PR_SET_CHILD_SUBREAPER = 36

# $1 the pid file, $2 the gate, then the command. The subshell waits for one line on the gate; if the gate closes
# without one (the caller died before opening it), the command is not run.
_LAUNCHER_SCRIPT = (
    'pid_file=$1 gate=$2; shift 2; exec 3<&0; '
    '(read -r _ < "$gate" || exit 125; exec env --default-signal=INT,QUIT -- "$@" <&3 3<&-) & '
    'echo $! > "$pid_file"'
)


def _set_child_subreaper(enabled: bool) -> bool:
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return bool(libc.prctl(_PR_SET_CHILD_SUBREAPER, int(enabled), 0, 0, 0) == 0)
    except (OSError, AttributeError):
        return False


def check_runnable(program: str) -> None:
    """Raises FileNotFoundError or PermissionError, as exec would, when program cannot be run: the command is
    started through a shell and env, whose own complaints are less clear than the caller's."""
    if "/" in program:
        path: str | None = program
        if not os.path.exists(program):
            path = None
    else:
        path = shutil.which(program)
        if path is None and shutil.which(program, mode=os.F_OK) is not None:
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), program)
    if path is None:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), program)
    if os.path.isdir(path) or not os.access(path, os.X_OK):
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), program)


class Launched:
    """A command started by launch(): it waits at the gate until start(). pid is the command's process, a child
    of this process; process_group is the group a stop should signal."""

    def __init__(self, pid: int, process_group: int, gate_fd: int | None, work_dir: str | None,
                 launched_unix_ms: int) -> None:
        self.pid = pid
        self.process_group = process_group
        self.launched_unix_ms = launched_unix_ms  # before anything of the command existed
        self.started_monotonic = time.monotonic()
        self.returncode: int | None = None  # as subprocess gives it: negative for a signal
        self.rusage: Any = None  # resource.struct_rusage once reaped
        self._gate_fd = gate_fd
        self._work_dir = work_dir
        self.popen: subprocess.Popen[bytes] | None = None

    def start(self) -> None:
        """Lets the command run: it execs now."""
        self.started_monotonic = time.monotonic()
        if self._gate_fd is not None:
            os.write(self._gate_fd, b"go\n")

    def has_ended(self) -> bool:
        """Whether the command has ended, without reaping it: until it is reaped, its final CPU time and counters
        can still be read."""
        if self.returncode is not None:
            return True
        try:
            return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
        except ChildProcessError:
            return True

    def wait_ended(self) -> None:
        """Blocks until the command has ended, without reaping it."""
        if self.returncode is None:
            try:
                os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOWAIT)
            except ChildProcessError:
                pass

    def reap(self) -> int:
        """Waits for the command, keeps the kernel's account of it and returns its return code."""
        if self.returncode is None:
            try:
                _, wait_status, self.rusage = os.wait4(self.pid, 0)
                self.returncode = os.waitstatus_to_exitcode(wait_status)
            except ChildProcessError:
                self.returncode = 0
            if self.popen is not None:
                self.popen.returncode = self.returncode
        self.close()
        return self.returncode

    def close(self) -> None:
        if self._gate_fd is not None:
            os.close(self._gate_fd)
            self._gate_fd = None
        if self._work_dir is not None:
            shutil.rmtree(self._work_dir, ignore_errors=True)
            self._work_dir = None


def launch(command: Sequence[str], *, stdin: int | IO[Any] | None = None, stdout: int | IO[Any] | None = None,
           stderr: int | IO[Any] | None = None, new_session: bool = False) -> Launched:
    """Starts command held at the gate (see the top of this file). Raises OSError when it cannot be run."""
    check_runnable(command[0])
    if stdin is None and not _is_open(0):
        stdin = subprocess.DEVNULL
    launched_unix_ms = int(time.time() * 1000)
    if not _set_child_subreaper(True):
        child = subprocess.Popen(list(command), stdin=stdin, stdout=stdout, stderr=stderr,
                                 start_new_session=new_session)
        launched = Launched(child.pid, child.pid if new_session else os.getpgrp(), None, None, launched_unix_ms)
        # Held so that the Popen object, collected while the command runs, does not reap it behind wait4's back.
        launched.popen = child
        return launched
    work_dir = tempfile.mkdtemp(prefix="treemon-launch-")
    gate_fd = None
    try:
        gate = os.path.join(work_dir, "gate")
        pid_file = os.path.join(work_dir, "pid")
        os.mkfifo(gate, 0o600)
        # Held open for reading and writing until the command ends, so that neither side blocks on the FIFO and
        # the line written stays there until the subshell reads it.
        gate_fd = os.open(gate, os.O_RDWR | os.O_CLOEXEC)
        try:
            shell = subprocess.Popen(["/bin/sh", "-c", _LAUNCHER_SCRIPT, "sh", pid_file, gate, *command],
                                     stdin=stdin, stdout=stdout, stderr=stderr, start_new_session=new_session)
            shell.wait()
        finally:
            _set_child_subreaper(False)
        try:
            with open(pid_file, encoding="ascii") as file:
                pid = int(file.read())
        except (OSError, ValueError):
            raise OSError(errno.EAGAIN, "the shell that starts the command failed") from None
        process_group = shell.pid if new_session else os.getpgrp()
        return Launched(pid, process_group, gate_fd, work_dir, launched_unix_ms)
    except BaseException:
        if gate_fd is not None:
            os.close(gate_fd)
        shutil.rmtree(work_dir, ignore_errors=True)
        raise


def _is_open(descriptor: int) -> bool:
    try:
        os.fstat(descriptor)
        return True
    except OSError:
        return False
