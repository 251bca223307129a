#!/usr/bin/env python3
"""What streaming costs: treemon beside the least the kernel allows for the same reads, in one run.

For each population, treemon streams a snapshot every 250 ms for the measured time while this script reads and
discards its output; then floor_reader (the same reads with every descriptor kept open, nothing parsed, encoded or
written) runs for the same time. Both start each pass 250 ms after the end of the previous one. Both are measured
the same way: CPU as a share of one core from utime + stime in /proc/PID/stat over the measured window, peak memory
from VmHWM, and the passes made in the window (treemon's snapshot lines; the floor's sleeps, counted by its
voluntary context switches), which give the CPU time per pass. Rounds interleave the two programs and the
populations; the medians are printed with the ratios treemon / floor.

    bench/stream_cost.py --treemon build/release/treemon [--seconds 20] [--rounds 3]

Populations: a watched tree of 1,000 processes, and a watched tree of 11 on a machine topped up to 1,000
processes. The trees are forked C programs that only sleep, so they cost the machine little memory.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

BENCH_DIR = Path(__file__).resolve().parent
TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
INTERVAL_MS = 250


@dataclass
class Figures:
    cpu_percent: float
    peak_rss_kib: int
    passes: int
    seconds: float

    def cpu_ms_per_pass(self) -> float:
        return self.cpu_percent / 100 * self.seconds * 1000 / max(self.passes, 1)


def compile_c(source: str, out_dir: Path) -> Path:
    target = out_dir / Path(source).stem
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(target), str(BENCH_DIR / source)], check=True)
    return target


def cpu_ticks(pid: int) -> int:
    text = Path(f"/proc/{pid}/stat").read_text()
    fields = text[text.rindex(")") + 2 :].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


def status_kib(pid: int, key: str) -> int:
    """The number after the key in /proc/PID/status: KiB for sizes, a plain count for the others."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def process_count() -> int:
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def settle() -> None:
    """Waits until the count of processes stops falling, so a killed tree is gone before the next one is built."""
    deadline = time.monotonic() + 10
    count = process_count()
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = process_count()
        if now >= count:
            return
        count = now


def measure(pid: int, seconds: float, pass_count: Callable[[], int]) -> Figures:
    ticks_before = cpu_ticks(pid)
    passes_before = pass_count()
    started = time.monotonic()
    time.sleep(seconds)
    ticks_after = cpu_ticks(pid)
    passes_after = pass_count()
    elapsed = time.monotonic() - started
    cpu = (ticks_after - ticks_before) / TICKS_PER_SECOND / elapsed * 100.0
    return Figures(cpu, status_kib(pid, "VmHWM"), passes_after - passes_before, elapsed)


class Tree:
    """A sleeping process tree of the given size; killed as a process group when closed."""

    def __init__(self, program: Path, count: int) -> None:
        self.process = subprocess.Popen([str(program), str(count)], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        self.root = int(self.process.stdout.readline())

    def close(self) -> None:
        os.killpg(self.root, 9)
        self.process.wait()


def command(**fields: object) -> bytes:
    return (json.dumps({"version": 3, **fields}, separators=(",", ":")) + "\n").encode()


def run_treemon(treemon: Path, root: int, seconds: float) -> tuple[Figures, int]:
    """Streams for the measured time after the first snapshot; returns the figures and the idle peak in KiB."""
    process = subprocess.Popen([str(treemon)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert process.stdin is not None and process.stdout is not None
    stdout = process.stdout
    stdout.readline()  # hello
    time.sleep(0.5)
    idle_kib = status_kib(process.pid, "VmHWM")
    first_snapshot = threading.Event()
    lines = [0]  # snapshot lines so far; only this thread writes it

    def drain() -> None:
        while chunk := stdout.read1(1 << 20):
            lines[0] += chunk.count(b"\n")
            if lines[0] > 0:
                first_snapshot.set()

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    process.stdin.write(command(type="configure", rootPid=root, sampleIntervalMs=INTERVAL_MS))
    process.stdin.write(command(type="setStreaming", enabled=True))
    process.stdin.flush()
    first_snapshot.wait(10)
    figures = measure(process.pid, seconds, lambda: lines[0])
    process.stdin.write(command(type="shutdown"))
    process.stdin.close()
    process.wait(10)
    reader.join(10)
    return figures, idle_kib


def run_floor(floor: Path, root: int, seconds: float) -> Figures:
    process = subprocess.Popen([str(floor), str(root), str(INTERVAL_MS)])
    time.sleep(0.5)
    figures = measure(process.pid, seconds, lambda: status_kib(process.pid, "voluntary_ctxt_switches"))
    process.kill()
    process.wait()
    return figures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--treemon", type=Path, default=BENCH_DIR.parent / "build/release/treemon")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--machine", type=int, default=1000, help="processes on the machine for the small tree")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="stream-cost-") as scratch:
        floor = compile_c("floor_reader.c", Path(scratch))
        tree_program = compile_c("sleeping_tree.c", Path(scratch))
        print(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
        # Counted once, before any tree: counting between rounds would catch the last tree still being reaped.
        others = process_count()

        populations: list[tuple[str, int, int]] = [
            ("1,000-process watched tree", 1000, 0),
            ("11 watched, machine of {}".format(args.machine), 11, args.machine),
        ]
        results: dict[str, dict[str, list[float]]] = {}
        idle_kib: list[int] = []
        for round_number in range(1, args.rounds + 1):
            for name, tree_size, machine_size in populations:
                tree = Tree(tree_program, tree_size)
                filler: Tree | None = None
                top_up = machine_size - others - tree_size
                if top_up > 1:
                    filler = Tree(tree_program, top_up)
                time.sleep(0.5)
                machine = process_count()
                try:
                    # Alternate which program goes first, so a drift in the machine's load favours neither.
                    if round_number % 2 == 1:
                        mine, idle = run_treemon(args.treemon, tree.root, args.seconds)
                        base = run_floor(floor, tree.root, args.seconds)
                    else:
                        base = run_floor(floor, tree.root, args.seconds)
                        mine, idle = run_treemon(args.treemon, tree.root, args.seconds)
                finally:
                    tree.close()
                    if filler is not None:
                        filler.close()
                    settle()
                idle_kib.append(idle)
                keys = ("cpu", "floor_cpu", "rss", "floor_rss", "ratio", "per_pass", "floor_per_pass", "pass_ratio")
                row = results.setdefault(name, {key: [] for key in keys})
                row["cpu"].append(mine.cpu_percent)
                row["floor_cpu"].append(base.cpu_percent)
                row["rss"].append(mine.peak_rss_kib / 1024)
                row["floor_rss"].append(base.peak_rss_kib / 1024)
                ratio = mine.cpu_percent / base.cpu_percent if base.cpu_percent > 0 else float("inf")
                row["ratio"].append(ratio)
                row["per_pass"].append(mine.cpu_ms_per_pass())
                row["floor_per_pass"].append(base.cpu_ms_per_pass())
                pass_ratio = mine.cpu_ms_per_pass() / max(base.cpu_ms_per_pass(), 1e-9)
                row["pass_ratio"].append(pass_ratio)
                print(
                    f"round {round_number} | {name} ({machine} processes on the machine) | "
                    f"treemon {mine.cpu_percent:.2f}% CPU, {mine.passes} passes, {mine.cpu_ms_per_pass():.2f} ms/pass, "
                    f"peak {mine.peak_rss_kib / 1024:.1f} MiB | "
                    f"floor {base.cpu_percent:.2f}% CPU, {base.passes} passes, {base.cpu_ms_per_pass():.2f} ms/pass, "
                    f"peak {base.peak_rss_kib / 1024:.1f} MiB | "
                    f"treemon / floor: CPU {ratio:.3f}, per pass {pass_ratio:.3f}",
                    flush=True,
                )

        print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
        print(f"idle treemon peak RSS (median): {statistics.median(idle_kib) / 1024:.1f} MiB")
        for name, row in results.items():
            median = {key: statistics.median(values) for key, values in row.items()}
            print(
                f"median | {name} | treemon {median['cpu']:.2f}% CPU, {median['per_pass']:.2f} ms/pass, "
                f"peak {median['rss']:.1f} MiB | floor {median['floor_cpu']:.2f}% CPU, "
                f"{median['floor_per_pass']:.2f} ms/pass, peak {median['floor_rss']:.1f} MiB | "
                f"treemon / floor: CPU {median['ratio']:.3f}, per pass {median['pass_ratio']:.3f}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
