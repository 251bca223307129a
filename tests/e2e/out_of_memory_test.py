#!/usr/bin/env python3
"""Memory that runs out ends treemon with one line of its own on standard error and whole lines on standard output.

treemon (named by TREEMON_BINARY) runs under an address-space limit a little above what it uses once it has answered
a first command, and is sent a command line far longer than that room. It must answer what came before the line,
then end by SIGABRT with exactly one line on standard error, `Error: out of memory ...`, instead of the runtime's
report of an uncaught exception; and standard output must hold only whole messages. A sanitizer build is skipped:
its runtime reserves more address space than any such limit leaves.
"""

import json
import os
import resource
import signal
import subprocess
import threading
import unittest
from typing import List

from e2e_support import REPLY_TIMEOUT_S, Treemon, command

# Room above what treemon uses after its first answer; the line sent is many times longer.
HEADROOM_BYTES = 64 << 20
LINE_CHUNK_BYTES = 1 << 20
LINE_CHUNKS = 1024


def address_space_peak(pid: int) -> int:
    with open(f"/proc/{pid}/status") as file:
        for line in file:
            if line.startswith("VmPeak:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmPeak in /proc/<pid>/status")


def settled_address_space(binary: str) -> int:
    """What treemon's address space reaches once both threads run and one command has been answered."""
    treemon = Treemon(binary)
    try:
        treemon.process_table()
        return address_space_peak(treemon.process.pid)
    finally:
        treemon.close()


def feed_a_line_too_long(descriptor: int) -> None:
    """A command treemon answers, then the start of one too long to hold; ends when treemon stops reading."""
    try:
        with os.fdopen(descriptor, "wb") as stdin:
            stdin.write(command(type="processTable", requestId="before"))
            stdin.write(b'{"version":3,"type":"sampleNow","requestId":"')
            for _ in range(LINE_CHUNKS):
                stdin.write(b"x" * LINE_CHUNK_BYTES)
    except BrokenPipeError:
        pass


class OutOfMemoryTest(unittest.TestCase):
    def test_a_line_too_long_for_memory_ends_with_one_error_line(self) -> None:
        if os.environ.get("TREEMON_SANITIZED"):
            self.skipTest("a sanitizer's runtime does not run under an address-space limit")
        binary = os.environ["TREEMON_BINARY"]
        limit = settled_address_space(binary) + HEADROOM_BYTES

        def limit_address_space() -> None:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        input_read, input_write = os.pipe()
        treemon = subprocess.Popen(
            [binary], stdin=input_read, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit_address_space
        )
        os.close(input_read)
        feeder = threading.Thread(target=feed_a_line_too_long, args=(input_write,))
        feeder.start()
        try:
            output, errors = treemon.communicate(timeout=REPLY_TIMEOUT_S * 4)
        finally:
            if treemon.poll() is None:
                treemon.kill()
                treemon.wait()
            feeder.join()

        self.assertEqual(treemon.returncode, -signal.SIGABRT, errors)
        self.assertEqual(errors, b"Error: out of memory reading a command line\n")
        self.assertTrue(output.endswith(b"\n"), output[-200:])
        messages: List[str] = [json.loads(line)["type"] for line in output.splitlines()]
        self.assertEqual(messages, ["hello", "processTable"])


if __name__ == "__main__":
    unittest.main()
