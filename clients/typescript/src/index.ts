export { Treemon } from './treemon.js';
export type {
  ConfigureOptions,
  RequestOptions,
  SnapshotIterator,
  SnapshotsOptions,
  TreemonEvents,
  TreemonOptions,
  TreemonRestart,
} from './treemon.js';
export {
  TreemonCommandError,
  TreemonError,
  TreemonExitedError,
  TreemonProtocolError,
  TreemonTimeoutError,
  UnsupportedPlatformError,
} from './errors.js';
export type { TreemonExit, UnattributedError } from './errors.js';
export { ioRates, processKey } from './io-rates.js';
export type { IoRate } from './io-rates.js';
export { cpuRates } from './cpu-rates.js';
export type { CpuRate } from './cpu-rates.js';
export { binaryArchitecture, findTreemonBinary, platformPackages, unpackedAsarPath } from './binary.js';
export type { BinaryLookup } from './binary.js';
export { protocolVersion } from './types.js';
export type * from './types.js';
export type { SchemaFault } from './validate.js';
