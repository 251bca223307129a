// I/O rates between two snapshots. A process is known by its pid together with its start time: a pid the kernel
// has handed to a new process is a different process, and its counters must not be paired with the old one's.

import type { ProcessSample, Snapshot, SnapshotMessage } from './types.js';

export interface IoRate {
  readonly readBytesPerSecond: number;
  readonly writeBytesPerSecond: number;
}

/** The identity of a process across snapshots: `${pid}:${startTimeMs}`. */
export function processKey(sample: Pick<ProcessSample, 'pid' | 'startTimeMs'>): string {
  return `${sample.pid}:${sample.startTimeMs}`;
}

/**
 * Bytes per second read and written by each process present in both snapshots, over the time between them, keyed
 * by processKey. A counter that went down (it cannot for one process, but a snapshot pair may be mixed up) gives 0,
 * and so do two snapshots taken in the same millisecond or given in the wrong order.
 */
export function ioRates(
  previous: Snapshot | SnapshotMessage,
  current: Snapshot | SnapshotMessage,
): Map<string, IoRate> {
  const seconds = (current.sampledAtUnixMs - previous.sampledAtUnixMs) / 1000;
  const before = new Map(previous.processes.map((sample) => [processKey(sample), sample]));
  const rates = new Map<string, IoRate>();
  for (const sample of current.processes) {
    const key = processKey(sample);
    const earlier = before.get(key);
    if (earlier === undefined) continue;
    const rate = (now: number, then: number): number => (seconds > 0 && now > then ? (now - then) / seconds : 0);
    rates.set(key, {
      readBytesPerSecond: rate(sample.ioReadBytes, earlier.ioReadBytes),
      writeBytesPerSecond: rate(sample.ioWriteBytes, earlier.ioWriteBytes),
    });
  }
  return rates;
}
