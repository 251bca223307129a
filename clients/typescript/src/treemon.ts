// The host's handle on treemon: typed calls for every command, timed snapshots as events and as an async iterator,
// and, when asked, a restart of a treemon that ended on its own, with the monitoring settings written again.
//
// An external process named with a start time is named by a value that the treemon which read it derived from its
// own reading of the boot time; a wall clock set since moves that reading in a new treemon. So a restart does not
// replay such a start time unchecked: it names the process by pid, reads the start the new treemon sees, and names
// it with that start if it is the one known before, to the second either way. A pid whose process now starts at
// another time has been taken by a newcomer (or the clock was set by more than a second): it is replayed with the
// old start time, which matches nothing, so the newcomer is never watched in the old process's place.

import { EventEmitter } from 'node:events';

import { findTreemonBinary } from './binary.js';
import { TreemonCommandError, TreemonExitedError, type TreemonExit, type UnattributedError } from './errors.js';
import { commandSchema } from './generated/command-schema.js';
import { Session, type SessionEvents } from './session.js';
import { eventIterator, type BufferedIterator } from './event-iterator.js';
import {
  protocolVersion,
  type Command,
  type ExternalProcess,
  type ExternalProcessTuple,
  type HelloMessage,
  type ProcessTableEntry,
  type Snapshot,
  type SnapshotMessage,
} from './types.js';
import { SchemaChecker } from './validate.js';

export interface TreemonOptions {
  /** The treemon executable; by default $TREEMON_BINARY, then the binary of this platform's @treemon package. */
  readonly binary?: string;
  /**
   * How long a query (or a command that draws an error) may wait for its answer, from when treemon reaches it: when
   * the answer owed before it has arrived. Default 10000 ms.
   */
  readonly requestTimeoutMs?: number;
  /** How long to wait for treemon's hello line. Default 10000 ms. */
  readonly startTimeoutMs?: number;
  /** Start treemon again when it ends without being asked to, and write its settings again. Default false. */
  readonly restart?: boolean;
  /** How many restarts are allowed over the client's life. Default 5. */
  readonly maxRestarts?: number;
}

export interface RequestOptions {
  /** Overrides the client's requestTimeoutMs for this call. */
  readonly timeoutMs?: number;
}

export interface SnapshotsOptions {
  /** At most this many bytes of snapshot lines wait for the loop; the oldest are dropped first. Default 64 MiB. */
  readonly maxBufferedBytes?: number;
}

/** The timed snapshots as an async iterator; `dropped` counts those its bounded buffer had to let go. */
export type SnapshotIterator = BufferedIterator<SnapshotMessage>;

export interface ConfigureOptions {
  readonly rootPid: number;
  /** Milliseconds between timed samples; 0 (the default) takes none. treemon brings it into 250 to 60000. */
  readonly sampleIntervalMs?: number;
  readonly externalProcesses?: readonly (ExternalProcess | ExternalProcessTuple)[];
}

export interface TreemonRestart {
  /** How the previous treemon ended. */
  readonly previous: TreemonExit;
  /** The new treemon's hello. Its snapshot sequence starts again at 1 and its history is empty. */
  readonly hello: HelloMessage;
  /** Restarts so far, this one included. */
  readonly restarts: number;
  /** The external processes as named to the new treemon, start times as it reads them. */
  readonly externalProcesses: readonly ExternalProcess[];
  /**
   * The external processes named with a start time that the new treemon does not see at their pid: gone, the pid
   * taken by another process, or the clock set by more than a second. They are named with their old start time,
   * which matches no process.
   */
  readonly unconfirmed: readonly ExternalProcess[];
}

export interface TreemonEvents {
  /** A timed snapshot (streaming on). Snapshots answering sampleNow go to its promise instead. */
  snapshot: [snapshot: SnapshotMessage];
  /** treemon has ended for good: after shutdown or close, or when it ended and is not restarted. */
  exit: [exit: TreemonExit];
  /** treemon ended on its own and has been started again; its settings have been written again. */
  restart: [restart: TreemonRestart];
  /**
   * An `error` the client could pin on no call: a code it does not know, or none was due. It holds back no other
   * answer; a query it may have answered times out alone.
   */
  unattributedError: [error: UnattributedError];
  /** A line that answers nothing the client waits for; reported rather than pinned on an unrelated call. */
  unexpectedMessage: [line: string, reason: string];
}

interface Settings {
  streaming: boolean;
  configure: { rootPid: number; sampleIntervalMs: number; externalProcesses: ExternalProcess[] } | undefined;
}

const checker = new SchemaChecker(commandSchema);

/** The longest timer Node.js keeps: a longer one fires at once. */
const maxTimeoutMs = 2 ** 31 - 1;
const defaultMaxBufferedBytes = 64 * 1024 * 1024;
/** The bytes of each timed snapshot's line, as the session read it. */
const lineBytes = new WeakMap<SnapshotMessage, number>();

/** A timeout is a finite number of milliseconds from 0 to 2^31 - 1; anything else is refused before a write. */
function timeoutFault(name: string, value: number | undefined): RangeError | undefined {
  if (value === undefined) return undefined;
  if (typeof value === 'number' && Number.isFinite(value) && value >= 0 && value <= maxTimeoutMs) return undefined;
  return new RangeError(`${name} must be a finite number of milliseconds from 0 to ${maxTimeoutMs}, not ${String(value)}`);
}

/** How far apart two treemon processes may read one process's start time (each rounds to its second). */
const startToleranceMs = 1000;

function objectForm(process: ExternalProcess | ExternalProcessTuple): ExternalProcess {
  if (!Array.isArray(process)) return process as ExternalProcess;
  const [pid, startTimeMs] = process as ExternalProcessTuple;
  return startTimeMs === undefined ? { pid } : { pid, startTimeMs };
}

const definitionNames = new Map<Command['type'], string>();

function definitionName(type: Command['type']): string {
  let name = definitionNames.get(type);
  if (name === undefined) {
    name = `${type[0]?.toUpperCase() ?? ''}${type.slice(1)}Command`;
    definitionNames.set(type, name);
  }
  return name;
}

export class Treemon extends EventEmitter<TreemonEvents> {
  /** Resolves with how treemon ended for good. */
  readonly exited: Promise<TreemonExit>;
  readonly #binary: string;
  readonly #requestTimeoutMs: number;
  readonly #startTimeoutMs: number;
  readonly #restart: boolean;
  readonly #maxRestarts: number;
  readonly #settings: Settings = { streaming: false, configure: undefined };
  #session: Session;
  #ready: Promise<Session>;
  /** The session commands go to at once; undefined while a restart runs, when they wait for #ready in order. */
  #current: Session | undefined;
  #restarts = 0;
  #stopping = false;
  #final: TreemonExit | undefined;
  #nextRequest = 1;
  #resolveExited: (exit: TreemonExit) => void = () => undefined;

  private constructor(session: Session, binary: string, options: TreemonOptions) {
    super();
    this.#binary = binary;
    this.#requestTimeoutMs = options.requestTimeoutMs ?? 10_000;
    this.#startTimeoutMs = options.startTimeoutMs ?? 10_000;
    this.#restart = options.restart ?? false;
    this.#maxRestarts = options.maxRestarts ?? 5;
    this.exited = new Promise((resolve) => {
      this.#resolveExited = resolve;
    });
    this.#session = session;
    this.#ready = Promise.resolve(session);
    this.#current = session;
    this.#watch(session);
  }

  /**
   * Starts treemon and resolves once it has said hello in protocol version 3. Rejects with UnsupportedPlatformError
   * when no binary is named and none is installed for this platform.
   */
  static async start(options: TreemonOptions = {}): Promise<Treemon> {
    const fault =
      timeoutFault('requestTimeoutMs', options.requestTimeoutMs) ??
      timeoutFault('startTimeoutMs', options.startTimeoutMs);
    if (fault !== undefined) throw fault;
    const binary = findTreemonBinary(options.binary);
    let treemon: Treemon | undefined;
    const events: SessionEvents = {
      timedSnapshot: (snapshot, bytes) => {
        lineBytes.set(snapshot, bytes);
        treemon?.emit('snapshot', snapshot);
      },
      unattributedError: (error) => treemon?.emit('unattributedError', error),
      unexpected: (line, reason) => treemon?.emit('unexpectedMessage', line, reason),
    };
    const session = await Session.start(binary, options.startTimeoutMs ?? 10_000, events);
    treemon = new Treemon(session, binary, options);
    return treemon;
  }

  /** The hello of the treemon now running. */
  get hello(): HelloMessage {
    return this.#session.hello;
  }

  /** The pid of the treemon now running. */
  get pid(): number {
    return this.#session.pid;
  }

  /** Sets the root of the watched tree, the interval and the external processes; keeps history and sequence. */
  configure(options: ConfigureOptions): Promise<void> {
    const command: Command = {
      type: 'configure',
      version: protocolVersion,
      rootPid: options.rootPid,
      sampleIntervalMs: options.sampleIntervalMs ?? 0,
      ...(options.externalProcesses === undefined ? {} : { externalProcesses: [...options.externalProcesses] }),
    };
    return this.#send(command) as Promise<void>;
  }

  /** Replaces the external processes. Rejects with "not-configured" before configure. */
  setExternalProcesses(processes: readonly (ExternalProcess | ExternalProcessTuple)[]): Promise<void> {
    return this.#send({
      type: 'setExternalProcesses',
      version: protocolVersion,
      processes: [...processes],
    }) as Promise<void>;
  }

  /** Changes the interval of timed samples (0 stops them). Rejects with "not-configured" before configure. */
  setSampleInterval(sampleIntervalMs: number): Promise<void> {
    return this.#send({ type: 'setSampleInterval', version: protocolVersion, sampleIntervalMs }) as Promise<void>;
  }

  /** Whether timed snapshots are written to the host. Send it before configure to receive the first one. */
  setStreaming(enabled: boolean): Promise<void> {
    return this.#send({ type: 'setStreaming', version: protocolVersion, enabled }) as Promise<void>;
  }

  /** Takes a sample now (treemon may first wait up to 200 ms since its previous pass). */
  sampleNow(options: RequestOptions = {}): Promise<SnapshotMessage> {
    const command: Command = { type: 'sampleNow', version: protocolVersion, requestId: this.#requestId() };
    return this.#send(command, options.timeoutMs) as Promise<SnapshotMessage>;
  }

  /** The retained snapshots of the last `windowMs` milliseconds, oldest first, from all chunks of the answer. */
  readHistory(windowMs: number, options: RequestOptions = {}): Promise<Snapshot[]> {
    const command: Command = { type: 'readHistory', version: protocolVersion, requestId: this.#requestId(), windowMs };
    return this.#send(command, options.timeoutMs) as Promise<Snapshot[]>;
  }

  /** Every process of the machine: pid, parent and name. Needs no configure. */
  processTable(options: RequestOptions = {}): Promise<ProcessTableEntry[]> {
    const command: Command = { type: 'processTable', version: protocolVersion, requestId: this.#requestId() };
    return this.#send(command, options.timeoutMs) as Promise<ProcessTableEntry[]>;
  }

  /** Asks treemon to end (it exits with status 0); resolves once written. Await `exited` for the exit itself. */
  shutdown(): Promise<void> {
    const sent = this.#send({ type: 'shutdown', version: protocolVersion }) as Promise<void>;
    this.#stopping = true;
    return sent;
  }

  /**
   * Ends treemon by closing its standard input, killing it if it is still there after `graceMs`, and resolves with
   * how it ended. Safe to call more than once and after it has ended.
   */
  async close(graceMs = 5000): Promise<TreemonExit> {
    if (this.#final !== undefined) return this.#final;
    this.#stopping = true;
    const session = await this.#ready.catch(() => undefined);
    if (session !== undefined) {
      session.endInput();
      const timer = setTimeout(() => session.kill('SIGKILL'), graceMs);
      void this.exited.then(() => clearTimeout(timer));
    }
    return this.exited;
  }

  /**
   * Timed snapshots from now until treemon ends for good; leaving the loop stops the buffering. Between two reads
   * they wait in a buffer of at most `maxBufferedBytes` of their lines, which drops the oldest first and counts them
   * in the iterator's `dropped`. After shutdown() or close() the loop ends quietly; when treemon ended otherwise
   * (killed, crashed, or out of restarts) it throws a TreemonExitedError once the snapshots before have been read.
   */
  snapshots(options: SnapshotsOptions = {}): SnapshotIterator {
    const maxBufferedBytes = options.maxBufferedBytes ?? defaultMaxBufferedBytes;
    if (!Number.isSafeInteger(maxBufferedBytes) || maxBufferedBytes < 0) {
      throw new RangeError(`maxBufferedBytes must be a whole number of bytes, 0 or more, not ${maxBufferedBytes}`);
    }
    return eventIterator<SnapshotMessage, TreemonExit>(this, 'snapshot', 'exit', {
      alreadyEnded: this.#final !== undefined,
      maxBufferedBytes,
      sizeOf: (snapshot) => lineBytes.get(snapshot) ?? 0,
      failure: (exit) =>
        this.#stopping ? undefined : new TreemonExitedError('treemon ended while snapshots were streamed', exit),
    });
  }

  #send(command: Command, timeoutMs?: number): Promise<unknown> {
    const timeout = timeoutFault('timeoutMs', timeoutMs);
    if (timeout !== undefined) return Promise.reject(timeout);
    const faults = checker.checkDefinition(definitionName(command.type), command);
    if (faults.length > 0) return Promise.reject(new TreemonCommandError(command.type, faults));
    if (this.#final !== undefined) {
      return Promise.reject(new TreemonExitedError(`${command.type} not sent: treemon has ended`, this.#final));
    }
    if (this.#stopping) {
      return Promise.reject(new TreemonExitedError(`${command.type} not sent: treemon is shutting down`));
    }
    // Written at once, without a turn of the event loop per command, unless a restart runs.
    const session = this.#current;
    if (session !== undefined) return this.#sendTo(session, command, timeoutMs);
    return this.#ready.then((ready) => this.#sendTo(ready, command, timeoutMs));
  }

  #sendTo(session: Session, command: Command, timeoutMs: number | undefined): Promise<unknown> {
    this.#remember(command, session.configured);
    return session.send(command, timeoutMs ?? this.#requestTimeoutMs);
  }

  // Keeps what a restart must write again. A setting that treemon will refuse (not configured yet) is not kept.
  #remember(command: Command, configured: boolean): void {
    switch (command.type) {
      case 'setStreaming':
        this.#settings.streaming = command.enabled;
        return;
      case 'configure':
        this.#settings.configure = {
          rootPid: command.rootPid,
          sampleIntervalMs: command.sampleIntervalMs,
          externalProcesses: (command.externalProcesses ?? []).map(objectForm),
        };
        return;
      case 'setSampleInterval':
        if (configured && this.#settings.configure !== undefined) {
          this.#settings.configure.sampleIntervalMs = command.sampleIntervalMs;
        }
        return;
      case 'setExternalProcesses':
        if (configured && this.#settings.configure !== undefined) {
          this.#settings.configure.externalProcesses = command.processes.map(objectForm);
        }
        return;
      default:
    }
  }

  #requestId(): string {
    return `r${this.#nextRequest++}`;
  }

  #watch(session: Session): void {
    void session.exited.then((exit) => {
      if (this.#stopping || !this.#restart || this.#restarts >= this.#maxRestarts) {
        this.#finish(exit);
        return;
      }
      this.#restarts += 1;
      this.#current = undefined;
      this.#ready = this.#startAgain(exit);
      // Registered before any call can wait for the restart, so it runs before them: calls keep their order.
      this.#ready.then(
        (ready) => {
          this.#current = ready;
        },
        () => undefined,
      );
      this.#ready.catch((error: unknown) => {
        const failure: TreemonExit =
          error instanceof TreemonExitedError && error.exit !== undefined
            ? error.exit
            : { status: null, signal: null, stderr: error instanceof Error ? error.message : String(error) };
        this.#finish(failure);
      });
    });
  }

  async #startAgain(previous: TreemonExit): Promise<Session> {
    const session = await Session.start(this.#binary, this.#startTimeoutMs, {
      timedSnapshot: (snapshot, bytes) => {
        lineBytes.set(snapshot, bytes);
        this.emit('snapshot', snapshot);
      },
      unattributedError: (error) => this.emit('unattributedError', error),
      unexpected: (line, reason) => this.emit('unexpectedMessage', line, reason),
    });
    this.#session = session;
    this.#watch(session);
    const write = (command: Command): void => void session.send(command, this.#requestTimeoutMs).catch(() => undefined);
    const settings = this.#settings.configure;
    const unconfirmed = settings === undefined ? [] : await this.#confirmStartTimes(session, settings);
    // Streaming goes first so that the timed sample configure starts at once reaches the host. Both are written
    // before any call that waited for the restart, and neither can draw an answer.
    if (this.#settings.streaming) write({ type: 'setStreaming', version: protocolVersion, enabled: true });
    if (settings !== undefined) {
      write({
        type: 'configure',
        version: protocolVersion,
        ...settings,
        externalProcesses: [...settings.externalProcesses],
      });
    }
    this.emit('restart', {
      previous,
      hello: session.hello,
      restarts: this.#restarts,
      externalProcesses: settings?.externalProcesses ?? [],
      unconfirmed,
    });
    return session;
  }

  /**
   * Reads again, from a new treemon, the start time of each external process named with one (see the top of this
   * file), brings the settings up to date and returns the processes it could not confirm. The check is a configure
   * without timed samples and one sampleNow: the new treemon's first snapshot.
   */
  async #confirmStartTimes(session: Session, settings: NonNullable<Settings['configure']>): Promise<ExternalProcess[]> {
    const named = settings.externalProcesses.filter((process) => typeof process.startTimeMs === 'number');
    if (named.length === 0) return [];
    const byPid = settings.externalProcesses.map(({ pid }) => ({ pid }));
    let observed: Map<number, number | null>;
    try {
      void session
        .send(
          {
            type: 'configure',
            version: protocolVersion,
            rootPid: settings.rootPid,
            sampleIntervalMs: 0,
            externalProcesses: byPid,
          },
          this.#requestTimeoutMs,
        )
        .catch(() => undefined);
      const check = (await session.send(
        { type: 'sampleNow', version: protocolVersion, requestId: this.#requestId() },
        this.#requestTimeoutMs,
      )) as SnapshotMessage;
      observed = new Map(check.externalProcesses.map((process) => [process.pid, process.startTimeMs]));
    } catch {
      return named; // the new treemon did not answer; its end is handled as any other
    }
    const unconfirmed: ExternalProcess[] = [];
    settings.externalProcesses = settings.externalProcesses.map((process) => {
      if (typeof process.startTimeMs !== 'number') return process;
      const now = observed.get(process.pid);
      if (typeof now === 'number' && Math.abs(now - process.startTimeMs) <= startToleranceMs) {
        return { pid: process.pid, startTimeMs: now };
      }
      unconfirmed.push(process);
      return process;
    });
    return unconfirmed;
  }

  #finish(exit: TreemonExit): void {
    if (this.#final !== undefined) return;
    this.#final = exit;
    this.#resolveExited(exit);
    this.emit('exit', exit);
  }
}
