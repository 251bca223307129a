// When treemon is slow, stops reading, dies or never comes up: timeouts keep the pairing of answers, nothing
// written is lost, a restart brings the settings back, and a failed start says why.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import {
  Treemon,
  TreemonExitedError,
  TreemonProtocolError,
  TreemonTimeoutError,
  type SnapshotMessage,
  type TreemonExit,
  type TreemonRestart,
} from '../src/index.js';
import { delay, nextEvent, startBusyTree, treemonBinary } from './helpers.js';

test('a timed-out request gives way; its late answer is not taken for the next one', { timeout: 60_000 }, async () => {
  const treemon = await Treemon.start({ binary: treemonBinary });
  const unexpected: string[] = [];
  treemon.on('unexpectedMessage', (line) => unexpected.push(line));
  try {
    await treemon.configure({ rootPid: treemon.pid });
    process.kill(treemon.pid, 'SIGSTOP');
    try {
      await assert.rejects(treemon.sampleNow({ timeoutMs: 300 }), (error: unknown) => {
        assert.ok(error instanceof TreemonTimeoutError);
        assert.equal(error.command, 'sampleNow');
        return true;
      });
    } finally {
      process.kill(treemon.pid, 'SIGCONT');
    }
    const table = await treemon.processTable();
    assert.ok(table.some((entry) => entry.pid === treemon.pid));
    // The abandoned sample was still taken, as sequence 1.
    assert.equal((await treemon.sampleNow()).sequence, 2);
    assert.deepEqual(unexpected, []);
  } finally {
    await treemon.close();
  }
});

test('commands written while treemon does not read wait and all arrive in order', { timeout: 60_000 }, async () => {
  const treemon = await Treemon.start({ binary: treemonBinary });
  try {
    process.kill(treemon.pid, 'SIGSTOP');
    let written = 0;
    const count = 5000; // about 250 kB of lines, several times what a pipe holds
    const writes: Promise<void>[] = [];
    try {
      for (let index = 0; index < count; index += 1) {
        writes.push(treemon.setStreaming(index % 2 === 0).then(() => void (written += 1)));
      }
      await delay(200);
      assert.ok(written < count, 'a stopped reader cannot have taken every line');
    } finally {
      process.kill(treemon.pid, 'SIGCONT');
    }
    await Promise.all(writes);
    await treemon.configure({ rootPid: treemon.pid });
    const table = await treemon.processTable();
    assert.ok(table.length > 0);
  } finally {
    await treemon.close();
  }
});

test('a killed treemon is restarted with its settings written again', { timeout: 120_000 }, async () => {
  const tree = await startBusyTree();
  const external = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
  const treemon = await Treemon.start({ binary: treemonBinary, restart: true });
  const exits: TreemonExit[] = [];
  treemon.on('exit', (exit) => exits.push(exit));
  try {
    const externalPid = external.pid!;
    await treemon.setStreaming(true);
    // The interval and the external processes are changed after configure: the restart must write the latest.
    // Were the interval written again as 0, no timed snapshot would ever follow the restart.
    await treemon.configure({ rootPid: tree.rootPid, sampleIntervalMs: 0 });
    await treemon.setSampleInterval(250);
    await treemon.setExternalProcesses([{ pid: externalPid }]);
    const watchesExternal = (snapshot: SnapshotMessage): boolean =>
      snapshot.externalProcesses.some((entry) => entry.pid === externalPid);
    await nextEvent<SnapshotMessage>(treemon, 'snapshot', watchesExternal);

    const firstPid = treemon.pid;
    process.kill(firstPid, 'SIGSTOP');
    const pending = treemon.sampleNow();
    const restarted = nextEvent<TreemonRestart>(treemon, 'restart');
    const firstAfter = restarted.then(() => nextEvent<SnapshotMessage>(treemon, 'snapshot'));
    process.kill(firstPid, 'SIGKILL');

    await assert.rejects(pending, TreemonExitedError);
    const restart = await restarted;
    assert.equal(restart.previous.signal, 'SIGKILL');
    assert.equal(restart.restarts, 1);
    assert.notEqual(restart.hello.sidecarPid, firstPid);
    assert.equal(treemon.pid, restart.hello.sidecarPid);

    const snapshot = await firstAfter;
    assert.equal(snapshot.sequence, 1, 'the new treemon counts from 1');
    assert.ok(watchesExternal(snapshot), 'the external process is watched again');
    const pids = snapshot.processes.map((sample) => sample.pid);
    for (const pid of [tree.rootPid, tree.busyPid, externalPid]) assert.ok(pids.includes(pid), `pid ${pid} sampled`);

    const history = await treemon.readHistory(3_600_000);
    assert.equal(history[0]?.sequence, 1, "the history is the new treemon's");
    await treemon.shutdown();
    const exit = await treemon.exited;
    assert.deepEqual(exit, { status: 0, signal: null, stderr: '' });
    assert.deepEqual(exits, [exit]);
  } finally {
    tree.stop();
    external.kill('SIGKILL');
    await treemon.close();
  }
});

test(
  'a restart reads the start times of external processes again before it names them',
  { timeout: 120_000 },
  async () => {
    const kept = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
    const taken = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
    const treemon = await Treemon.start({ binary: treemonBinary, restart: true });
    try {
      const [keptPid, takenPid] = [kept.pid!, taken.pid!];
      await treemon.configure({ rootPid: keptPid, externalProcesses: [{ pid: keptPid }, { pid: takenPid }] });
      const starts = new Map(
        (await treemon.sampleNow()).externalProcesses.map((entry) => [entry.pid, entry.startTimeMs as number]),
      );
      const keptStart = starts.get(keptPid)!;
      // The second is named with a start five seconds off: as if its pid now belonged to a newcomer.
      const takenStart = starts.get(takenPid)! + 5000;
      await treemon.setExternalProcesses([{ pid: keptPid, startTimeMs: keptStart }, [takenPid, takenStart]]);
      await treemon.setStreaming(true);
      await treemon.setSampleInterval(250);

      const restarted = nextEvent<TreemonRestart>(treemon, 'restart');
      process.kill(treemon.pid, 'SIGKILL');
      const restart = await restarted;
      assert.deepEqual(restart.externalProcesses, [
        { pid: keptPid, startTimeMs: keptStart },
        { pid: takenPid, startTimeMs: takenStart },
      ]);
      assert.deepEqual(restart.unconfirmed, [{ pid: takenPid, startTimeMs: takenStart }]);

      // The check is the new treemon's first snapshot; the timed ones follow, watching only the confirmed process.
      const timed = await nextEvent<SnapshotMessage>(treemon, 'snapshot');
      assert.ok(timed.sequence > 1);
      assert.deepEqual(timed.externalProcesses, [{ pid: keptPid, startTimeMs: keptStart }]);
      assert.deepEqual((await treemon.readHistory(3_600_000))[0]?.sequence, 1);
    } finally {
      kept.kill('SIGKILL');
      taken.kill('SIGKILL');
      await treemon.close();
    }
  },
);

test('without restart, a killed treemon ends the client', { timeout: 60_000 }, async () => {
  const treemon = await Treemon.start({ binary: treemonBinary });
  const exitEvent = nextEvent<TreemonExit>(treemon, 'exit');
  process.kill(treemon.pid, 'SIGKILL');
  const exit = await treemon.exited;
  assert.deepEqual(exit, { status: null, signal: 'SIGKILL', stderr: '' });
  assert.equal(await exitEvent, exit);
  await assert.rejects(treemon.processTable(), TreemonExitedError);
  assert.equal(await treemon.close(), exit);
});

test('restarts stop after maxRestarts', { timeout: 60_000 }, async () => {
  const treemon = await Treemon.start({ binary: treemonBinary, restart: true, maxRestarts: 1 });
  const restarted = nextEvent<TreemonRestart>(treemon, 'restart');
  process.kill(treemon.pid, 'SIGKILL');
  assert.equal((await restarted).restarts, 1);
  process.kill(treemon.pid, 'SIGKILL');
  assert.equal((await treemon.exited).signal, 'SIGKILL');
  await assert.rejects(treemon.sampleNow(), TreemonExitedError);
});

test('a treemon that does not come up properly is reported with the reason', { timeout: 60_000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'treemon-client-'));
  const script = (name: string, body: string): string => {
    const path = join(dir, name);
    writeFileSync(path, `#!/bin/sh\n${body}\n`);
    chmodSync(path, 0o755);
    return path;
  };
  try {
    const cases = [
      {
        name: 'missing executable',
        binary: join(dir, 'absent'),
        check: (error: unknown) => error instanceof TreemonExitedError && /ENOENT/.test(error.message),
      },
      {
        name: 'exits before hello',
        binary: script('fails', 'echo "Error: cannot start" >&2; exit 3'),
        check: (error: unknown) =>
          error instanceof TreemonExitedError &&
          error.exit?.status === 3 &&
          error.exit.stderr === 'Error: cannot start\n',
      },
      {
        name: 'silent',
        binary: script('silent', 'exec sleep 60'),
        check: (error: unknown) =>
          error instanceof TreemonExitedError && /wrote no hello within 2000 ms/.test(error.message),
      },
      {
        name: 'another protocol version',
        binary: script('v2', `echo '{"version":2,"type":"hello"}'; cat >/dev/null`),
        check: (error: unknown) => error instanceof TreemonProtocolError && /version 2/.test(error.message),
      },
      {
        name: 'first line is not hello',
        binary: script('chatty', `echo 'starting up'; cat >/dev/null`),
        check: (error: unknown) => error instanceof TreemonProtocolError && /not JSON: starting up/.test(error.message),
      },
    ];
    for (const { name, binary, check } of cases) {
      await assert.rejects(Treemon.start({ binary, startTimeoutMs: 2000 }), (error: unknown) => {
        assert.ok(check(error), `${name}: ${String(error)}`);
        return true;
      });
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
