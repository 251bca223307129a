"""What the scripted end-to-end tests share: treemon driven over its pipes, and a run inside a private pid namespace.

`Treemon` writes commands and reads whole messages with a deadline, so a treemon that stops answering fails the
test instead of hanging it. `run_in_pid_namespace` re-runs a test script as pid 1 of a new pid namespace with its
own /proc and mount table (`unshare --pid --fork --mount-proc`), where the script may bind files over /proc, remount
it and hand pids out again without touching the machine; the scenario's exit status says how it went.
"""

import json
import os
import select
import shutil
import subprocess
import sys
import time
import unittest
from typing import Any, Callable, Dict, List, Optional

SKIP_STATUS = 77
INSIDE_FLAG = "--inside-namespace"
# A bound against a hung treemon, not a measurement.
REPLY_TIMEOUT_S = 30.0

Message = Dict[str, Any]


def command(**fields: Any) -> bytes:
    return (json.dumps({"version": 3, **fields}, separators=(",", ":")) + "\n").encode()


class Treemon:
    """One treemon process. Popen options (user, group, preexec_fn...) pass through to its start."""

    def __init__(self, binary: str, **popen_options: Any) -> None:
        self.process: "subprocess.Popen[bytes]" = subprocess.Popen(
            [binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen_options
        )
        self._pending = b""
        self._next_request = 0
        hello = self.read()
        assert hello["type"] == "hello", hello

    def send(self, **fields: Any) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(command(**fields))
        self.process.stdin.flush()

    def read(self, timeout_s: float = REPLY_TIMEOUT_S) -> Message:
        """The next message, within timeout_s."""
        assert self.process.stdout is not None
        deadline = time.monotonic() + timeout_s
        descriptor = self.process.stdout.fileno()
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([descriptor], [], [], left)[0]:
                raise AssertionError(f"treemon wrote no message within {timeout_s} s")
            chunk = os.read(descriptor, 1 << 16)
            if not chunk:
                raise AssertionError(f"treemon ended its output: {self.stderr_text()}")
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        message: Message = json.loads(line)
        return message

    def request(self, kind: str, on_timed: Optional[Callable[[Message], None]] = None, **fields: Any) -> Message:
        """Sends a command that is answered and returns the answer; timed snapshots met first go to on_timed."""
        self._next_request += 1
        request_id = f"{kind}-{self._next_request}"
        self.send(type=kind, requestId=request_id, **fields)
        while True:
            message = self.read()
            if message.get("requestId") == request_id:
                return message
            if message["type"] == "error":
                raise AssertionError(f"treemon answered with an error: {message}")
            if on_timed is not None:
                on_timed(message)

    def process_table(self, on_timed: Optional[Callable[[Message], None]] = None) -> List[int]:
        return sorted(entry["pid"] for entry in self.request("processTable", on_timed)["processes"])

    def close(self) -> None:
        if self.process.poll() is None:
            try:
                self.send(type="shutdown")
            except BrokenPipeError:
                pass
            try:
                self.process.wait(REPLY_TIMEOUT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()

    def stderr_text(self) -> str:
        if self.process.poll() is None or self.process.stderr is None:
            return ""
        return self.process.stderr.read().decode(errors="replace")


def pids_of(message: Message) -> List[int]:
    return sorted(process["pid"] for process in message["processes"])


def run_in_pid_namespace(test: unittest.TestCase, script: str, scenario: str, timeout_s: float) -> str:
    """Runs `script INSIDE_FLAG scenario TREEMON_BINARY` as pid 1 of a new pid namespace and fails or skips `test`
    as the run says; returns what the scenario wrote on standard output."""
    binary = os.environ["TREEMON_BINARY"]
    unshare = shutil.which("unshare")
    if unshare is None:
        test.skipTest("unshare is not installed")
    if os.geteuid() != 0:
        test.skipTest("a private pid namespace and its mounts take root")
    result = subprocess.run(
        [unshare, "--pid", "--fork", "--mount-proc", sys.executable, script, INSIDE_FLAG, scenario, binary],
        capture_output=True,
        text=True,
        timeout=timeout_s,
    )
    if result.returncode == SKIP_STATUS:
        test.skipTest(result.stderr.strip() or "the scenario could not be set up here")
    if result.returncode != 0 and "unshare" in result.stderr and "Operation not permitted" in result.stderr:
        test.skipTest("unshare is not permitted here")
    test.assertEqual(result.returncode, 0, result.stdout + result.stderr)
    return result.stdout


def scenario_main(scenarios: Dict[str, Callable[[str], int]]) -> bool:
    """Inside the namespace: runs the named scenario and exits with its status. False when not inside."""
    if len(sys.argv) == 4 and sys.argv[1] == INSIDE_FLAG:
        sys.exit(scenarios[sys.argv[2]](sys.argv[3]))
    return False
