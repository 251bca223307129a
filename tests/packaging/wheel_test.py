#!/usr/bin/env python3
"""The x86_64 platform wheel as a Python host gets it: built offline by clients/python/build_wheel.py from the static
treemon, installed with pip into a fresh virtual environment without any package index, and used from a script in a
directory outside the repository, with no TREEMON_BINARY and no treemon on PATH.

Environment: TREEMON_STATIC_X86_64 (the static x86_64 treemon; the test is skipped when it is missing).
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from static_binary_test import run_tests  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_WHEEL = os.path.join(ROOT, "clients", "python", "build_wheel.py")
PYRIGHT = os.path.join(ROOT, "clients", "typescript", "node_modules", "pyright", "index.js")
SYSTEM_PYTHON = "/usr/bin/python3"  # the interpreter Debian's python3-build, -setuptools and -wheel belong to
TAGS = ["py3-none-manylinux_2_17_x86_64", "py3-none-manylinux2014_x86_64", "py3-none-musllinux_1_1_x86_64"]

SESSION = """
import json, os, sysconfig
from treemon_client import Treemon, find_treemon
with Treemon() as treemon:
    table = treemon.process_table()
    treemon.configure(root_pid=os.getpid())
    snapshot = treemon.sample_now()
    status = treemon.shutdown()
print(json.dumps({
    "binary": find_treemon(),
    "platlib": sysconfig.get_path("platlib"),
    "pid": os.getpid(),
    "arch": treemon.hello["arch"],
    "treemonPid": treemon.hello["sidecarPid"],
    "tableHasHost": any(entry["pid"] == os.getpid() for entry in table),
    "sampledPids": [process["pid"] for process in snapshot["processes"]],
    "status": status,
}))
"""


def run(command: list[str], **options) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


class WheelTest(unittest.TestCase):
    def setUp(self) -> None:
        self.binary = os.environ.get("TREEMON_STATIC_X86_64", "")
        if not os.path.isfile(self.binary):
            self.skipTest(f"no static x86_64 treemon at {self.binary!r}: build it with "
                          "cmake --preset static-x86_64 && cmake --build --preset static-x86_64 --target treemon")
        self.work = tempfile.mkdtemp(prefix="treemon-wheel-test-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_wheel_installs_offline_into_a_fresh_venv_and_runs_a_session(self) -> None:
        built = run([SYSTEM_PYTHON, BUILD_WHEEL, "--binary", self.binary, os.path.join(self.work, "wheels")])
        self.assertEqual(built.returncode, 0, built.stderr)
        wheel = built.stdout.strip()
        self.assertEqual(os.path.basename(wheel), "treemon_client-0.1.0-py3-none-" + ".".join(
            tag.split("-")[-1] for tag in TAGS) + ".whl")
        with zipfile.ZipFile(wheel) as archive:
            metadata = archive.read("treemon_client-0.1.0.dist-info/WHEEL").decode()
            self.assertEqual([line.split(": ")[1] for line in metadata.splitlines() if line.startswith("Tag:")], TAGS)
            self.assertIn("Root-Is-Purelib: false", metadata)
            self.assertEqual(archive.read("treemon_client/bin/treemon"), open(self.binary, "rb").read())

        venv = os.path.join(self.work, "venv")
        self.assertEqual(run([SYSTEM_PYTHON, "-m", "venv", venv]).returncode, 0)
        installed = run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "--no-index",
                         "--disable-pip-version-check", wheel])
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)

        host = os.path.join(self.work, "host")
        os.mkdir(host)
        with open(os.path.join(host, "session.py"), "w") as script:
            script.write(SESSION)
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("TREEMON_BINARY", "PYTHONPATH", "PYTHONHOME")}
        environment["PATH"] = "/usr/bin:/bin"
        session = run([os.path.join(venv, "bin", "python"), "session.py"], cwd=host, env=environment)
        self.assertEqual(session.returncode, 0, session.stderr)
        answer = json.loads(session.stdout)
        self.assertEqual(answer["binary"], os.path.join(answer["platlib"], "treemon_client", "bin", "treemon"))
        self.assertTrue(answer["platlib"].startswith(venv), answer)
        self.assertEqual((answer["arch"], answer["tableHasHost"], answer["status"]), ("x86_64", True, 0))
        # The script's tree: itself and the treemon it started.
        self.assertEqual(answer["sampledPids"], [answer["pid"], answer["treemonPid"]])

        # The installed package carries its types (py.typed): mypy --strict and pyright strict take the session
        # from the wheel alone, and report a host that misuses a snapshot.
        with open(os.path.join(host, "misuse.py"), "w") as script:
            script.write("from treemon_client import Treemon\n"
                         "print(Treemon().read_history(1000)[0]['requestId'])\n")
        python = os.path.join(venv, "bin", "python")
        checkers = {
            "mypy": ([SYSTEM_PYTHON, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull,
                      "--python-executable", python], "Success", 'TypedDict "Snapshot" has no key "requestId"'),
            "pyright": (["node", PYRIGHT, "--pythonpath", python], "0 errors",
                        '"requestId" is not a defined key in "Snapshot"'),
        }
        for checker, (command, clean, complaint) in checkers.items():
            for name, status, expected in (("session.py", 0, clean), ("misuse.py", 1, complaint)):
                with self.subTest(checker=checker, host=name):
                    if checker == "pyright":
                        with open(os.path.join(host, name)) as source:
                            text = source.read()
                        with open(os.path.join(host, name), "w") as strict:
                            strict.write("# pyright: strict\n" + text.removeprefix("# pyright: strict\n"))
                    checked = run(command + [name], cwd=host, env=environment)
                    self.assertEqual(checked.returncode, status, checked.stdout + checked.stderr)
                    self.assertIn(expected, checked.stdout)

    def test_a_dynamically_linked_binary_makes_no_wheel(self) -> None:
        built = run([SYSTEM_PYTHON, BUILD_WHEEL, "--binary", "/bin/true", os.path.join(self.work, "wheels")])
        self.assertNotEqual(built.returncode, 0)
        self.assertIn("is linked dynamically", built.stderr)
        self.assertEqual(os.listdir(os.path.join(self.work, "wheels")), [])


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
