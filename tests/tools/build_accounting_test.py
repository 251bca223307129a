#!/usr/bin/env python3
"""treemon-run and treemon-top on workloads made of processes too short for any sample to see: a generated C
project of 160 files built with make -j8 (160 compiler drivers, 160 cc1 and 160 as, each living a few tens of
milliseconds), and a configure-like shell script of a few thousand tiny processes. The CPU time of those
processes comes back through their parents' children figures: the chart's tree line, the per-process table and
treemon-top's totals over the run each hold nearly all of the kernel's account of the command. Needs
$TREEMON_BINARY, cc, make and tmux (for treemon-top)."""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RUN = os.path.join(ROOT, "tools", "treemon-run")
TOP = os.path.join(ROOT, "tools", "treemon-top")
FILES = 160

# Each file gives cc1 a little work, so that a compile takes some CPU time yet ends well within an interval.
SOURCE = """int work_{n}(int x) {{
  int s = 0;
  for (int i = 0; i < x; i++) s += (i * {n}) ^ (s >> 3);
  return s;
}}
"""
MAKEFILE = """all: program
program: main.o {objects}
\tcc -o $@ $^
%.o: %.c
\tcc -O2 -c $< -o $@
"""
CONFIGURE = """i=0
while [ $i -lt 1500 ]; do
  /bin/true
  echo "checking $i" | /bin/cat > /dev/null
  i=$((i + 1))
done
"""


def write_project(directory: str) -> None:
    """A C project in directory whose make -j8 runs a compiler driver, cc1 and as per file."""
    for n in range(FILES):
        with open(os.path.join(directory, f"f{n}.c"), "w") as source:
            source.write(SOURCE.format(n=n))
    with open(os.path.join(directory, "main.c"), "w") as source:
        source.write("int main(void) { return 0; }\n")
    with open(os.path.join(directory, "Makefile"), "w") as makefile:
        makefile.write(MAKEFILE.format(objects=" ".join(f"f{n}.o" for n in range(FILES))))


@unittest.skipUnless(shutil.which("cc") and shutil.which("make"), "cc and make are needed (tools/install-deps.sh)")
class BuildAccountingTest(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="treemon-build-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        write_project(self.work)

    def run_tool(self, *command: str) -> dict:
        json_path = os.path.join(self.work, "summary.json")
        completed = subprocess.run([sys.executable, RUN, "--json", json_path, "--", *command], cwd=self.work,
                                   capture_output=True, text=True, timeout=600)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.summary_text = completed.stderr
        with open(json_path) as json_file:
            document: dict = json.load(json_file)
        return document

    def test_the_rows_and_the_chart_hold_the_cpu_of_a_build_and_of_a_configure_script(self) -> None:
        for name, command, share in (("make -j8", ["make", "-j8", "-s"], 0.95),
                                     ("configure", ["/bin/sh", "-c", CONFIGURE], 0.90)):
            with self.subTest(name):
                document = self.run_tool(*command)
                cpu = document["cpu"]
                self.assertGreater(cpu["totalMs"], 0)
                self.assertGreaterEqual(cpu["rowsMs"], share * cpu["totalMs"], cpu)
                self.assertGreaterEqual(cpu["chartedMs"], share * cpu["totalMs"], cpu)
                # Nothing counted twice: the rows stay within the kernel's account, less a clock tick a process.
                self.assertLessEqual(cpu["rowsMs"], cpu["totalMs"] + 10, cpu)
                # Much of it is work that no sample saw (most of it on a machine with CPUs to spare).
                self.assertGreater(cpu["unseenChildrenMs"], 0.25 * cpu["totalMs"], cpu)
        build = self.run_tool("make", "-B", "-j8", "-s")
        table = build["topProcesses"]["byCpuTime"]
        self.assertEqual(table[0]["program"], "make")
        self.assertGreater(table[0]["unseenChildrenCpuTimeMs"], 0.25 * build["cpu"]["totalMs"])
        # No two rows of a table read alike.
        tables = [block for block in self.summary_text.split("\n\n") if block.startswith("  top processes")]
        self.assertEqual(len(tables), 2, self.summary_text)
        for table_text in tables:
            rows = [line[43:] for line in table_text.splitlines()[2:]]
            self.assertEqual(len(rows), min(5, build["processCount"]), table_text)
            self.assertEqual(len(rows), len(set(rows)), table_text)
        programs = {entry["program"]: entry for entry in build["topPrograms"]}
        self.assertIn("make", programs)
        self.assertIn("\n  top programs by CPU time\n", self.summary_text)

    @unittest.skipUnless(shutil.which("tmux"), "tmux is missing (tools/install-deps.sh)")
    def test_treemon_tops_totals_over_a_build(self) -> None:
        session = f"treemon-build-{os.getpid()}"
        command = (f"cd {shlex.quote(self.work)} && TREEMON_BINARY={shlex.quote(os.environ['TREEMON_BINARY'])} "
                   f"{shlex.quote(sys.executable)} {shlex.quote(TOP)} --interval 250 -- make -j8 -s; sleep 60")
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "100", "-y", "30", command], check=True)
        self.addCleanup(subprocess.run, ["tmux", "kill-session", "-t", session], capture_output=True)
        deadline = time.monotonic() + 300
        screen = ""
        while time.monotonic() < deadline:
            screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True,
                                    text=True).stdout
            if "ended with status" in screen:
                break
            time.sleep(0.2)
        match = re.search(r"CPU ([\d.]+) s, rows ([\d.]+) s \(", screen)
        self.assertIsNotNone(match, screen)
        assert match is not None
        kernel, rows = float(match.group(1)), float(match.group(2))
        self.assertGreater(kernel, 0, screen)
        self.assertGreaterEqual(rows, 0.95 * kernel, screen)
        totals = re.search(r"^tree .*CPU [\d.]+ % ([\d.]+) s", screen, re.MULTILINE)
        self.assertIsNotNone(totals, screen)
        assert totals is not None
        self.assertAlmostEqual(float(totals.group(1)), rows, delta=0.02, msg=screen)
        # The ranking by program puts make first, with the compilers' CPU that it waited for.
        self.assertRegex(screen, r"\nby program: make \(1\) [\d.]+ s(, |\n)")


if __name__ == "__main__":
    unittest.main()
