// CPU rates count a process new since the earlier snapshot from its start, and pair a process only with itself.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { cpuRates, type ProcessSample, type Snapshot } from '../src/index.js';
import { processSample, snapshotOf } from './fixtures.js';

const sample = (pid: number, startTimeMs: number, cpuTimeMs: number): ProcessSample =>
  processSample(pid, startTimeMs, { cpuTimeMs });
const snapshot = (sampledAtUnixMs: number, processes: ProcessSample[]): Snapshot =>
  snapshotOf(sampledAtUnixMs, processes);

test('each process of the later snapshot', () => {
  // The earlier pass ran at 10.400 s, the later one 500 ms after it.
  const previous = snapshot(10_400, [sample(10, 5_000, 1_000), sample(11, 5_000, 300), sample(12, 9_000, 50)]);
  const current = snapshot(10_900, [
    sample(10, 5_000, 1_250), // seen in both: its growth, 250 ms in 500
    sample(11, 10_000, 120), // the pid of 11 reused by a process started in the pass's second: new
    sample(12, 9_000, 40), // a counter that went down (a mixed-up pair): 0, never negative
    sample(13, 11_000, 400), // started after the pass: all of its CPU time
    sample(14, 9_000, 700), // new to the tree but started before the pass's second: 0
  ]);
  assert.deepEqual(
    cpuRates(previous, current),
    new Map([
      ['10:5000', { percent: 50, usedMs: 250 }],
      ['11:10000', { percent: 24, usedMs: 120 }],
      ['12:9000', { percent: 0, usedMs: 0 }],
      ['13:11000', { percent: 80, usedMs: 400 }],
      ['14:9000', { percent: 0, usedMs: 0 }],
    ]),
  );
});

test('no time between the snapshots, or the wrong order, gives 0', () => {
  const previous = snapshot(10_000, [sample(10, 5_000, 0)]);
  for (const atMs of [10_000, 9_000]) {
    const rates = cpuRates(previous, snapshot(atMs, [sample(10, 5_000, 100), sample(11, 10_000, 100)]));
    assert.deepEqual([...rates.values()], [{ percent: 0, usedMs: 0 }, { percent: 0, usedMs: 0 }], `at ${atMs}`);
  }
});

test('the rates of a run add up to the CPU time of its processes', () => {
  // Workers living through one to three passes 250 ms apart; the cumulative CPU time of each at its samples.
  const lives = [
    { pid: 20, born: 0, cpu: [60, 200, 230] },
    { pid: 21, born: 1, cpu: [10, 180] },
    { pid: 22, born: 2, cpu: [240] },
    { pid: 23, born: 3, cpu: [90, 330] },
  ];
  const snapshots = [snapshot(100_000, [])];
  for (let index = 1; index <= 5; index++) {
    const processes = lives
      .filter(({ born, cpu }) => born < index && index <= born + cpu.length)
      .map(({ pid, born, cpu }) => sample(pid, 100_000, cpu[index - 1 - born] ?? 0));
    snapshots.push(snapshot(100_000 + 250 * index, processes));
  }
  let counted = 0;
  for (let index = 1; index < snapshots.length; index++) {
    for (const rate of cpuRates(snapshots[index - 1]!, snapshots[index]!).values()) counted += rate.usedMs;
  }
  assert.equal(counted, lives.reduce((sum, { cpu }) => sum + (cpu.at(-1) ?? 0), 0));
});
