// CPU rates between two snapshots, counted so that the rates of a run add up to the CPU time its processes used.
// treemon's own cpuPercent is 0 at a process's first sample, which hides the work of every process that lives for
// less than a few intervals; here a process that started since the earlier snapshot counts all of its CPU time.

import { processKey } from './io-rates.js';
import type { Snapshot, SnapshotMessage } from './types.js';

export interface CpuRate {
  /** Share of one CPU over the time between the two snapshots: 100 is one CPU kept busy. */
  readonly percent: number;
  /** The CPU time counted for that time, in milliseconds. */
  readonly usedMs: number;
}

/**
 * The CPU each process of `current` used since `previous`, keyed by processKey. A process in both snapshots counts
 * the growth of its cpuTimeMs. A process absent from `previous` that started since that pass counts its whole
 * cpuTimeMs; since startTimeMs is the floor of the start second, "since that pass" means a start second not
 * before the second of previous's sampledAtUnixMs. A process merely new to the tree (adopted, or named as an
 * external process) that started earlier counts 0. No time between the snapshots, or `current` not later, gives 0.
 */
export function cpuRates(previous: Snapshot | SnapshotMessage, current: Snapshot | SnapshotMessage): Map<string, CpuRate> {
  const elapsedMs = current.sampledAtUnixMs - previous.sampledAtUnixMs;
  const before = new Map(previous.processes.map((sample) => [processKey(sample), sample.cpuTimeMs]));
  const previousSecondMs = Math.floor(previous.sampledAtUnixMs / 1000) * 1000;
  const rates = new Map<string, CpuRate>();
  for (const sample of current.processes) {
    const key = processKey(sample);
    const earlier = before.get(key);
    let usedMs = 0;
    if (elapsedMs > 0) {
      if (earlier !== undefined) usedMs = Math.max(0, sample.cpuTimeMs - earlier);
      else if (sample.startTimeMs >= previousSecondMs) usedMs = sample.cpuTimeMs;
    }
    rates.set(key, { percent: elapsedMs > 0 ? (100 * usedMs) / elapsedMs : 0, usedMs });
  }
  return rates;
}
