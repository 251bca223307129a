// A whole host session against the real treemon: hello, the process table, an error pinned on the right call,
// streaming over a tree with a busy child, an on-demand sample, the history read back, and shutdown.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Treemon, TreemonError, type SnapshotMessage } from '../src/index.js';
import { startBusyTree, treemonBinary } from './helpers.js';

test('a full session from hello to shutdown', { timeout: 120_000 }, async () => {
  const tree = await startBusyTree();
  const treemon = await Treemon.start({ binary: treemonBinary });
  const unexpected: string[] = [];
  treemon.on('unexpectedMessage', (line) => unexpected.push(line));
  try {
    assert.equal(treemon.hello.version, 3);
    assert.equal(treemon.hello.type, 'hello');
    assert.equal(treemon.hello.sidecarPid, treemon.pid);
    assert.equal(treemon.hello.platform, 'linux');

    // The case a hand-made client got wrong: the refused setSampleInterval answers nothing, so the error that
    // arrives first must not be taken for the processTable answer.
    const interval = treemon.setSampleInterval(500);
    const table = treemon.processTable();
    await assert.rejects(interval, (error: unknown) => {
      assert.ok(error instanceof TreemonError);
      assert.equal(error.code, 'not-configured');
      assert.equal(error.message, 'configure must be sent before changing the sample interval');
      assert.equal(error.recoverable, true);
      assert.equal(error.command, 'setSampleInterval');
      return true;
    });
    const entries = await table;
    const rootEntry = entries.find((entry) => entry.pid === tree.rootPid);
    assert.ok(rootEntry, 'the process table lists the tree root');
    assert.equal(entries.find((entry) => entry.pid === tree.busyPid)?.ppid, tree.rootPid);

    await treemon.setStreaming(true);
    await treemon.configure({ rootPid: tree.rootPid, sampleIntervalMs: 250 });
    const timed: SnapshotMessage[] = [];
    for await (const snapshot of treemon.snapshots()) {
      timed.push(snapshot);
      if (timed.length === 3) break;
    }
    assert.deepEqual(
      timed.map((snapshot) => snapshot.sequence),
      [1, 2, 3],
    );
    for (const snapshot of timed) {
      assert.equal('requestId' in snapshot, false);
      assert.deepEqual(
        snapshot.processes.map((sample) => sample.pid).sort((a, b) => a - b),
        [tree.rootPid, tree.busyPid].sort((a, b) => a - b),
      );
    }
    const busy = timed.at(-1)?.processes.find((sample) => sample.pid === tree.busyPid);
    assert.ok(busy !== undefined && busy.cpuPercent !== null && busy.cpuPercent > 0, 'the busy child uses CPU');
    assert.equal(busy.ppid, tree.rootPid);

    const now = await treemon.sampleNow();
    assert.match(now.requestId ?? '', /.+/);
    assert.ok(now.sequence > 3);
    assert.ok(now.processes.some((sample) => sample.pid === tree.busyPid));

    const history = await treemon.readHistory(3_600_000);
    const sequences = history.map((snapshot) => snapshot.sequence);
    assert.ok(sequences.length >= 4);
    assert.deepEqual(sequences.slice(0, 3), [1, 2, 3], 'history starts with the first timed samples, oldest first');
    assert.ok(sequences.includes(now.sequence), 'history holds the on-demand sample');
    assert.deepEqual(
      sequences,
      [...sequences].sort((a, b) => a - b),
    );
    assert.ok(history.every((snapshot) => !('requestId' in snapshot)));

    await treemon.shutdown();
    assert.deepEqual(await treemon.exited, { status: 0, signal: null, stderr: '' });
    await assert.rejects(treemon.processTable(), { name: 'TreemonExitedError' });
    assert.deepEqual(unexpected, []);
  } finally {
    tree.stop();
    await treemon.close();
  }
});

test('a history longer than one chunk is assembled in order', { timeout: 120_000 }, async () => {
  const treemon = await Treemon.start({ binary: treemonBinary });
  try {
    await treemon.configure({ rootPid: treemon.pid });
    assert.deepEqual(await treemon.readHistory(3_600_000), [], 'an empty history answers with one empty chunk');
    // 33 samples take two chunks (32 and 1). Written at once: the answers still come back one per call.
    const samples = await Promise.all(Array.from({ length: 33 }, () => treemon.sampleNow()));
    assert.deepEqual(
      samples.map((sample) => sample.sequence),
      Array.from({ length: 33 }, (_, index) => index + 1),
    );
    const history = await treemon.readHistory(3_600_000);
    assert.deepEqual(
      history.map((snapshot) => snapshot.sequence),
      samples.map((sample) => sample.sequence),
    );
  } finally {
    await treemon.close();
  }
});
