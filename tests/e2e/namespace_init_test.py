#!/usr/bin/env python3
"""treemon as the init of a pid namespace: it reaps the orphans the kernel hands it, and SIGTERM, SIGINT and SIGHUP
end it as they end it elsewhere.

Each case starts treemon (named by TREEMON_BINARY) as pid 1 of a private pid namespace, through
`unshare --user --map-root-user --pid --fork --mount-proc` and a small launcher that becomes treemon by exec: before
the exec the launcher leaves treemon two orphans, one already ended (a zombie that only its new parent can reap) and
one blocked reading a pipe that this test holds, which ends while treemon runs. The kernel drops signals that have
no handler when they are sent to a namespace's init, so without handlers of its own treemon would outlive SIGTERM;
and without reaping, both orphans would stay zombies for the namespace's whole life. Skipped where the kernel does not
allow unprivileged pid namespaces.
"""

import os
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest
from typing import List, Optional

from e2e_support import REPLY_TIMEOUT_S

NAMESPACE_PREFIX = ["--user", "--map-root-user", "--pid", "--fork", "--mount-proc"]

# Runs as pid 1 of the namespace, with the read end of the test's pipe as argv[2]; becomes treemon (argv[1]).
LAUNCHER = """
import os, sys
treemon, gate = sys.argv[1], int(sys.argv[2])
middle = os.fork()
if middle == 0:
    if os.fork() == 0:
        os._exit(0)
    if os.fork() == 0:
        os.read(gate, 1)
        os._exit(0)
    os._exit(0)
os.waitpid(middle, 0)
# Both grandchildren are this process's children now; wait, without reaping it, until the first is a zombie.
os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT)
os.execv(treemon, [treemon])
"""


def children_of(pid: int) -> List[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as file:
        return [int(child) for child in file.read().split()]


def state_of(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/stat") as file:
            return file.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return "gone"


class NamespaceInit:
    """unshare, and treemon as the init of its namespace, with the two orphans in place once `hello` is read."""

    def __init__(self, binary: str) -> None:
        gate_read, self.gate = os.pipe()
        unshare = shutil.which("unshare") or "unshare"
        self.process: "subprocess.Popen[bytes]" = subprocess.Popen(
            [unshare, *NAMESPACE_PREFIX, sys.executable, "-c", LAUNCHER, binary, str(gate_read)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            pass_fds=[gate_read],
        )
        os.close(gate_read)
        self.first_line = self._read_line()
        # treemon is unshare's only child; it wrote hello, so it is there.
        self.treemon_pid = children_of(self.process.pid)[0]

    def _read_line(self) -> bytes:
        assert self.process.stdout is not None
        descriptor = self.process.stdout.fileno()
        line = b""
        while not line.endswith(b"\n"):
            if not select.select([descriptor], [], [], REPLY_TIMEOUT_S)[0]:
                raise AssertionError(f"treemon wrote no line within {REPLY_TIMEOUT_S} s")
            byte = os.read(descriptor, 1)
            if not byte:
                break
            line += byte
        return line

    def release_orphan(self) -> None:
        os.close(self.gate)
        self.gate = -1

    def child_states(self) -> List[str]:
        return [state_of(child) for child in children_of(self.treemon_pid)]

    def wait_for_no_child(self) -> List[str]:
        """The states of treemon's children once none is left, or when the bound runs out."""
        deadline = time.monotonic() + REPLY_TIMEOUT_S
        while (states := self.child_states()) and time.monotonic() < deadline:
            time.sleep(0.02)
        return states

    def close(self) -> None:
        if self.gate != -1:
            os.close(self.gate)
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()


def namespace_refusal() -> Optional[str]:
    """Why a private pid namespace cannot be had here, or None."""
    if shutil.which("unshare") is None:
        return "unshare is not installed"
    probe = subprocess.run(["unshare", *NAMESPACE_PREFIX, "true"], capture_output=True, text=True)
    return None if probe.returncode == 0 else f"unshare is refused here: {probe.stderr.strip()}"


class NamespaceInitTest(unittest.TestCase):
    def setUp(self) -> None:
        self.binary = os.environ["TREEMON_BINARY"]
        refusal = namespace_refusal()
        if refusal is not None:
            self.skipTest(refusal)

    def start(self) -> NamespaceInit:
        init = NamespaceInit(self.binary)
        self.addCleanup(init.close)
        self.assertTrue(init.first_line.startswith(b'{"version":3,"type":"hello"'), init.first_line)
        self.assertIn(b'"sidecarPid":1,', init.first_line)
        return init

    def test_orphans_handed_to_treemon_are_reaped(self) -> None:
        init = self.start()
        # The zombie it inherited is reaped before hello; the orphan still blocked is its only child.
        self.assertEqual(init.child_states(), ["S"])
        init.release_orphan()
        self.assertEqual(init.wait_for_no_child(), [], "an orphan that ended was never reaped")
        # Reaping changed nothing else: treemon still answers and ends as the host asks.
        assert init.process.stdin is not None
        init.process.stdin.write(b'{"version":3,"type":"processTable","requestId":"t"}\n{"version":3,"type":"shutdown"}\n')
        init.process.stdin.close()
        self.assertIn(b'"type":"processTable"', init._read_line())
        self.assertEqual(init.process.wait(REPLY_TIMEOUT_S), 0)

    def test_termination_signals_end_treemon_as_init(self) -> None:
        # The status a shell shows for a process the signal killed: an init cannot be killed by its own signal.
        cases = [(signal.SIGTERM, 143), (signal.SIGINT, 130), (signal.SIGHUP, 129)]
        for signal_number, status in cases:
            with self.subTest(signal=signal_number.name):
                init = self.start()
                os.kill(init.treemon_pid, signal_number)
                # unshare exits with the status of the namespace's init.
                self.assertEqual(init.process.wait(REPLY_TIMEOUT_S), status)
                assert init.process.stdout is not None and init.process.stderr is not None
                self.assertEqual(init.process.stdout.read(), b"")
                self.assertEqual(init.process.stderr.read(), b"")

    def test_outside_a_namespace_sigterm_keeps_its_default_action(self) -> None:
        treemon = subprocess.Popen([self.binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            assert treemon.stdout is not None
            self.assertIn(b'"type":"hello"', treemon.stdout.readline())
            treemon.send_signal(signal.SIGTERM)
            self.assertEqual(treemon.wait(REPLY_TIMEOUT_S), -signal.SIGTERM)
        finally:
            if treemon.poll() is None:
                treemon.kill()
                treemon.wait()
            for stream in (treemon.stdin, treemon.stdout):
                if stream is not None:
                    stream.close()


if __name__ == "__main__":
    unittest.main()
