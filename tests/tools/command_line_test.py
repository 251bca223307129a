#!/usr/bin/env python3
"""treemon --help and --version answer a person without touching standard input; any other argument list leaves
the sidecar exactly as a host knows it. Runs the binary named by $TREEMON_BINARY."""

from __future__ import annotations

import json
import os
import subprocess
import unittest

BINARY = os.environ.get("TREEMON_BINARY", "build/release/treemon")


class CommandLineTest(unittest.TestCase):
    def test_help_and_version_answer_and_exit_without_reading_input(self) -> None:
        for argument, check in [
            ("--version", lambda out: self.assertEqual(out, b"treemon 0.1.0 (protocol 3)\n")),
            ("--help", lambda out: self.assertIn(b"share/doc/treemon/protocol.md", out)),
        ]:
            with self.subTest(argument=argument):
                # Standard input stays open and empty: a treemon that read it, or started the sidecar, would wait.
                process = subprocess.Popen([BINARY, argument], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                try:
                    status = process.wait(timeout=30)
                finally:
                    if process.poll() is None:
                        process.kill()
                out, err = process.communicate()
                self.assertEqual(status, 0)
                self.assertEqual(err, b"")
                check(out)
                self.assertNotIn(b'"type":"hello"', out)

    def test_every_other_argument_list_starts_the_sidecar_unchanged(self) -> None:
        def session(arguments: list[str]) -> tuple[dict[str, object], bytes, int]:
            completed = subprocess.run([BINARY, *arguments], input=b'{"type":"shutdown","version":3}\n',
                                       capture_output=True, timeout=60)
            lines = completed.stdout.splitlines()
            self.assertEqual(len(lines), 1, completed.stdout)
            hello = json.loads(lines[0])
            hello.pop("sidecarPid")
            return hello, completed.stderr, completed.returncode

        expected = session([])
        self.assertEqual(expected[0]["type"], "hello")
        for arguments in (["--help", "--version"], ["--version", "x"], ["-h"], ["--HELP"], ["help"], [""],
                          ["--version="]):
            with self.subTest(arguments=arguments):
                self.assertEqual(session(arguments), expected)


if __name__ == "__main__":
    unittest.main()
