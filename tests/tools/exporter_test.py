#!/usr/bin/env python3
"""treemon-exporter against the real thing: Debian's Prometheus scrapes it every second while it watches a tree of
the test's own (a busy loop, five sleepers, a writer whose writing children come and go), treemon is killed with
SIGKILL half-way, and PromQL through Prometheus's HTTP API must find the figures the tree really made, measured
by the test from /proc. Also: the exposition passes promtool's linter, OpenMetrics is served when asked for, and
the command line refuses what it cannot do. Runs the tool on the interpreter of this test (/usr/bin/python3 under
ctest) with the treemon named by $TREEMON_BINARY."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
EXPORTER = os.path.normpath(os.path.join(HERE, "..", "..", "tools", "treemon-exporter"))

# The tree: its root shell starts the busy loop, five sleepers and the writer. The writer waits for the test's
# go-ahead, so that Prometheus has scraped the counters at 0 before any byte is written, then starts a child every
# 0.6 s that writes 1 MiB to storage and lingers a little over a pass before it ends, so that a pass reads its bytes
# before the writer, which waits for it, gets them added to its own; the writer then stays.
TREE_SCRIPT = r'''
dir=$1
yes > /dev/null & echo $! > "$dir/busy"
for i in 1 2 3 4 5; do sleep 600 & done
/usr/bin/python3 -c "$2" "$dir" & echo $! > "$dir/writer"
wait
'''
WRITER = r'''
import os, subprocess, sys, time
folder = sys.argv[1]
child = ("import os, sys, time; f = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o600); "
         "os.write(f, bytes(1 << 20)); os.fsync(f); time.sleep(1.1)")
while not os.path.exists(os.path.join(folder, "go")):
    time.sleep(0.05)
children = []
for round in range(8):
    children.append(subprocess.Popen([sys.executable, "-c", child, os.path.join(folder, "out%d" % round)]))
    time.sleep(0.6)
    for started in children:
        started.poll()
for started in children:
    started.wait()
open(os.path.join(folder, "written"), "w").close()
time.sleep(600)
'''


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def wait_for(what: str, check: Any, seconds: float = 20.0) -> Any:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def read_file(path: str) -> str | None:
    try:
        with open(path, encoding="ascii") as file:
            return file.read().strip() or None
    except OSError:
        return None


def cpu_ticks(pid: int) -> int:
    with open(f"/proc/{pid}/stat", "rb") as stat:
        fields = stat.read().rsplit(b")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def write_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/io", encoding="ascii") as io:
        return int(dict(line.split(": ") for line in io.read().splitlines())["write_bytes"])


class ExporterProcess:
    """treemon-exporter in a session of its own, so that the tree it starts ends with it; its port is read back
    from what it says on standard error."""

    def __init__(self, arguments: list[str]) -> None:
        self.process = subprocess.Popen([sys.executable, EXPORTER, "--listen", "127.0.0.1:0", *arguments],
                                        stderr=subprocess.PIPE, text=True, start_new_session=True)
        assert self.process.stderr is not None
        line = self.process.stderr.readline()
        if "serving http://" not in line:
            self.close()
            raise AssertionError(f"treemon-exporter did not start: {line}")
        self.url = line.split("serving ", 1)[1].strip()
        self.port = int(self.url.rsplit(":", 1)[1].split("/")[0])

    def scrape(self, accept: str | None = None) -> tuple[str, str]:
        request = urllib.request.Request(self.url, headers={"Accept": accept} if accept else {})
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.headers["Content-Type"], response.read().decode("utf-8")

    def treemon_pid(self) -> int | None:
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat", "rb") as stat:
                        text = stat.read()
                except OSError:
                    continue
                if b"(treemon)" in text and int(text.rsplit(b")", 1)[1].split()[1]) == self.process.pid:
                    return int(entry)
        return None

    def close(self) -> None:
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        if self.process.stderr is not None:
            self.process.stderr.close()


def samples(exposition: str) -> dict[str, float]:
    values = {}
    for line in exposition.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)
    return values


class Prometheus:
    """Debian's prometheus on a free loopback port, scraping one target every second into a temporary folder."""

    def __init__(self, folder: str, target: str) -> None:
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as file:
            file.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
                       f"  - job_name: treemon\n    static_configs:\n      - targets: ['{target}']\n")
        self.port = free_port()
        self.log = open(os.path.join(folder, "prometheus.log"), "w", encoding="utf-8")
        self.process = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={os.path.join(folder, 'data')}",
             f"--web.listen-address=127.0.0.1:{self.port}", "--log.level=warn"],
            stdout=self.log, stderr=subprocess.STDOUT)
        wait_for("Prometheus to be ready", self._ready)

    def _ready(self) -> bool:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=2) as response:
                return bool(response.status == 200)
        except OSError:
            if self.process.poll() is not None:
                raise AssertionError("prometheus ended at start") from None
            return False

    def query(self, promql: str, at: float | None = None) -> list[Any]:
        parameters = {"query": promql} | ({"time": f"{at:.3f}"} if at is not None else {})
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode(parameters)
        with urllib.request.urlopen(url, timeout=10) as response:
            answer = json.load(response)
        assert answer["status"] == "success", answer
        return list(answer["data"]["result"])

    def value(self, promql: str, at: float | None = None) -> float:
        result = self.query(promql, at)
        assert len(result) == 1, (promql, result)
        return float(result[0]["value"][1])

    def close(self) -> None:
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


def readme_queries() -> list[str]:
    """The PromQL lines the README's section on Prometheus shows, for a tree named build."""
    with open(os.path.join(HERE, "..", "..", "README.md"), encoding="utf-8") as file:
        section = file.read().split("## Watched trees in Prometheus", 1)[1].split("\n## ", 1)[0]
    block = section.split("```promql\n", 1)[1].split("```", 1)[0]
    return [line for line in block.splitlines() if line and not line.startswith("#")]


def prometheus_client_missing() -> bool:
    return subprocess.run([sys.executable, "-c", "import prometheus_client"], capture_output=True).returncode != 0


class AgainstPrometheusTest(unittest.TestCase):
    def setUp(self) -> None:
        if prometheus_client_missing():
            self.skipTest(f"{sys.executable} has no prometheus_client (tools/install-deps.sh installs "
                          "python3-prometheus-client)")
        if shutil.which("prometheus") is None or shutil.which("promtool") is None:
            self.skipTest("prometheus is not installed (tools/install-deps.sh installs it)")
        # On the build's own disk: a tmpfs would count no storage bytes.
        self.folder = tempfile.mkdtemp(prefix="exporter-test-", dir=os.getcwd())
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_prometheus_sees_the_trees_figures_through_an_exit_and_a_treemon_kill(self) -> None:
        exporter = ExporterProcess(["--interval", "1000", "--per-process", "50", "--linger", "0", "--name", "build",
                                    "--", "/bin/sh", "-c", TREE_SCRIPT, "tree", self.folder, WRITER])
        self.addCleanup(exporter.close)
        prometheus = Prometheus(self.folder, f"127.0.0.1:{exporter.port}")
        self.addCleanup(prometheus.close)
        wait_for("a first scrape", lambda: prometheus.query('treemon_tree_storage_written_bytes_total'))
        busy = int(wait_for("the busy loop", lambda: read_file(os.path.join(self.folder, "busy"))))
        writer = int(wait_for("the writer", lambda: read_file(os.path.join(self.folder, "writer"))))
        open(os.path.join(self.folder, "go"), "w").close()

        time.sleep(2)
        window_start, busy_start = time.time(), cpu_ticks(busy)
        time.sleep(2)
        treemon = wait_for("treemon", exporter.treemon_pid)
        os.kill(treemon, signal.SIGKILL)
        # Scrapes go on while treemon is down, and say so; the restart waits a second, the scrapes 0.1 s.
        wait_for("a scrape saying treemon is down", lambda: samples(exporter.scrape()[1])["treemon_up"] == 0)
        wait_for("treemon to come back", lambda: exporter.treemon_pid() not in (None, treemon))
        wait_for("the writer to finish", lambda: os.path.exists(os.path.join(self.folder, "written")))
        time.sleep(max(0.0, window_start + 10 - time.time()))
        window_end, busy_end = time.time(), cpu_ticks(busy)
        written = write_bytes(writer)
        time.sleep(2.5)  # the window's last passes, scraped

        busy_share = (busy_end - busy_start) / os.sysconf("SC_CLK_TCK") / (window_end - window_start)
        tree_share = prometheus.value("rate(treemon_tree_cpu_seconds_total[10s])", at=window_end + 1)
        self.assertAlmostEqual(tree_share, busy_share, delta=0.15 * busy_share)
        self.assertEqual(prometheus.value('treemon_command_processes{command="sleep"}'), 5)
        self.assertGreater(written, 7 * 2**20)
        growth = prometheus.value("max_over_time(treemon_tree_storage_written_bytes_total[5m]) - "
                                  "min_over_time(treemon_tree_storage_written_bytes_total[5m])")
        self.assertAlmostEqual(growth, written, delta=0.10 * written)
        self.assertEqual(prometheus.value("treemon_exporter_treemon_restarts_total"), 1)
        self.assertEqual(prometheus.value("treemon_up"), 1)
        # Every counter series, sample by sample as Prometheus stored them, and PromQL's own count of decreases.
        series = prometheus.query('{__name__=~"treemon_.+_total"}[5m]')
        names = {one["metric"]["__name__"] for one in series}
        self.assertGreaterEqual(len(names), 10)
        for one in series:
            values = [float(value) for _, value in one["values"]]
            self.assertEqual(values, sorted(values), one["metric"])
        for name in sorted(names):
            self.assertEqual(prometheus.value(f"sum(resets({name}[5m]))"), 0, name)

        for query in readme_queries():
            with self.subTest(query=query):
                self.assertTrue(prometheus.query(query), "no result")

        _, text = exporter.scrape()
        lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))
        self.assertIn("treemon_process_cpu_seconds_total{", text)
        content_type, openmetrics = exporter.scrape("application/openmetrics-text; version=0.0.1")
        self.assertTrue(content_type.startswith("application/openmetrics-text"), content_type)
        self.assertTrue(openmetrics.endswith("# EOF\n"))


class RunningTreesTest(unittest.TestCase):
    def test_trees_named_by_pid_are_counted_apart_and_keep_their_series_after_they_end(self) -> None:
        if prometheus_client_missing():
            self.skipTest(f"{sys.executable} has no prometheus_client")
        shells = subprocess.Popen(["/bin/sh", "-c", "sleep 600 & sleep 600 & wait"], start_new_session=True)
        alone = subprocess.Popen(["sleep", "600"])
        self.addCleanup(shells.wait)
        self.addCleanup(os.killpg, shells.pid, signal.SIGKILL)
        self.addCleanup(alone.wait)
        self.addCleanup(alone.kill)
        exporter = ExporterProcess(["--interval", "250", "--pid", str(shells.pid), "--pid", str(alone.pid),
                                    "--name", "shells"])
        self.addCleanup(exporter.close)

        def processes_by_root() -> dict[str, float]:
            found = {}
            for name, value in samples(exporter.scrape()[1]).items():
                if name.startswith("treemon_tree_processes{"):
                    root = name.split('root="', 1)[1].split('"', 1)[0]
                    found["alone" if root.startswith(f"{alone.pid}@") else root] = value
            return found

        wait_for("both trees", lambda: processes_by_root() == {"shells": 3, "alone": 1})
        alone.kill()
        alone.wait()
        wait_for("the ended tree at 0 processes", lambda: processes_by_root() == {"shells": 3, "alone": 0})
        exporter.process.terminate()
        self.assertEqual(exporter.process.wait(timeout=30), 0)


class InstalledTest(unittest.TestCase):
    def test_the_installed_exporter_finds_its_treemon_and_ends_with_its_command(self) -> None:
        build = os.environ.get("TREEMON_BUILD_DIR")
        if not build or prometheus_client_missing():
            self.skipTest("needs TREEMON_BUILD_DIR (set by ctest) and prometheus_client")
        prefix = tempfile.mkdtemp(prefix="exporter-install-")
        self.addCleanup(shutil.rmtree, prefix, True)
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, capture_output=True)
        environment = {"PATH": "/usr/bin:/bin"}  # no TREEMON_BINARY: the treemon installed beside it
        result = subprocess.run([sys.executable, os.path.join(prefix, "bin", "treemon-exporter"), "--listen",
                                 "127.0.0.1:0", "--interval", "250", "--linger", "0", "--", "/bin/sh", "-c",
                                 "sleep 0.5; exit 3"], capture_output=True, text=True, cwd="/", env=environment,
                                timeout=60)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertIn("'sleep 0.5; exit 3' exited with status 3", result.stderr)
        self.assertTrue(os.path.exists(os.path.join(prefix, "share", "man", "man1", "treemon-exporter.1.gz")))


class CommandLineTest(unittest.TestCase):
    def test_refusals_say_what_is_wrong_before_anything_runs(self) -> None:
        if prometheus_client_missing():
            self.skipTest(f"{sys.executable} has no prometheus_client")
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            ended = subprocess.Popen(["true"])
            ended.wait()
            cases: list[tuple[list[str], str]] = [
                ([], "give --pid PID or the command to run after --"),
                (["--pid", str(os.getpid()), "--listen", "localhost"], "give HOST:PORT"),
                (["--pid", str(os.getpid()), "--listen", "127.0.0.1:99999"], "from 0 to 65535"),
                (["--pid", str(os.getpid()), "--interval", "100"], "from 250 to 60000"),
                (["--pid", str(os.getpid()), "--name", "a", "--name", "b"], "2 names for 1 trees"),
                (["--pid", str(ended.pid)], f"no process with pid {ended.pid}"),
                (["--pid", str(os.getpid()), "--listen", f"127.0.0.1:{port}"], f"cannot listen on 127.0.0.1:{port}"),
            ]
            for arguments, message in cases:
                with self.subTest(arguments=arguments):
                    result = subprocess.run([sys.executable, EXPORTER, *arguments], capture_output=True, text=True,
                                            timeout=60)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(message, result.stderr)
        # A command that cannot be run gets the statuses a shell gives.
        with tempfile.NamedTemporaryFile() as not_executable:
            os.chmod(not_executable.name, 0o644)
            self.check_unrunnable([("no-such-program-here", 127, "not found"),
                                   (not_executable.name, 126, "not an executable file")])

    def check_unrunnable(self, cases: list[tuple[str, int, str]]) -> None:
        for program, status, message in cases:
            with self.subTest(program=program):
                result = subprocess.run([sys.executable, EXPORTER, "--listen", "127.0.0.1:0", "--", program],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(f"cannot run {program}: {message}", result.stderr)

    def test_a_treemon_that_never_comes_up_ends_the_exporter_before_its_command_runs(self) -> None:
        if prometheus_client_missing():
            self.skipTest(f"{sys.executable} has no prometheus_client")
        folder = tempfile.mkdtemp(prefix="exporter-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        marker = os.path.join(folder, "ran")
        result = subprocess.run([sys.executable, EXPORTER, "--listen", "127.0.0.1:0", "--", "touch", marker],
                                capture_output=True, text=True, timeout=60,
                                env=dict(os.environ, TREEMON_BINARY="/bin/false"))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("cannot start treemon /bin/false: treemon exited with status 1", result.stderr)
        self.assertFalse(os.path.exists(marker))

    def test_help_names_the_port_and_version_answers(self) -> None:
        if prometheus_client_missing():
            self.skipTest(f"{sys.executable} has no prometheus_client")
        help_text = subprocess.run([sys.executable, EXPORTER, "--help"], capture_output=True, text=True).stdout
        self.assertIn("127.0.0.1:9741", help_text)
        version = subprocess.run([sys.executable, EXPORTER, "--version"], capture_output=True, text=True).stdout
        self.assertEqual(version, "treemon-exporter 0.1.0 (treemon protocol 3)\n")


if __name__ == "__main__":
    unittest.main()
