#!/usr/bin/env python3
"""A scripted host session: starts treemon as a desktop application would, drives it through the Python client and
prints what it answers. Usage: tools/demo_host.py [path/to/treemon] (default: build/release/treemon)"""

from __future__ import annotations

import os
import signal
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "clients", "python"))

from treemon_client import SampleNowSnapshot, SnapshotMessage, Treemon, TreemonError  # noqa: E402


def show_snapshot(message: SnapshotMessage | SampleNowSnapshot) -> None:
    print(f"treemon <- snapshot #{message['sequence']}"
          + (f" (requestId {message['requestId']})" if "requestId" in message else " (timed)")
          + f": {message['retainedProcessCount']} of {message['scannedProcessCount']} processes,"
          f" {message['inaccessibleProcessCount']} inaccessible, pass took {message['collectionDurationMicros']} us")
    print(f"  {'pid':>7} {'ppid':>7} {'status':<8} {'cpu%':>6} {'cpu ms':>7} {'rss KiB':>9}  command")
    for p in message["processes"]:
        cpu = "-" if p["cpuPercent"] is None else f"{p['cpuPercent']:.1f}"
        print(f"  {p['pid']:>7} {p['ppid']:>7} {p['status']:<8} {cpu:>6} {p['cpuTimeMs']:>7}"
              f" {p['residentBytes'] // 1024:>9}  {p['command'][:60]}")


def main() -> int:
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release", "treemon")
    # The watched tree: a shell with a sleeping child and a child that burns CPU until the session ends.
    tree = subprocess.Popen(["/bin/sh", "-c", "sleep 30 & (while :; do :; done) & wait"], start_new_session=True)
    try:
        with Treemon(binary) as treemon:
            hello = treemon.hello
            print(f"treemon <- hello: version {hello['sidecarVersion']}, pid {hello['sidecarPid']},"
                  f" {hello['platform']}/{hello['arch']}")

            print("host    -> processTable")
            table = treemon.process_table()
            print(f"treemon <- processTable: {len(table)} processes; the watched tree's root and treemon:")
            for entry in table:
                if entry["pid"] in (tree.pid, hello["sidecarPid"]):
                    print(f"  pid {entry['pid']:>7}  ppid {entry['ppid']:>7}  {entry['name']}")

            print("host    -> sampleNow, before configure")
            try:
                treemon.sample_now()
            except TreemonError as error:
                print(f"treemon <- error {error.code} (answering {error.command}): {error.message}")

            print(f"host    -> setStreaming on; configure rootPid {tree.pid}, every 500 ms")
            treemon.set_streaming(True)
            treemon.configure(tree.pid, 500)
            for _ in range(3):
                snapshot = treemon.next_snapshot()
                if snapshot is None:
                    print("treemon did not stream a snapshot in time")
                    return 1
                show_snapshot(snapshot)

            print("host    -> sampleNow")
            show_snapshot(treemon.sample_now())

            print("host    -> setStreaming off; readHistory of the last minute")
            treemon.set_streaming(False)
            history = treemon.read_history(60000)
            print(f"treemon <- historyChunk messages: {len(history)} snapshots {[s['sequence'] for s in history]}")

            print("host    -> shutdown")
            status = treemon.shutdown()
        print(f"treemon exited with status {status}")
        return 0 if status == 0 else 1
    finally:
        os.killpg(tree.pid, signal.SIGKILL)
        tree.wait()


if __name__ == "__main__":
    sys.exit(main())
