#!/usr/bin/env python3
"""A scripted host session: starts treemon as a desktop application would, drives it over its standard streams and
prints what it answers. Usage: tools/demo_host.py [path/to/treemon]"""

import json
import os
import select
import signal
import subprocess
import sys
import time

TREEMON = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "release",
                                                              "treemon")


class Sidecar:
    def __init__(self, path):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, bufsize=0)
        self.pending = b""

    def send(self, command):
        line = json.dumps(command, separators=(",", ":"))
        print(f"host    -> {line}")
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def receive(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise TimeoutError("treemon did not answer in time")
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise EOFError("treemon closed its standard output")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)


def show_snapshot(message, indent="  "):
    print(f"{indent}snapshot #{message['sequence']}"
          + (f" (requestId {message['requestId']})" if "requestId" in message else " (timed)")
          + f": {message['retainedProcessCount']} of {message['scannedProcessCount']} processes,"
          f" {message['inaccessibleProcessCount']} inaccessible, pass took {message['collectionDurationMicros']} us")
    print(f"{indent}  {'pid':>7} {'ppid':>7} {'status':<8} {'cpu%':>6} {'cpu ms':>7} {'rss KiB':>9}  command")
    for p in message["processes"]:
        cpu = "-" if p["cpuPercent"] is None else f"{p['cpuPercent']:.1f}"
        print(f"{indent}  {p['pid']:>7} {p['ppid']:>7} {p['status']:<8} {cpu:>6} {p['cpuTimeMs']:>7}"
              f" {p['residentBytes'] // 1024:>9}  {p['command'][:60]}")


def main():
    # The watched tree: a shell with a sleeping child and a child that burns CPU until the session ends.
    tree = subprocess.Popen(["/bin/sh", "-c", "sleep 30 & (while :; do :; done) & wait"], start_new_session=True)
    sidecar = Sidecar(TREEMON)
    try:
        hello = sidecar.receive()
        print(f"treemon <- hello: version {hello['sidecarVersion']}, pid {hello['sidecarPid']},"
              f" {hello['platform']}/{hello['arch']}")

        sidecar.send({"type": "processTable", "version": 3, "requestId": "table-1"})
        table = sidecar.receive()
        print(f"treemon <- processTable: {len(table['processes'])} processes; the watched tree's root and treemon:")
        for entry in table["processes"]:
            if entry["pid"] in (tree.pid, hello["sidecarPid"]):
                print(f"  pid {entry['pid']:>7}  ppid {entry['ppid']:>7}  {entry['name']}")

        sidecar.send({"type": "sampleNow", "version": 3, "requestId": "too-early"})
        error = sidecar.receive()
        print(f"treemon <- error {error['code']}: {error['message']}")

        sidecar.send({"type": "setStreaming", "version": 3, "enabled": True})
        sidecar.send({"type": "configure", "version": 3, "rootPid": tree.pid, "sampleIntervalMs": 500,
                      "externalProcesses": []})
        for _ in range(3):
            show_snapshot(sidecar.receive(), indent="treemon <- ")

        sidecar.send({"type": "sampleNow", "version": 3, "requestId": "now-1"})
        message = sidecar.receive()
        while message.get("requestId") != "now-1":
            message = sidecar.receive()
        show_snapshot(message, indent="treemon <- ")

        sidecar.send({"type": "setStreaming", "version": 3, "enabled": False})
        sidecar.send({"type": "readHistory", "version": 3, "requestId": "history-1", "windowMs": 60000})
        while True:
            chunk = sidecar.receive()
            if chunk["type"] != "historyChunk":
                continue
            sequences = [s["sequence"] for s in chunk["snapshots"]]
            print(f"treemon <- historyChunk: {len(sequences)} snapshots {sequences}, done={chunk['done']}")
            if chunk["done"]:
                break

        sidecar.send({"type": "shutdown", "version": 3})
        status = sidecar.process.wait(timeout=10)
        print(f"treemon exited with status {status}")
        return 0 if status == 0 else 1
    finally:
        if sidecar.process.poll() is None:
            sidecar.process.kill()
        os.killpg(tree.pid, signal.SIGKILL)
        tree.wait()


if __name__ == "__main__":
    sys.exit(main())
