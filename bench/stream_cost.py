#!/usr/bin/env python3
"""What streaming costs: treemon beside the least the kernel allows for the same pass, in one run.

For each case, treemon streams a snapshot at the interval while this script reads and discards its output, and two C
floors run at the same time on the same tree, their passes a third and two thirds of an interval after treemon's.
Neither parses, encodes or writes anything, and both keep every descriptor they read through open:
- the listing floor (floor_reader.c) lists /proc and reads every process's stat at every pass, then statm, io and
  cmdline of the watched tree: what a pass costs that keeps nothing of the machine between passes;
- the tree floor (tree_floor.c) keeps the machine's process table between passes: it lists /proc only from the pid
  cursor (from the cursor read two passes ago + 1 up to the cursor now), reads the stat of new pids only, learns
  exits from one epoll_wait on a pid descriptor per process and reads the children of ended processes again, and
  reads stat, statm, io and cmdline of the watched tree: the least a pass needs that is exact at every pass.
All three are bound to one and the same CPU, so a shared machine's changing speed (another tenant, a slower core)
falls on all alike. All are measured the same way: CPU time as the kernel accounts it to every thread of the
process (/proc/PID/task/*/schedstat, in nanoseconds), peak memory from VmHWM, and the passes made in the measured
window (treemon's snapshot lines; the floors' sleeps, counted by their voluntary context switches), which give the
CPU time per pass. treemon's descriptors (/proc/PID/fd) are counted at the end of the window. Rounds interleave the
cases; the medians are printed with the ratios of treemon's CPU per pass to each floor's.

    bench/stream_cost.py --treemon build/static-x86_64/treemon [--seconds 20] [--rounds 3] [--large] [--only TEXT]
                         [--private-pids]

On a shared machine the other tenants' processes come and go, and their tasks move the pid cursor; --private-pids
runs everything in a pid namespace of its own, where the machine is exactly the cases' processes. The shipped binary
is static; the development build (build/release/treemon) maps the shared C library as well, which adds its file
pages to treemon's memory. A window lasts --seconds, or 45 intervals where that is longer.

Cases: a tree of 11 watched on a machine topped up to 1,000 processes, quiet; the same while the machine starts 100
threads a second (each ends at once: the pid cursor moves, /proc lists nothing new), and while it starts 20
processes a second that each live half a second (new pids to read, exits to take); 1,000 watched at 250 ms.
--large adds 11 watched on a machine of 10,000 starting 100 threads a second, and 10,000 watched at 1 s. The trees
are forked C programs that only sleep, so they cost the machine little memory. After each measured window, treemon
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
        reap_orphans()
        now = process_count()
        if now < count:
            steady_since = time.monotonic()
        elif time.monotonic() - steady_since > 3:
            return
        count = now


def reap_orphans() -> None:
    """As the first process of a private pid namespace, this script is the parent of every orphan in it: a killed
    tree's children are reaped here. Called only once every program this script waits for has been waited for."""
    if os.getpid() != 1:
        return
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def in_private_pid_namespace(argv: list[str]) -> int:
    """Runs this script again as the first process of a pid namespace of its own, with its own /proc: the machine
    then holds exactly the cases' processes, and the pid cursor moves only for them."""
    command = ["unshare", "--pid", "--fork", "--mount-proc", sys.executable, str(Path(__file__).resolve()), *argv]
    return subprocess.run(command, check=False).returncode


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
    """One of the C floors on the same tree; counts its passes by its sleeps."""

    def __init__(self, floor: Path, root: int, cpu: int, interval_ms: int) -> None:
        self.process = subprocess.Popen([str(floor), str(root), str(interval_ms)], preexec_fn=bind_to(cpu))

    def reading(self) -> tuple[int, int]:
        return cpu_ns(self.process.pid), status_kib(self.process.pid, "voluntary_ctxt_switches")

    def stop(self) -> None:
        self.process.kill()
        self.process.wait()


class Churn:
    """Starts threads (each ends at once) or processes (each lives half a second) at a rate per second, from a thread
    of this script, which is not bound to the measured CPU."""

    PROCESS_LIFE = "0.5"

    def __init__(self, kind: str, per_second: int) -> None:
        self.kind = kind
        self.period = 1.0 / per_second
        self.children: list[subprocess.Popen[bytes]] = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        due = time.monotonic()
        while True:
            due += self.period
            if self.stopped.wait(max(due - time.monotonic(), 0)):
                return
            if self.kind == "threads":
                threading.Thread(target=lambda: None).start()
            else:
                self.children.append(subprocess.Popen(["sleep", self.PROCESS_LIFE], close_fds=True))
                self.children = [child for child in self.children if child.poll() is None]

    def close(self) -> None:
        self.stopped.set()
        self.thread.join()
        for child in self.children:
            child.wait()


@dataclass
class Case:
    name: str
    tree_size: int
    machine_size: int  # 0: the machine as it is, with the tree
    churn: str  # "", "threads" or "processes"
    churn_per_second: int
    interval_ms: int


@dataclass
class Window:
    treemon: Figures
    listing_floor: Figures
    tree_floor: Figures
    treemon_descriptors: int
    idle_kib: int
    latencies_ms: list[float]


def descriptor_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def measure_side_by_side(
    treemon: Path, listing_floor: Path, tree_floor: Path, root: int, seconds: float, interval_ms: int
) -> Window:
    """The three programs at once for the measured time; treemon's sampleNow latencies are taken after the window."""
    cpu = shared_cpu()
    mine = Streaming(treemon, root, cpu, interval_ms)
    time.sleep(interval_ms / 3000)  # the floors' passes fall between treemon's
    listing = FloorReader(listing_floor, root, cpu, interval_ms)
    time.sleep(interval_ms / 3000)
    least = FloorReader(tree_floor, root, cpu, interval_ms)
    try:
        time.sleep(1.0)
        programs: tuple[Streaming | FloorReader, ...] = (mine, listing, least)
        before = [program.reading() for program in programs]
        started = time.monotonic()
        time.sleep(seconds)
        after = [program.reading() for program in programs]
        elapsed = time.monotonic() - started
        peaks = [status_kib(program.process.pid, "VmHWM") for program in programs]
        descriptors = descriptor_count(mine.process.pid)
        listing.stop()
        least.stop()
        latencies = mine.sample_now_latencies_ms()
    finally:
        mine.stop()
        listing.stop()
        least.stop()
    figures = [
        Figures((end[0] - start[0]) / 1e9 / elapsed * 100.0, peak, end[1] - start[1], elapsed)
        for start, end, peak in zip(before, after, peaks)
    ]
    return Window(figures[0], figures[1], figures[2], descriptors, mine.idle_kib, latencies)


def cases(machine: int, large: bool) -> list[Case]:
    small = f"{machine:,}"
    chosen = [
        Case(f"11 of {small}, quiet", 11, machine, "", 0, INTERVAL_MS),
        Case(f"11 of {small}, 100 thread starts/s", 11, machine, "threads", 100, INTERVAL_MS),
        Case(f"11 of {small}, 20 process starts/s", 11, machine, "processes", 20, INTERVAL_MS),
        Case("1,000 watched at 250 ms", 1000, 0, "", 0, INTERVAL_MS),
    ]
    if large:
        chosen += [
            Case("11 of 10,000, 100 thread starts/s", 11, 10000, "threads", 100, INTERVAL_MS),
            Case("10,000 watched at 1 s", 10000, 0, "", 0, 1000),
        ]
    return chosen


def report(label: str, figures: dict[str, float]) -> str:
    return (
        f"{label} | treemon {figures['per_pass']:.3f} ms/pass ({figures['cpu']:.2f}% CPU), "
        f"peak {figures['rss']:.1f} MiB, {figures['descriptors']:.0f} descriptors | "
        f"listing floor {figures['listing_per_pass']:.3f} ms/pass | tree floor {figures['tree_per_pass']:.3f} ms/pass | "
        f"treemon / listing floor {figures['listing_ratio']:.3f} | treemon / tree floor {figures['tree_ratio']:.3f} | "
        f"sampleNow {figures['latency']:.1f} ms median, {figures['latency_max']:.1f} ms max"
    )


def run_case(
    case: Case, args: argparse.Namespace, programs: tuple[Path, Path, Path, Path], others: int
) -> tuple[Window, int]:
    """The case's window, and the processes on the machine during it."""
    listing_floor, tree_floor, tree_program, treemon = programs
    # The top-up is counted now: the other tenants of a shared machine come and go between cases.
    top_up = case.machine_size - process_count() - case.tree_size
    tree = Tree(tree_program, case.tree_size)
    filler: Tree | None = None
    if case.machine_size and top_up > 1:
        filler = Tree(tree_program, top_up)
    time.sleep(0.5)
    machine = process_count()
    churn = Churn(case.churn, case.churn_per_second) if case.churn else None
    # CPU per pass divides by the whole passes counted in the window, so a window of few passes (the 10,000 tree
    # makes one a second) is stretched to MIN_PASSES intervals: one pass more or less then moves the figure by a few
    # percent, not by ten.
    seconds = max(args.seconds, MIN_PASSES * case.interval_ms / 1000)
    try:
        return measure_side_by_side(treemon, listing_floor, tree_floor, tree.root, seconds, case.interval_ms), machine
    finally:
        if churn is not None:
            churn.close()
        tree.close()
        if filler is not None:
            filler.close()
        settle(others)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--treemon", type=Path, default=BENCH_DIR.parent / "build/release/treemon")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--machine", type=int, default=1000, help="processes on the machine for the small trees")
    parser.add_argument("--large", action="store_true", help="add the cases of 10,000 processes")
    parser.add_argument("--only", default="", help="run only the cases whose name contains this text")
    parser.add_argument(
        "--private-pids",
        action="store_true",
        help="run in a pid namespace of exactly the cases' processes (needs root or user namespaces)",
    )
    args = parser.parse_args()
    if args.private_pids and os.getpid() != 1:
        return in_private_pid_namespace(sys.argv[1:])

    with tempfile.TemporaryDirectory(prefix="stream-cost-") as scratch:
        programs = (
            compile_c("floor_reader.c", Path(scratch)),
            compile_c("tree_floor.c", Path(scratch)),
            compile_c("sleeping_tree.c", Path(scratch)),
            args.treemon,
        )
        print(f"load before: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
        print(f"open-file limit: {raise_open_file_limit()}")
        # Counted once, before any tree: counting between rounds would catch the last tree still being reaped. Counted
        # once the machine holds still, as processes killed just before the run may not be reaped yet: counted among
        # the others, they would leave the next tree unsettled and the machine short of its top-up.
        others = steady_process_count()
        chosen = [case for case in cases(args.machine, args.large) if args.only in case.name]
        results: dict[str, dict[str, list[float]]] = {}
        idle_kib: list[int] = []
        for round_number in range(1, args.rounds + 1):
            for case in chosen:
                window, machine = run_case(case, args, programs, others)
                mine, listing, least = window.treemon, window.listing_floor, window.tree_floor
                idle_kib.append(window.idle_kib)
                figures = {
                    "cpu": mine.cpu_percent,
                    "per_pass": mine.cpu_ms_per_pass(),
                    "rss": mine.peak_rss_kib / 1024,
                    "descriptors": float(window.treemon_descriptors),
                    "listing_per_pass": listing.cpu_ms_per_pass(),
                    "tree_per_pass": least.cpu_ms_per_pass(),
                    "listing_ratio": mine.cpu_ms_per_pass() / max(listing.cpu_ms_per_pass(), 1e-9),
                    "tree_ratio": mine.cpu_ms_per_pass() / max(least.cpu_ms_per_pass(), 1e-9),
                    "latency": statistics.median(window.latencies_ms) if window.latencies_ms else float("nan"),
                    "latency_max": max(window.latencies_ms) if window.latencies_ms else float("nan"),
                }
                row = results.setdefault(case.name, {})
                for key, value in figures.items():
                    row.setdefault(key, []).append(value)
                print(
                    report(
                        f"round {round_number} | {case.name} ({machine:,} processes on the machine) | passes "
                        f"{mine.passes} / {listing.passes} / {least.passes}",
                        figures,
                    ),
                    flush=True,
                )

        print(f"load after: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
        print(f"idle treemon peak RSS (median): {statistics.median(idle_kib) / 1024:.1f} MiB")
        for name, row in results.items():
            print(report(f"median | {name}", {key: statistics.median(values) for key, values in row.items()}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
