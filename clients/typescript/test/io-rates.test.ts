// I/O rates pair a process only with itself: same pid and same start time.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ioRates, processKey, type ProcessSample, type Snapshot } from '../src/index.js';
import { processSample, snapshotOf } from './fixtures.js';

const sample = (pid: number, startTimeMs: number, ioReadBytes: number, ioWriteBytes: number): ProcessSample =>
  processSample(pid, startTimeMs, { ioReadBytes, ioWriteBytes });
const snapshot = (sequence: number, sampledAtUnixMs: number, processes: ProcessSample[]): Snapshot =>
  snapshotOf(sampledAtUnixMs, processes, { sequence });

test('rates per process between two snapshots', () => {
  const previous = snapshot(1, 10_000, [
    sample(10, 5_000, 1_000, 0), // reads 2000 bytes in 2 s, writes 500
    sample(20, 5_000, 0, 0), // pid reused below by a process started later: not the same process
    sample(30, 6_000, 4_096, 8_192), // counters went down: 0, never negative
    sample(40, 6_000, 0, 0), // gone in the later snapshot
  ]);
  const current = snapshot(2, 12_000, [
    sample(10, 5_000, 3_000, 500),
    sample(20, 11_000, 9_999, 9_999),
    sample(30, 6_000, 0, 8_000),
    sample(50, 11_000, 1, 1), // new: nothing to pair with
  ]);
  assert.deepEqual(
    ioRates(previous, current),
    new Map([
      ['10:5000', { readBytesPerSecond: 1_000, writeBytesPerSecond: 250 }],
      ['30:6000', { readBytesPerSecond: 0, writeBytesPerSecond: 0 }],
    ]),
  );
  assert.equal(processKey(sample(20, 11_000, 0, 0)), '20:11000');
});

test('no time between the snapshots, or the wrong order, gives rates of 0', () => {
  const early = snapshot(1, 10_000, [sample(10, 5_000, 0, 0)]);
  const late = snapshot(2, 11_000, [sample(10, 5_000, 1_000, 1_000)]);
  const cases = [
    { name: 'same instant', previous: snapshot(1, 11_000, [sample(10, 5_000, 0, 0)]), current: late },
    { name: 'reversed', previous: late, current: early },
  ];
  for (const { name, previous, current } of cases) {
    assert.deepEqual(
      ioRates(previous, current).get('10:5000'),
      { readBytesPerSecond: 0, writeBytesPerSecond: 0 },
      name,
    );
  }
});
