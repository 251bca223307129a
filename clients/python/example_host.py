#!/usr/bin/env python3
"""A whole host session with treemon: hello, the process table, a refused command, a watched tree streamed, a
snapshot on demand, the history read back and the shutdown."""
import itertools
import os
import signal
import subprocess

from treemon_client import Treemon, TreemonError

tree = subprocess.Popen(["/bin/sh", "-c", "(while :; do :; done) & wait"], start_new_session=True)  # one busy child
try:
    with Treemon() as treemon:
        print(f"hello: treemon {treemon.hello['sidecarVersion']}, pid {treemon.hello['sidecarPid']}")
        print(f"process table: {len(treemon.process_table())} processes")
        try:
            treemon.set_sample_interval(500)  # before configure: treemon refuses it, and this call raises
        except TreemonError as error:
            print(f"refused {error.command}: {error.code}: {error.message}")
        treemon.set_streaming(True)
        treemon.configure(root_pid=tree.pid, sample_interval_ms=500)
        for snapshot in itertools.islice(treemon.snapshots(), 3):
            cpu = {p["pid"]: p["cpuPercent"] for p in snapshot["processes"]}
            print(f"snapshot {snapshot['sequence']}: CPU % by pid {cpu}")
        print(f"on demand: snapshot {treemon.sample_now()['sequence']}")
        treemon.set_streaming(False)
        print(f"history: snapshots {[s['sequence'] for s in treemon.read_history(window_ms=60_000)]}")
        print(f"exit status {treemon.shutdown()}")
finally:
    os.killpg(tree.pid, signal.SIGKILL)
    tree.wait()
