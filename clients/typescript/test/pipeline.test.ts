// A call's timeout runs from when treemon reaches it; bad timeouts are refused before a write; the snapshot
// iterator's buffer is bounded in bytes and counts what it drops, and throws the exit error when treemon crashes; a
// binary for another processor is reported as one. The Python client's tests run the same scenarios.

import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { Treemon, TreemonExitedError, TreemonTimeoutError, binaryArchitecture } from '../src/index.js';
import { delay, treemonBinary } from './helpers.js';

test('a call queued behind others counts its timeout from when treemon reaches it', { timeout: 60_000 }, async () => {
  const treemon = await Treemon.start({ binary: treemonBinary });
  try {
    process.kill(treemon.pid, 'SIGSTOP');
    let answers: Promise<unknown[]>;
    try {
      const first = treemon.processTable({ timeoutMs: 30_000 });
      const queued = [1, 2, 3].map(() => treemon.processTable({ timeoutMs: 500 }));
      answers = Promise.all([first, ...queued]);
      await delay(1500); // three times their timeout, had it started when they were written
    } finally {
      process.kill(treemon.pid, 'SIGCONT');
    }
    for (const table of await answers) assert.ok(Array.isArray(table));
  } finally {
    await treemon.close();
  }
});

test('a call behind one that timed out gets a clock of its own', { timeout: 60_000 }, async () => {
  const treemon = await Treemon.start({ binary: treemonBinary });
  try {
    process.kill(treemon.pid, 'SIGSTOP');
    try {
      const calls = [treemon.processTable({ timeoutMs: 200 }), treemon.processTable({ timeoutMs: 200 })];
      for (const call of calls) await assert.rejects(call, TreemonTimeoutError);
    } finally {
      process.kill(treemon.pid, 'SIGCONT');
    }
    assert.ok((await treemon.processTable()).length > 0);
  } finally {
    await treemon.close();
  }
});

test('bad timeouts are refused before anything is written', { timeout: 60_000 }, async () => {
  for (const option of ['requestTimeoutMs', 'startTimeoutMs'] as const) {
    await assert.rejects(Treemon.start({ binary: treemonBinary, [option]: -1 }), RangeError);
  }
  const treemon = await Treemon.start({ binary: treemonBinary });
  try {
    await treemon.configure({ rootPid: process.pid });
    for (const timeoutMs of [-1, Number.NaN, Number.POSITIVE_INFINITY, 2 ** 31]) {
      await assert.rejects(treemon.sampleNow({ timeoutMs }), (error: unknown) => {
        assert.ok(error instanceof RangeError);
        assert.match(error.message, /^timeoutMs must be a finite number of milliseconds from 0 to 2147483647/);
        return true;
      });
    }
    assert.equal((await treemon.sampleNow()).sequence, 1, 'no refused call took a sample');
  } finally {
    await treemon.close();
  }
});

test('a loop that does not read keeps the newest snapshots within its byte bound', { timeout: 60_000 }, async () => {
  const treemon = await Treemon.start({ binary: treemonBinary });
  try {
    const snapshots = treemon.snapshots({ maxBufferedBytes: 1 });
    await treemon.setStreaming(true);
    await treemon.configure({ rootPid: process.pid, sampleIntervalMs: 250 });
    while (snapshots.dropped < 3) await delay(50);
    const kept = await snapshots.next();
    assert.ok(!kept.done && kept.value.sequence > 3, 'the oldest were dropped, the newest kept');
    assert.ok(snapshots.bufferedBytes < 64 * 1024);
    await snapshots.return();
  } finally {
    await treemon.close();
  }
});

test('the snapshot loop throws the exit error when treemon crashes, ends quietly on shutdown', async () => {
  for (const crash of [true, false]) {
    const treemon = await Treemon.start({ binary: treemonBinary });
    await treemon.setStreaming(true);
    await treemon.configure({ rootPid: process.pid, sampleIntervalMs: 250 });
    const seen: number[] = [];
    const loop = (async () => {
      for await (const snapshot of treemon.snapshots()) {
        seen.push(snapshot.sequence);
        if (seen.length === 1) {
          if (crash) process.kill(treemon.pid, 'SIGKILL');
          else await treemon.shutdown();
        }
      }
    })();
    if (crash) {
      await assert.rejects(loop, (error: unknown) => {
        assert.ok(error instanceof TreemonExitedError);
        assert.equal(error.exit?.signal, 'SIGKILL');
        return true;
      });
    } else {
      await loop;
    }
    assert.ok(seen.length >= 1);
    await treemon.close();
  }
});

test('a binary built for another processor is reported with its architecture and the machine’s', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'treemon-foreign-'));
  try {
    const machine = process.arch === 'arm64' ? 'aarch64' : 'x86_64';
    const [code, other] = machine === 'aarch64' ? [62, 'x86_64'] : [183, 'aarch64'];
    const header = Buffer.alloc(64);
    header.write('\x7fELF\x02\x01\x01', 0, 'latin1');
    header.writeUInt16LE(2, 16);
    header.writeUInt16LE(code, 18);
    const binary = join(folder, 'treemon');
    writeFileSync(binary, header);
    chmodSync(binary, 0o755);
    assert.equal(binaryArchitecture(binary), other);
    await assert.rejects(Treemon.start({ binary }), (error: unknown) => {
      assert.ok(error instanceof TreemonExitedError);
      assert.ok(error.message.startsWith(`${binary} is built for ${other}; this machine is ${machine}`), error.message);
      return true;
    });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
