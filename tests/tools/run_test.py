#!/usr/bin/env python3
"""treemon-run on workloads whose truth the test knows or measures independently: a child that burns one second
of CPU and a child that writes and fsyncs 8 MiB, each reporting its own CPU time (the summary against that truth,
with generous bounds, the exit status, the CSV, the chart, the summary files); short busy workers (the chart's tree
line against the kernel's CPU time); /bin/true and a 100 MiB allocation (the largest peak against
/usr/bin/time -f %M). Needs $TREEMON_BINARY."""

from __future__ import annotations

import csv
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RUN = os.path.join(ROOT, "tools", "treemon-run")
SVG = "{http://www.w3.org/2000/svg}"
MIB = 1 << 20

# Each child writes its own CPU time to a file, then lingers past a sample or two, so its last sample holds all
# of its work.
BUSY = """
import sys, time
while time.process_time() < 1.0:
    pass
with open(sys.argv[1], "w") as truth:
    truth.write(str(time.process_time()))
time.sleep(0.8)
"""
# Ends as soon as it is done: whatever it burnt after its last sample reaches the total only through the kernel's
# account of the processes the tree waited for.
SHORT = """
import sys, time
while time.process_time() < 0.3:
    pass
with open(sys.argv[1], "w") as truth:
    truth.write(str(time.process_time()))
"""
WRITER = """
import os, sys, time
descriptor = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
os.write(descriptor, bytes(8 << 20))
os.fsync(descriptor)
os.close(descriptor)
# The kernel's own count of what this process sent to storage; some kernels count more than the 8 MiB written and
# take the surplus back in cancelled_write_bytes, which treemon does not report.
with open("/proc/self/io") as io:
    written = next(int(line.split()[1]) for line in io if line.startswith("write_bytes:"))
with open(sys.argv[3], "w") as truth:
    truth.write(str(written))
with open(sys.argv[2], "w") as truth:
    truth.write(str(time.process_time()))
time.sleep(0.8)
"""


def number(pattern: str, text: str) -> float:
    match = re.search(pattern, text, re.MULTILINE)
    assert match, f"{pattern!r} not in:\n{text}"
    return float(match.group(1))


class RunReportTest(unittest.TestCase):
    def setUp(self) -> None:
        # Storage counters count what reaches a disk: the workload writes below the working directory (the build
        # tree), not in a temporary directory that may live in memory.
        self.work = tempfile.mkdtemp(prefix="treemon-run-test-", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, self.work, True)

    def path(self, name: str) -> str:
        return os.path.join(self.work, name)

    def read(self, name: str) -> str:
        with open(self.path(name)) as file:
            return file.read()

    def test_summary_csv_and_chart_of_a_known_workload(self) -> None:
        python = shlex.quote(sys.executable)
        script = (f"{python} -c {shlex.quote(BUSY)} {shlex.quote(self.path('busy.cpu'))} & "
                  f"{python} -c {shlex.quote(SHORT)} {shlex.quote(self.path('short.cpu'))} & "
                  f"{python} -c {shlex.quote(WRITER)} {shlex.quote(self.path('data'))} "
                  f"{shlex.quote(self.path('writer.cpu'))} {shlex.quote(self.path('writer.written'))}; wait; exit 3")
        report = self.path("report")
        completed = subprocess.run([sys.executable, RUN, "--report", report, "--", "/bin/sh", "-c", script],
                                   capture_output=True, text=True, timeout=300)
        summary = completed.stderr
        self.assertEqual(completed.returncode, 3, summary)
        self.assertEqual(completed.stdout, "")
        self.assertRegex(summary, r"^treemon-run: /bin/sh -c .* exited with status 3\n")

        truth_cpu = sum(float(self.read(name)) for name in ("busy.cpu", "short.cpu", "writer.cpu"))
        cpu = number(r"^  CPU time, whole tree\s+([\d.]+) s", summary)
        # The children measured themselves just before they ended; the shell's few milliseconds come on top.
        self.assertGreaterEqual(cpu, truth_cpu - 0.01, summary)
        self.assertLessEqual(cpu, truth_cpu + 0.5, summary)
        sampled_cpu = number(r"^  CPU time in samples\s+([\d.]+) s", summary)
        self.assertLessEqual(sampled_cpu, cpu + 0.01, summary)
        self.assertGreaterEqual(sampled_cpu, 0.9, summary)  # the busy child lingers past its last sample
        written = number(r"^  storage written\s+(\d+) bytes", summary)
        truth_written = int(self.read("writer.written"))
        self.assertGreaterEqual(truth_written, 8 * MIB)
        # The truth files written after the count add a page or so each.
        self.assertGreaterEqual(written, truth_written, summary)
        self.assertLessEqual(written, truth_written + MIB, summary)
        wall = number(r"^  wall time\s+([\d.]+) s", summary)
        self.assertGreaterEqual(wall, 1.0, summary)
        peak = number(r"^  peak tree resident\s+(\d+) bytes", summary)
        self.assertGreater(peak, MIB, summary)
        self.assertIn("top processes by CPU time", summary)
        self.assertIn("top processes by peak resident memory", summary)
        self.assertIn("starts and ends between two samples", summary)

        with open(os.path.join(report, "samples.csv"), newline="") as samples:
            rows = list(csv.DictReader(samples))
        for column in ("sampled_at_unix_ms", "pid", "cpu_percent", "cpu_time_ms", "resident_bytes",
                       "io_write_bytes", "io_write_bytes_per_second", "command"):
            self.assertIn(column, rows[0])
        by_process: dict[tuple[str, str], list[dict[str, str]]] = {}
        for row in rows:
            by_process.setdefault((row["pid"], row["start_time_unix_ms"]), []).append(row)
        busy = [key for key, seen in by_process.items() if "process_time() < 1.0" in seen[-1]["command"]]
        self.assertEqual(len(busy), 1, by_process.keys())
        busy_rows = by_process[busy[0]]
        self.assertGreaterEqual(int(busy_rows[-1]["cpu_time_ms"]), 900)
        for seen in by_process.values():
            times = [int(row["sampled_at_unix_ms"]) for row in seen]
            self.assertEqual(times, sorted(times))
            counters = [int(row["cpu_time_ms"]) for row in seen]
            self.assertEqual(counters, sorted(counters))
        # The top processes by CPU time in the summary are the busiest in the CSV.
        top_pid = int(number(r"top processes by CPU time\n.*\n\s+(\d+) ", summary))
        self.assertEqual(str(top_pid), busy[0][0])

        chart = ElementTree.parse(os.path.join(report, "chart.svg")).getroot()
        self.assertEqual(chart.tag, f"{SVG}svg")
        legend = [entry.get("data-series") for entry in chart.iter(f"{SVG}g") if entry.get("class") == "legend-entry"]
        self.assertEqual(legend[0], "tree")
        self.assertIn(f"{busy[0][0]}-{busy[0][1]}", legend)
        self.assertTrue(set(legend[1:]) <= {f"{pid}-{start}" for pid, start in by_process}, legend)
        panels = [g for g in chart.iter(f"{SVG}g") if g.get("class") == "panel"]
        self.assertEqual(len(panels), 3)
        for panel in panels:
            series = [g.get("data-series") for g in panel.iter(f"{SVG}g") if g.get("class") == "series"]
            self.assertEqual(series, legend)

    def run_tool(self, *arguments: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run([sys.executable, RUN, *arguments], capture_output=True, text=True, timeout=300)

    def test_the_first_sample_and_the_summary_files(self) -> None:
        report = self.path("report")
        completed = self.run_tool("--report", report, "--", "/bin/sh", "-c", "sleep 1; exit 2")
        self.assertEqual(completed.returncode, 2, completed.stderr)
        with open(os.path.join(report, "samples.csv"), newline="") as samples:
            rows = list(csv.DictReader(samples))
        # Streaming was on before configure: the sample configure takes at once is sequence 1, taken while the
        # command still ran (it sleeps a second), and none is missing after it.
        self.assertEqual(rows[0]["sequence"], "1")
        self.assertLess(int(rows[0]["elapsed_ms"]), int(rows[-1]["elapsed_ms"]))
        sequences = sorted({int(row["sequence"]) for row in rows})
        self.assertEqual(sequences, list(range(1, len(sequences) + 1)))

        with open(os.path.join(report, "summary.txt")) as text_file:
            text = text_file.read()
        self.assertEqual(completed.stderr, text + f"  report: {report}/samples.csv, {report}/chart.svg, "
                                                  f"{report}/summary.txt, {report}/summary.json\n")
        with open(os.path.join(report, "summary.json")) as json_file:
            document = json.load(json_file)
        self.assertEqual((document["command"], document["argv"], document["status"], document["signal"]),
                         ("/bin/sh -c 'sleep 1; exit 2'", ["/bin/sh", "-c", "sleep 1; exit 2"], 2, None))
        uname = os.uname()
        self.assertEqual((document["host"], document["cpuCount"], document["kernelRelease"]),
                         (uname.nodename, os.cpu_count(), uname.release))
        self.assertLessEqual(abs(document["startedUnixMs"] - int(rows[0]["sampled_at_unix_ms"])), 1000)
        figures = [
            (r"^  wall time\s+([\d.]+) s", document["wallMs"] / 1000),
            (r"^  CPU time, whole tree\s+([\d.]+) s", document["cpu"]["totalMs"] / 1000),
            (r"^  CPU user \+ system\s+([\d.]+) s", document["cpu"]["userMs"] / 1000),
            (r"^  CPU user \+ system\s+[\d.]+ s \+ ([\d.]+) s", document["cpu"]["systemMs"] / 1000),
            (r"^  CPU time in samples\s+([\d.]+) s", document["cpu"]["sampledMs"] / 1000),
            (r"^  peak tree resident\s+(\d+) bytes", document["peakTreeResidentBytes"]),
            (r"^  largest waited for\s+(\d+) bytes", document["largestProcessPeakBytes"]),
            (r"^  largest sampled\s+(\d+) bytes", document["largestSampledPeakBytes"]),
            (r"^    as PSS\s+(\d+) bytes", document["peakTreeProportionalBytes"]),
            (r"^  storage read\s+(\d+) bytes", document["storage"]["readBytes"]),
            (r"^  storage written\s+(\d+) bytes", document["storage"]["writtenBytes"]),
            (r"^  processes seen\s+(\d+) in", document["processCount"]),
            (r"^  processes seen\s+\d+ in (\d+) samples", document["sampleCount"]),
            (r"one every (\d+) ms", document["intervalMs"]),
            (r"top processes by CPU time\n.*\n\s+(\d+) ", document["topProcesses"]["byCpuTime"][0]["pid"]),
        ]
        for pattern, value in figures:
            with self.subTest(pattern=pattern):
                self.assertAlmostEqual(number(pattern, text), value, places=3)
        self.assertEqual(document["sampleCount"], len(sequences))
        self.assertNotIn("shorter --interval", text)  # 250 ms is the shortest there is

    def test_json_and_o_write_files_without_a_report_folder(self) -> None:
        summary_path, json_path = self.path("time.txt"), self.path("run.json")
        completed = self.run_tool("--interval", "500", "-o", summary_path, "--json", json_path, "--",
                                  "/bin/sh", "-c", "kill -TERM $$")
        self.assertEqual((completed.returncode, completed.stderr, completed.stdout), (128 + 15, "", ""))
        with open(summary_path) as summary_file, open(json_path) as json_file:
            text, document = summary_file.read(), json.load(json_file)
        self.assertTrue(text.startswith("treemon-run: /bin/sh -c 'kill -TERM $$' was killed by SIGTERM\n"), text)
        self.assertIn("A shorter --interval (down to 250 ms) catches more.", text)
        self.assertEqual((document["status"], document["signal"], document["intervalMs"]), (143, "SIGTERM", 500))
        self.assertEqual(sorted(os.listdir(self.work)), ["run.json", "time.txt"])
        unwritable = self.run_tool("--json", self.path("missing/run.json"), "--", "/bin/true")
        self.assertEqual(unwritable.returncode, 2)
        self.assertIn(f"cannot write {self.path('missing/run.json')}", unwritable.stderr)

    def test_the_charts_tree_line_shows_most_of_the_cpu_of_short_busy_workers(self) -> None:
        # Three waves of two workers; each lives about 0.6 s on an idle machine: 0.25 s of CPU, then a pause longer
        # than an interval, so that its work is done by its last sample, and an exit that burns nothing more.
        # treemon's own cpuPercent is 0 at a process's first sample and leaves out what a worker burnt before it,
        # on average half an interval of its 0.25 s; counted from their start, the line misses only what the
        # samples cannot see: CPU time below a clock tick, a few milliseconds per process. A fixed amount of CPU
        # keeps that small beside the whole however loaded the machine is.
        worker = ("import os, time\nwhile time.process_time() < 0.25:\n    pass\n"
                  "time.sleep(0.3)\nos._exit(0)\n")
        python = shlex.quote(sys.executable)
        one = f"{python} -c {shlex.quote(worker)}"
        script = f"for wave in 1 2 3; do {one} & {one} & wait; done"
        report = self.path("report")
        completed = self.run_tool("--report", report, "--", "/bin/sh", "-c", script)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        with open(os.path.join(report, "summary.json")) as json_file:
            document = json.load(json_file)
        kernel_ms = document["cpu"]["totalMs"]
        self.assertGreater(kernel_ms, 0)
        self.assertGreaterEqual(document["cpu"]["chartedMs"], 0.8 * kernel_ms, document["cpu"])
        coverage = ElementTree.parse(os.path.join(report, "chart.svg")).getroot().find(f".//{SVG}text[@class='coverage']")
        assert coverage is not None
        share = number(r"shows (\d+) % of the CPU time the kernel accounted", coverage.text or "")
        self.assertAlmostEqual(share, 100 * document["cpu"]["chartedMs"] / kernel_ms, delta=0.5)

    @unittest.skipUnless(os.path.exists("/usr/bin/time"), "/usr/bin/time is missing (tools/install-deps.sh)")
    def test_the_largest_peak_matches_usr_bin_time(self) -> None:
        touch = [sys.executable, "-c", "b = bytearray(100 << 20); b[::4096] = b'x' * len(b[::4096])"]
        for command in (["/bin/true"], touch):
            with self.subTest(command=command[0]):
                json_path = self.path("peak.json")
                completed = self.run_tool("--json", json_path, "--", *command)
                self.assertEqual(completed.returncode, 0, completed.stderr)
                with open(json_path) as json_file:
                    peak = json.load(json_file)["largestProcessPeakBytes"]
                timed = subprocess.run(["/usr/bin/time", "-f", "%M", *command], capture_output=True, text=True,
                                       timeout=120)
                expected = int(timed.stderr.strip().splitlines()[-1]) * 1024
                self.assertLess(abs(peak - expected), MIB, f"treemon-run {peak}, /usr/bin/time {expected}")

    def test_a_short_command_ends_without_waiting_for_treemons_next_pass(self) -> None:
        # Alone, the ended command is read by treemon-run itself; with a process of the tree still running, treemon
        # takes the last sample, which finds it.
        # The second names the sleep that outlived it; the first asked for a shorter interval than treemon's.
        cases = [(["/bin/true"], "treemon-run", [], ["--interval", "100"]),
                 (["/bin/sh", "-c", "exec 1>&- 2>&-; sleep 1 & sleep 0.4"], "treemon", ["sleep 1"], [])]
        for command, reader, outlivers, options in cases:
            with self.subTest(command=command):
                report = self.path("report")
                completed = self.run_tool("--report", report, *options, "--", *command)
                self.assertEqual(completed.returncode, 0, completed.stderr)
                self.assertEqual("--interval 100 is raised to 250 ms" in completed.stderr, bool(options))
                with open(os.path.join(report, "summary.json")) as json_file:
                    document = json.load(json_file)
                with open(os.path.join(report, "samples.csv"), newline="") as samples:
                    rows = list(csv.DictReader(samples))
                self.assertEqual(document["lastSampleBy"], reader)
                self.assertEqual([p["command"] for p in document["outlivedCommand"]], outlivers)
                if outlivers:
                    self.assertRegex(completed.stderr, r"\n  outlived the command    1: \d+ sleep 1\n")
                # The command's own row ends as a zombie either way, and no sample is missing before it.
                own = [row for row in rows if row["pid"] == rows[0]["pid"]]
                self.assertEqual(own[-1]["status"], "Zomb", own)  # as treemon-top's STATE column has it
                self.assertEqual([row["sequence"] for row in own], [str(n) for n in range(1, len(own) + 1)])
                if reader == "treemon-run":
                    self.assertEqual(len(rows), 1, rows)  # it ended before treemon's first pass

    def test_runs_give_each_run_and_their_statistics(self) -> None:
        count, json_path = self.path("prepared"), self.path("runs.json")
        completed = self.run_tool("--runs", "3", "--warmup", "1", "--prepare", f"echo x >> {shlex.quote(count)}",
                                  "--json", json_path, "--", "/bin/sh", "-c", "head -c 100000 /dev/zero > /dev/null")
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(self.read("prepared"), "x\n" * 4)  # before the warmup and each run
        with open(json_path) as json_file:
            document = json.load(json_file)
        self.assertEqual((len(document["runs"]), document["warmup"], document["runsRequested"]), (3, 1, 3))
        walls = [run["wallMs"] for run in document["runs"]]
        wall = document["statistics"]["wallMs"]
        self.assertAlmostEqual(wall["mean"], sum(walls) / 3)
        self.assertEqual((wall["min"], wall["max"]), (min(walls), max(walls)))
        self.assertIn("stddev", document["statistics"]["cpuMs"])
        self.assertRegex(completed.stderr, r"3 runs after 1 warmup; exited with status 0\n\s+mean\s+\u03c3\s+min\s+max\n"
                                           r"  wall time\s+([\d.]+) s")
        # A run that fails ends the series with its status; a prepare command that fails, before the run.
        for arguments, status, message in [
            (["--runs", "3", "--", "/bin/sh", "-c", "exit 3"], 3, "run 1 exited with status 3; no more runs"),
            (["--runs", "2", "--prepare", "exit 4", "--", "/bin/true"], 1, "failed (exited with status 4)"),
        ]:
            with self.subTest(arguments=arguments):
                failed = self.run_tool(*arguments)
                self.assertEqual(failed.returncode, status, failed.stderr)
                self.assertIn(message, failed.stderr)

    def test_a_command_that_cannot_start(self) -> None:
        completed = subprocess.run([sys.executable, RUN, "--", self.path("no-such-program")], capture_output=True,
                                   text=True, timeout=120)
        self.assertEqual(completed.returncode, 127)
        self.assertIn("cannot run", completed.stderr)


if __name__ == "__main__":
    unittest.main()
