#!/usr/bin/env python3
"""What treemon-exporter costs the machine, beside the least that any exporter which groups processes by name must
spend, in one run.

treemon-exporter watches a tree of 11 processes on a machine topped up to 1,000, passes every 5 s (its default),
and this script scrapes it over HTTP every 5 s as Prometheus would. Beside it, for the same window, runs the floor:
bench/floor_reader.c started on pid 1, which at every 5 s lists /proc and reads stat, statm, io and cmdline of every
process of the machine, with each descriptor opened once and re-read with one pread, and parses, groups, encodes
and serves nothing. An exporter that groups processes by name cannot know which processes are of interest without
reading all of them at each scrape, so this is less than any such exporter can spend; it is not an exporter
itself. The exporter's cost is its own interpreter's (every thread) plus its treemon's.

Both are bound to one and the same CPU, so a shared machine's changing speed falls on both alike. CPU time is the
kernel's account of every thread (/proc/PID/task/*/schedstat, in nanoseconds), measured over the window after one
warm-up interval; peak memory is VmHWM.

    bench/exporter_cost.py [--treemon build/release/treemon] [--seconds 60] [--rounds 1]
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH_DIR))

from stream_cost import compile_c, cpu_ns, process_count, status_kib  # noqa: E402

ROOT_DIR = BENCH_DIR.parent
INTERVAL_S = 5.0
WATCHED = 11
MACHINE = 1000


def child_named(parent: int, name: str) -> int:
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                text = Path(f"/proc/{entry}/stat").read_bytes()
            except OSError:
                continue
            if text.startswith(f"{entry} ({name})".encode()) and int(text.rsplit(b")", 1)[1].split()[1]) == parent:
                return int(entry)
    raise RuntimeError(f"no {name} below {parent}")


class Tree:
    """A sleeping process tree of the given size (bench/sleeping_tree.c), killed as a process group when closed."""

    def __init__(self, program: Path, count: int) -> None:
        self.process = subprocess.Popen([str(program), str(count)], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        self.root = int(self.process.stdout.readline())

    def close(self) -> None:
        os.killpg(self.root, signal.SIGKILL)
        self.process.wait()


def measure(treemon: str, floor: Path, watched_root: int, cpu: int, seconds: float) -> dict[str, tuple[float, int]]:
    bind = lambda: os.sched_setaffinity(0, {cpu})  # noqa: E731 - a preexec function
    environment = dict(os.environ, TREEMON_BINARY=treemon)
    exporter = subprocess.Popen(
        ["/usr/bin/python3", str(ROOT_DIR / "tools" / "treemon-exporter"), "--listen", "127.0.0.1:0", "--pid",
         str(watched_root)], stderr=subprocess.PIPE, text=True, env=environment, preexec_fn=bind)
    assert exporter.stderr is not None
    url = exporter.stderr.readline().split("serving ", 1)[1].strip()
    # Half an interval apart, so that the two never read /proc at the same moment.
    time.sleep(INTERVAL_S / 2)
    reader = subprocess.Popen([str(floor), "1", str(int(INTERVAL_S * 1000))], preexec_fn=bind)
    try:
        time.sleep(INTERVAL_S)  # a warm-up interval: start-up is not what a long-running exporter costs
        sidecar = child_named(exporter.pid, "treemon")
        start = {"interpreter": cpu_ns(exporter.pid), "treemon": cpu_ns(sidecar), "floor": cpu_ns(reader.pid)}
        began = time.monotonic()
        scrapes = 0
        while time.monotonic() - began < seconds:
            with urllib.request.urlopen(url, timeout=10) as response:
                response.read()
            scrapes += 1
            time.sleep(max(0.0, began + scrapes * INTERVAL_S - time.monotonic()))
        elapsed = time.monotonic() - began
        used = {"interpreter": cpu_ns(exporter.pid) - start["interpreter"],
                "treemon": cpu_ns(sidecar) - start["treemon"], "floor": cpu_ns(reader.pid) - start["floor"]}
        used["exporter"] = used["interpreter"] + used["treemon"]
        peaks = {"interpreter": status_kib(exporter.pid, "VmHWM"), "treemon": status_kib(sidecar, "VmHWM"),
                 "floor": status_kib(reader.pid, "VmHWM")}
        peaks["exporter"] = peaks["interpreter"] + peaks["treemon"]
        return {name: (used[name] / 1e9 / elapsed * 100, peaks[name]) for name in used}
    finally:
        reader.kill()
        reader.wait()
        exporter.terminate()
        exporter.wait()
        exporter.stderr.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--treemon", default=str(ROOT_DIR / "build" / "release" / "treemon"))
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rounds", type=int, default=1)
    arguments = parser.parse_args()
    cpu = sorted(os.sched_getaffinity(0))[-1]
    with tempfile.TemporaryDirectory() as scratch:
        sleeping = compile_c("sleeping_tree.c", Path(scratch))
        floor = compile_c("floor_reader.c", Path(scratch))
        watched = Tree(sleeping, WATCHED)
        filler = Tree(sleeping, max(1, MACHINE - process_count()))
        try:
            print(f"machine: {process_count()} processes; watched: {WATCHED}; pass and scrape every "
                  f"{INTERVAL_S:g} s; {arguments.seconds:g} s per round; bound to CPU {cpu}", flush=True)
            rounds = []
            for number in range(arguments.rounds):
                rounds.append(measure(arguments.treemon, floor, watched.root, cpu, arguments.seconds))
                exporter_share, exporter_peak = rounds[-1]["exporter"]
                floor_share, floor_peak = rounds[-1]["floor"]
                parts = ", ".join(f"{name} {rounds[-1][name][0]:.3f} %" for name in ("interpreter", "treemon"))
                print(f"round {number + 1}: exporter with treemon {exporter_share:.3f} % of a CPU ({parts}), "
                      f"{exporter_peak / 1024:.1f} MiB peak; floor {floor_share:.3f} %, {floor_peak / 1024:.1f} MiB "
                      f"peak; exporter / floor {exporter_share / floor_share:.2f}", flush=True)
        finally:
            filler.close()
            watched.close()
    if len(rounds) > 1:
        ratio = statistics.median(r["exporter"][0] / r["floor"][0] for r in rounds)
        print(f"median exporter / floor over {len(rounds)} rounds: {ratio:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
