// A stand-in for a later treemon (clients/testing/fake_treemon.py) answers as this one never would: one unforeseen
// error costs one call, and every other answer still reaches the call that drew it.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { Treemon, TreemonError, TreemonTimeoutError, type UnattributedError } from '../src/index.js';
import { packageDir } from './helpers.js';

const fakeTreemon = join(packageDir, '..', 'testing', 'fake_treemon.py');

const settle = (promise: Promise<unknown>): Promise<unknown> =>
  promise.then(
    (value) => ({ value }),
    (error: unknown) => error,
  );

test('an error the client cannot place holds back no later answer', { timeout: 60_000 }, async () => {
  const treemon = await Treemon.start({ binary: fakeTreemon });
  const unattributed: UnattributedError[] = [];
  const unexpected: string[] = [];
  treemon.on('unattributedError', (error) => unattributed.push(error));
  treemon.on('unexpectedMessage', (line) => unexpected.push(line));
  try {
    // All written at once. The first processTable is answered by the code "table-unavailable", which this client
    // does not know; the refusals and replies behind it come after it.
    const first = settle(treemon.processTable({ timeoutMs: 1000 }));
    const interval = settle(treemon.setSampleInterval(500));
    const second = settle(treemon.processTable());
    const early = settle(treemon.sampleNow());
    // A configure of root 0 draws "no-such-process", an error where none was due.
    const refusedRoot = settle(treemon.configure({ rootPid: 0 }));
    const configured = settle(treemon.configure({ rootPid: process.pid }));
    const sample = settle(treemon.sampleNow());
    const history = settle(treemon.readHistory(60_000));
    const third = settle(treemon.processTable());

    const timedOut = await first;
    assert.ok(timedOut instanceof TreemonTimeoutError, `the first processTable alone fails: ${String(timedOut)}`);
    assert.equal(timedOut.command, 'processTable');
    for (const [outcome, command] of [
      [await interval, 'setSampleInterval'],
      [await early, 'sampleNow'],
    ] as const) {
      assert.ok(outcome instanceof TreemonError, `${command}: ${String(outcome)}`);
      assert.deepEqual([outcome.command, outcome.code], [command, 'not-configured']);
    }
    for (const table of [await second, await third]) {
      assert.deepEqual(
        (table as { value: { pid: number }[] }).value.map((entry) => entry.pid),
        [1, treemon.pid],
      );
    }
    assert.deepEqual(await refusedRoot, { value: undefined });
    assert.deepEqual(await configured, { value: undefined });
    assert.equal(((await sample) as { value: { sequence: number } }).value.sequence, 1);
    assert.deepEqual(await history, { value: [] });
    assert.deepEqual(
      unattributed.map((error) => [error.code, error.message, error.recoverable]),
      [
        ['table-unavailable', 'the process table is being read again', true],
        ['no-such-process', 'no process has pid 0', true],
      ],
    );
    assert.deepEqual(unexpected, []);
    await treemon.shutdown();
    assert.equal((await treemon.exited).status, 0);
  } finally {
    await treemon.close();
  }
});
