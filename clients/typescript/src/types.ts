// The protocol's types, all generated from the JSON Schema, under the names the client uses.

import type {
  ConfigureCommand,
  ProcessTableCommand,
  ReadHistoryCommand,
  SampleNowCommand,
  SetExternalProcessesCommand,
  SetSampleIntervalCommand,
  SetStreamingCommand,
  ShutdownCommand,
} from './generated/commands.js';

export type * from './generated/commands.js';
export type * from './generated/messages.js';

/** Every command the host can write, one per line. */
export type Command =
  | ConfigureCommand
  | SetExternalProcessesCommand
  | SetSampleIntervalCommand
  | SetStreamingCommand
  | SampleNowCommand
  | ProcessTableCommand
  | ReadHistoryCommand
  | ShutdownCommand;

export type CommandType = Command['type'];

/** The protocol version this client speaks; treemon announces it in hello and every command carries it. */
export const protocolVersion = 3;
