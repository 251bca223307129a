#!/usr/bin/env python3
"""What streaming costs: treemon beside the least the kernel allows for the same reads, in one run.

For each population, treemon streams a snapshot every 250 ms while this script reads and discards its output, and
floor_reader (the reads a pass needs with every descriptor kept open, nothing parsed, encoded or written) runs at
the same time on the same tree, its passes half an interval after treemon's. The floor lists /proc at every pass. A
second floor_reader skips listing it as treemon does (when the machine's fork count has stood still across the two
latest listings and the latest real one is under two seconds old): it makes the same reads as treemon, so the ratio
to it is what treemon's own work costs. All three are bound to one and
the same CPU, so a shared machine's changing speed (another tenant, a slower core) falls on all alike. All are
measured the same way:
CPU time as the kernel accounts it to every thread of the process (/proc/PID/task/*/schedstat, in nanoseconds),
peak memory from VmHWM, and the passes made in the measured window (treemon's snapshot lines; the floor's sleeps,
counted by its voluntary context switches), which give the CPU time per pass. Rounds interleave the populations;
the medians are printed with the ratios treemon / floor.

    bench/stream_cost.py --treemon build/static-x86_64/treemon [--seconds 20] [--rounds 3] [--large]

The shipped binary is static; the development build (build/release/treemon) maps the shared C library as well,
which adds its file pages to treemon's memory. A window lasts --seconds, or 45 intervals where that is longer.

Populations: a watched tree of 1,000 processes, once with short command lines and once with command lines of 150
bytes that differ from process to process (the history's memory depends on them); a watched tree of 11 on a machine
topped up to 1,000 processes; and the same again while the machine starts a thread every 100 ms, as a desktop's
programs do, so that every pass lists /proc. --large adds a watched tree of 10,000 at a 1 s interval. The trees are
forked C programs that only sleep, so they cost the machine little memory. After each measured window, treemon
answers a few sampleNow commands, and the time from writing one to reading its snapshot is reported.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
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
INTERVAL_MS = 250
MIN_PASSES = 45
LATENCY_REQUESTS = 5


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


def cpu_ns(pid: int) -> int:
    """CPU time of every thread of the process so far, in nanoseconds (exact, where utime and stime are sampled)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(Path(f"/proc/{pid}/task/{task}/schedstat").read_text().split()[0])
        except (OSError, ValueError):
            pass  # a thread that ended between the listing and the read
    return total


def status_kib(pid: int, key: str) -> int:
    """The number after the key in /proc/PID/status: KiB for sizes, a plain count for the others."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def process_count() -> int:
    return sum(1 for name in os.listdir("/proc") if name.isdigit())


def steady_process_count() -> int:
    """The machine's process count once it has not changed for 3 s (at most 60 s of waiting)."""
    deadline = time.monotonic() + 60
    count = process_count()
    steady_since = time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - steady_since < 3:
        time.sleep(0.2)
        now = process_count()
        if now != count:
            count = now
            steady_since = time.monotonic()
    return count


def settle(others: int) -> None:
    """Waits until a killed tree is gone, zombies reaped, before the next one is built: until the machine is back
    to the processes it had before any tree (give or take a few of its own), or has stopped shrinking for 3 s."""
    deadline = time.monotonic() + 60
    count = process_count()
    steady_since = time.monotonic()
    while time.monotonic() < deadline and count > others + 10:
        time.sleep(0.2)
        now = process_count()
        if now < count:
            steady_since = time.monotonic()
        elif time.monotonic() - steady_since > 3:
            return
        count = now


def raise_open_file_limit() -> int:
    """As high as this process may set it: the floor holds four descriptors per watched process and skips the reads
    it cannot open, so a limit below that would let it make fewer reads than treemon. Inherited by every program."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for limit in (max(hard, 1 << 20), hard):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            return limit
        except (ValueError, OSError):
            continue
    return soft


def shared_cpu() -> int:
    """The CPU both programs are bound to: the last one this script may use."""
    return max(os.sched_getaffinity(0))


def bind_to(cpu: int) -> Callable[[], None]:
    return lambda: os.sched_setaffinity(0, {cpu})


class Tree:
    """A sleeping process tree of the given size; killed as a process group when closed."""

    def __init__(self, program: Path, count: int, command_bytes: int = 0) -> None:
        arguments = [str(program), str(count)] + ([str(command_bytes)] if command_bytes else [])
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        self.root = int(self.process.stdout.readline())

    def close(self) -> None:
        os.killpg(self.root, 9)
        self.process.wait()


def command(**fields: object) -> bytes:
    return (json.dumps({"version": 3, **fields}, separators=(",", ":")) + "\n").encode()


class Streaming:
    """treemon streaming at the interval; counts the snapshot lines it writes and notes when each sampleNow's answer
    arrives."""

    def __init__(self, treemon: Path, root: int, cpu: int, interval_ms: int) -> None:
        self.process = subprocess.Popen(
            [str(treemon)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, preexec_fn=bind_to(cpu)
        )
        assert self.process.stdin is not None and self.process.stdout is not None
        stdout = self.process.stdout
        stdout.readline()  # hello
        time.sleep(0.5)
        self.idle_kib = status_kib(self.process.pid, "VmHWM")
        self.first_snapshot = threading.Event()
        self.lines = 0  # snapshot lines so far; only the reader thread writes it
        self.answered_at: dict[str, float] = {}  # request id to arrival; only the reader thread writes it

        def drain() -> None:
            while line := stdout.readline():
                self.lines += 1
                self.first_snapshot.set()
                marker = line.find(b'"requestId":"lat-')
                if marker >= 0:
                    end = line.index(b'"', marker + 13)
                    self.answered_at[line[marker + 13 : end].decode()] = time.monotonic()

        self.reader = threading.Thread(target=drain, daemon=True)
        self.reader.start()
        self.process.stdin.write(command(type="setStreaming", enabled=True))
        self.process.stdin.write(command(type="configure", rootPid=root, sampleIntervalMs=interval_ms))
        self.process.stdin.flush()
        self.first_snapshot.wait(10)

    def reading(self) -> tuple[int, int]:
        return cpu_ns(self.process.pid), self.lines

    def sample_now_latencies_ms(self) -> list[float]:
        """Each sampleNow's time from being written to its snapshot being read, one at a time."""
        assert self.process.stdin is not None
        latencies: list[float] = []
        for number in range(LATENCY_REQUESTS):
            request_id = f"lat-{number}"
            sent = time.monotonic()
            self.process.stdin.write(command(type="sampleNow", requestId=request_id))
            self.process.stdin.flush()
            deadline = sent + 30
            while request_id not in self.answered_at and time.monotonic() < deadline:
                time.sleep(0.001)
            if request_id in self.answered_at:
                latencies.append((self.answered_at[request_id] - sent) * 1000)
            time.sleep(0.3)
        return latencies

    def stop(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.write(command(type="shutdown"))
        self.process.stdin.close()
        self.process.wait(10)
        self.reader.join(10)


class FloorReader:
    """floor_reader on the same tree; counts its passes by its sleeps."""

    def __init__(self, floor: Path, root: int, cpu: int, reuse: bool, interval_ms: int) -> None:
        arguments = [str(floor), str(root), str(interval_ms)] + (["reuse"] if reuse else [])
        self.process = subprocess.Popen(arguments, preexec_fn=bind_to(cpu))

    def reading(self) -> tuple[int, int]:
        return cpu_ns(self.process.pid), status_kib(self.process.pid, "voluntary_ctxt_switches")

    def stop(self) -> None:
        self.process.kill()
        self.process.wait()


class Churn:
    """Starts a thread that ends at once every 100 ms, so the machine's fork count moves between any two passes."""

    def __init__(self) -> None:
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        while not self.stopped.wait(0.1):
            threading.Thread(target=lambda: None).start()

    def close(self) -> None:
        self.stopped.set()
        self.thread.join()


def measure_side_by_side(
    treemon: Path, floor: Path, root: int, seconds: float, interval_ms: int
) -> tuple[Figures, Figures, Figures, int, list[float]]:
    """The three programs at once for the measured time: treemon's, the floor's and the same-reads floor's figures,
    treemon's idle peak in KiB and its sampleNow latencies in ms, taken after the window."""
    cpu = shared_cpu()
    mine = Streaming(treemon, root, cpu, interval_ms)
    time.sleep(interval_ms / 3000)  # the floors' passes fall between treemon's
    base = FloorReader(floor, root, cpu, reuse=False, interval_ms=interval_ms)
    time.sleep(interval_ms / 3000)
    same = FloorReader(floor, root, cpu, reuse=True, interval_ms=interval_ms)
    try:
        time.sleep(1.0)
        programs: tuple[Streaming | FloorReader, ...] = (mine, base, same)
        before = [program.reading() for program in programs]
        started = time.monotonic()
        time.sleep(seconds)
        after = [program.reading() for program in programs]
        elapsed = time.monotonic() - started
        peaks = [status_kib(program.process.pid, "VmHWM") for program in programs]
        base.stop()
        same.stop()
        latencies = mine.sample_now_latencies_ms()
    finally:
        mine.stop()
        base.stop()
        same.stop()
    figures = [
        Figures((end[0] - start[0]) / 1e9 / elapsed * 100.0, peak, end[1] - start[1], elapsed)
        for start, end, peak in zip(before, after, peaks)
    ]
    return figures[0], figures[1], figures[2], mine.idle_kib, latencies


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--treemon", type=Path, default=BENCH_DIR.parent / "build/release/treemon")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--machine", type=int, default=1000, help="processes on the machine for the small tree")
    parser.add_argument("--large", action="store_true", help="add a watched tree of 10,000 at a 1 s interval")
    parser.add_argument("--only", default="", help="run only the populations whose name contains this text")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="stream-cost-") as scratch:
        floor = compile_c("floor_reader.c", Path(scratch))
        tree_program = compile_c("sleeping_tree.c", Path(scratch))
        print(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
        print(f"open-file limit: {raise_open_file_limit()}")
        # Counted once, before any tree: counting between rounds would catch the last tree still being reaped. Counted
        # once the machine holds still, as processes killed just before the run may not be reaped yet: counted among
        # the others, they would leave the next tree unsettled and the machine short of its top-up.
        others = steady_process_count()

        # name, watched tree, processes on the machine, churn, command line bytes, interval
        populations: list[tuple[str, int, int, bool, int, int]] = [
            ("1,000-process watched tree", 1000, 0, False, 0, INTERVAL_MS),
            ("1,000-process watched tree, 150-byte command lines", 1000, 0, False, 150, INTERVAL_MS),
            ("11 watched, machine of {}".format(args.machine), 11, args.machine, False, 0, INTERVAL_MS),
            (
                "11 watched, machine of {}, a thread started every 100 ms".format(args.machine),
                11,
                args.machine,
                True,
                0,
                INTERVAL_MS,
            ),
        ]
        if args.large:
            populations.append(("10,000-process watched tree at 1 s", 10000, 0, False, 0, 1000))
        populations = [population for population in populations if args.only in population[0]]
        results: dict[str, dict[str, list[float]]] = {}
        idle_kib: list[int] = []
        for round_number in range(1, args.rounds + 1):
            for name, tree_size, machine_size, churns, command_bytes, interval_ms in populations:
                tree = Tree(tree_program, tree_size, command_bytes)
                filler: Tree | None = None
                top_up = machine_size - others - tree_size
                if top_up > 1:
                    filler = Tree(tree_program, top_up)
                time.sleep(0.5)
                machine = process_count()
                churn = Churn() if churns else None
                # CPU per pass divides by the whole passes counted in the window, so a window of few passes (the
                # 10,000 tree makes one a second) is stretched to MIN_PASSES intervals: one pass more or less then
                # moves the figure by a few percent, not by ten.
                seconds = max(args.seconds, MIN_PASSES * interval_ms / 1000)
                try:
                    mine, base, same, idle, latencies = measure_side_by_side(
                        args.treemon, floor, tree.root, seconds, interval_ms
                    )
                finally:
                    if churn is not None:
                        churn.close()
                    tree.close()
                    if filler is not None:
                        filler.close()
                    settle(others)
                idle_kib.append(idle)
                row = results.setdefault(name, {})
                figures = {
                    "cpu": mine.cpu_percent,
                    "per_pass": mine.cpu_ms_per_pass(),
                    "rss": mine.peak_rss_kib / 1024,
                    "floor_cpu": base.cpu_percent,
                    "floor_per_pass": base.cpu_ms_per_pass(),
                    "floor_rss": base.peak_rss_kib / 1024,
                    "same_per_pass": same.cpu_ms_per_pass(),
                    "ratio": mine.cpu_percent / max(base.cpu_percent, 1e-9),
                    "pass_ratio": mine.cpu_ms_per_pass() / max(base.cpu_ms_per_pass(), 1e-9),
                    "same_ratio": mine.cpu_percent / max(same.cpu_percent, 1e-9),
                    "same_pass_ratio": mine.cpu_ms_per_pass() / max(same.cpu_ms_per_pass(), 1e-9),
                    "latency": statistics.median(latencies) if latencies else float("nan"),
                    "latency_max": max(latencies) if latencies else float("nan"),
                }
                for key, value in figures.items():
                    row.setdefault(key, []).append(value)
                print(
                    f"round {round_number} | {name} ({machine} processes on the machine) | "
                    f"treemon {mine.cpu_percent:.2f}% CPU, {mine.passes} passes, {mine.cpu_ms_per_pass():.2f} ms/pass, "
                    f"peak {mine.peak_rss_kib / 1024:.1f} MiB | "
                    f"floor {base.cpu_percent:.2f}% CPU, {base.passes} passes, {base.cpu_ms_per_pass():.2f} ms/pass, "
                    f"peak {base.peak_rss_kib / 1024:.1f} MiB | "
                    f"same-reads floor {same.cpu_percent:.2f}% CPU, {same.cpu_ms_per_pass():.2f} ms/pass | "
                    f"treemon / floor: CPU {figures['ratio']:.3f}, per pass {figures['pass_ratio']:.3f} | "
                    f"treemon / same-reads floor: CPU {figures['same_ratio']:.3f}, "
                    f"per pass {figures['same_pass_ratio']:.3f} | "
                    f"sampleNow {figures['latency']:.1f} ms median, {figures['latency_max']:.1f} ms max",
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
                f"same-reads floor {median['same_per_pass']:.2f} ms/pass | "
                f"treemon / floor: CPU {median['ratio']:.3f}, per pass {median['pass_ratio']:.3f} | "
                f"treemon / same-reads floor: CPU {median['same_ratio']:.3f}, per pass {median['same_pass_ratio']:.3f} | "
                f"sampleNow {median['latency']:.1f} ms median, {median['latency_max']:.1f} ms max"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
