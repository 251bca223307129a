// Protocol values built by hand for the tests that need no treemon: one builder per message shape, every member
// filled with a neutral value that a test overrides where it matters.

import type { ProcessSample, Snapshot } from '../src/index.js';

/** A process sample of `pid`, started at `startTimeMs`, with `fields` set over neutral values. */
export function processSample(pid: number, startTimeMs: number, fields: Partial<ProcessSample> = {}): ProcessSample {
  return {
    pid,
    ppid: 1,
    startTimeMs,
    runTimeMs: 0,
    name: `p${pid}`,
    command: '',
    status: 'Run',
    cpuPercent: 0,
    cpuTimeMs: 0,
    residentBytes: 0,
    virtualBytes: 0,
    ioReadBytes: 0,
    ioWriteBytes: 0,
    ioSemantics: 'storage',
    ...fields,
  };
}

/** A snapshot taken at `sampledAtUnixMs` of `processes`, with `fields` set over neutral values. */
export function snapshotOf(
  sampledAtUnixMs: number,
  processes: ProcessSample[],
  fields: Partial<Snapshot> = {},
): Snapshot {
  return {
    version: 3,
    type: 'snapshot',
    sequence: 1,
    sampledAtUnixMs,
    collectionDurationMicros: 0,
    scannedProcessCount: processes.length,
    retainedProcessCount: processes.length,
    inaccessibleProcessCount: 0,
    externalProcesses: [],
    processes,
    ...fields,
  };
}
