export { Treemon } from './treemon.js';
export type { ConfigureOptions, RequestOptions, TreemonEvents, TreemonOptions, TreemonRestart } from './treemon.js';
export {
  TreemonCommandError,
  TreemonError,
  TreemonExitedError,
  TreemonProtocolError,
  TreemonTimeoutError,
} from './errors.js';
export type { TreemonExit, UnattributedError } from './errors.js';
export { ioRates, processKey } from './io-rates.js';
export type { IoRate } from './io-rates.js';
export { cpuRates } from './cpu-rates.js';
export type { CpuRate } from './cpu-rates.js';
export { binaryCandidates, findTreemonBinary } from './binary.js';
export { protocolVersion } from './types.js';
export type * from './types.js';
export type { SchemaFault } from './validate.js';
