#!/usr/bin/env python3
"""The shipped treemon needs nothing but a Linux kernel.

readelf shows no program interpreter, no shared library and no symbol table. Then treemon runs in an empty root that
holds only itself and a /proc mounted in a private mount namespace, and answers a session there: hello, the process
table, configure on pid 1, an on-demand sample, shutdown. A binary for another architecture runs under its emulator,
which is copied into the root beside it (it is static too), so no binfmt handler is needed.

Environment: TREEMON_BINARY (the binary), TREEMON_ARCH (the architecture hello must name), TREEMON_EMULATOR (empty,
or the emulator's command line; only its program is used, since a static binary needs no library path).
The chroot needs root; that part is skipped otherwise, and where mount namespaces are not permitted (CTest then
reports the test as skipped).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Any, Dict, List, Optional

SKIP_STATUS = 77
# A bound against a hung treemon, not a measurement: qemu-user starts slowly on a loaded machine.
REPLY_TIMEOUT_S = 60


def static_faults(binary: str) -> List[str]:
    """What keeps `binary` from running alone, as readelf shows it: empty for a static, stripped executable."""
    faults = []
    headers = subprocess.run(["readelf", "--program-headers", "--wide", binary], capture_output=True, text=True,
                             check=True).stdout
    if "INTERP" in headers.split():
        faults.append("has a program interpreter (PT_INTERP)")
    dynamic = subprocess.run(["readelf", "--dynamic", "--wide", binary], capture_output=True, text=True,
                             check=True).stdout
    needed = [line.split("[", 1)[-1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    if needed:
        faults.append("needs shared libraries: " + ", ".join(needed))
    sections = subprocess.run(["readelf", "--section-headers", "--wide", binary], capture_output=True, text=True,
                              check=True).stdout
    if " .symtab " in sections:
        faults.append("is not stripped (has .symtab)")
    return faults


def run_session(command: List[str]) -> Dict[str, Any]:
    """Drives one session through `command` and returns what it answered, by message kind."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    commands = [
        {"version": 3, "type": "processTable", "requestId": "table"},
        {"version": 3, "type": "configure", "rootPid": 1, "sampleIntervalMs": 0},
        {"version": 3, "type": "sampleNow", "requestId": "now"},
        {"version": 3, "type": "shutdown"},
    ]
    script = "".join(json.dumps(command, separators=(",", ":")) + "\n" for command in commands)
    try:
        stdout, stderr = process.communicate(script.encode(), timeout=REPLY_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate()
    messages = [json.loads(line) for line in stdout.decode().splitlines()]
    return {"status": process.returncode, "stderr": stderr.decode(), "messages": messages}


def chroot_session(binary: str, emulator: Optional[str] = None) -> Dict[str, Any]:
    """run_session on `binary` (under `emulator`, a path) chrooted into a root holding only them and /proc."""
    root = tempfile.mkdtemp(prefix="treemon-chroot-")
    try:
        os.mkdir(os.path.join(root, "proc"))
        shutil.copy(binary, os.path.join(root, "treemon"))
        inside = ["/treemon"]
        if emulator:
            shutil.copy(emulator, os.path.join(root, "emulator"))
            inside = ["/emulator", "/treemon"]
        # The mount lives and dies with the private namespace, so nothing is left mounted on the machine.
        script = 'mount -t proc proc "$1/proc" && exec chroot "$@"'
        return run_session(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", root]
                           + inside)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def namespaces_refused() -> Optional[str]:
    """Why an empty root cannot be made here, or None."""
    if os.geteuid() != 0:
        return "chroot and mount need root (CI runs as root)"
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        return "mount namespaces are not permitted here: " + probe.stderr.strip()
    return None


class StaticSessionChecks(unittest.TestCase):
    """Checks shared with the release test, which runs them on the binaries in dist/."""

    def check_static(self, binary: str) -> None:
        self.assertEqual(static_faults(binary), [], binary)

    def check_runs_alone(self, binary: str, arch: str, emulator: Optional[str]) -> None:
        refused = namespaces_refused()
        if refused:
            self.skipTest(refused)
        if emulator and static_faults(emulator):
            self.skipTest(f"the emulator {emulator} is not static, so it cannot run in an empty root")
        session = chroot_session(binary, emulator)
        messages = session["messages"]
        self.assertEqual((session["status"], session["stderr"]), (0, ""), messages)
        self.assertEqual([message["type"] for message in messages], ["hello", "processTable", "snapshot"])
        hello, table, snapshot = messages
        self.assertEqual((hello["platform"], hello["arch"], hello["version"]), ("linux", arch, 3))
        table_pids = [entry["pid"] for entry in table["processes"]]
        self.assertEqual(table["requestId"], "table")
        self.assertIn(1, table_pids)
        self.assertIn(hello["sidecarPid"], table_pids)
        self.assertEqual(snapshot["requestId"], "now")
        self.assertEqual(snapshot["processes"][0]["pid"], 1)
        self.assertGreater(snapshot["processes"][0]["startTimeMs"], 0)


def run_tests(module: str) -> int:
    """unittest.main for CTest: 77 (reported as skipped) when nothing failed and something was skipped."""
    suite = unittest.defaultTestLoader.loadTestsFromModule(sys.modules[module])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    return SKIP_STATUS if result.skipped else 0


class StaticBinaryTest(StaticSessionChecks):
    def setUp(self) -> None:
        self.binary = os.environ["TREEMON_BINARY"]

    def test_readelf_shows_no_interpreter_library_or_symbols(self) -> None:
        self.check_static(self.binary)

    def test_answers_a_session_in_an_empty_root(self) -> None:
        emulator_words = os.environ.get("TREEMON_EMULATOR", "").split()
        self.check_runs_alone(self.binary, os.environ["TREEMON_ARCH"],
                              shutil.which(emulator_words[0]) if emulator_words else None)


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
