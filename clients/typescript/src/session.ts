// One running treemon process: the pipes, the hello handshake, and the pairing of every answer with the command
// that drew it.
//
// treemon answers in command order, and only three commands answer when they succeed (sampleNow, processTable,
// readHistory). The only error a well-formed version-3 command can draw is "not-configured", and only four commands
// draw it, only before the first configure. The session tracks, in the order lines are written, whether configure
// has gone out, so when it writes a command it already knows whether an answer will come and of which kind.
//
// A reply carries its query's requestId and goes to that query, wherever it stands. An `error` carries none: it
// takes the turn of the oldest command still owed an answer, and belongs to it when that command was known to draw
// one and the code is one this treemon writes. Anything else (a code a later treemon added, an error where no
// refusal was due) cannot be pinned on a call: it is reported as unattributed, and the command whose turn it took
// leaves the order, so that no later answer waits behind it. A query left without a reply that way times out alone.

import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';

import {
  TreemonError,
  TreemonExitedError,
  TreemonProtocolError,
  TreemonTimeoutError,
  type TreemonExit,
  type UnattributedError,
} from './errors.js';
import { foreignBinary } from './binary.js';
import { LineWriter } from './line-writer.js';
import { Queue } from './queue.js';
import {
  protocolVersion,
  type Command,
  type CommandType,
  type ErrorCode,
  type ErrorMessage,
  type HelloMessage,
  type HistoryChunkMessage,
  type ProcessTableMessage,
  type Snapshot,
  type SnapshotMessage,
} from './types.js';

const needsConfigure: ReadonlySet<CommandType> = new Set([
  'setExternalProcesses',
  'setSampleInterval',
  'sampleNow',
  'readHistory',
]);
const replyType = {
  sampleNow: 'snapshot',
  processTable: 'processTable',
  readHistory: 'historyChunk',
} as const satisfies Partial<Record<CommandType, string>>;

const knownErrorCodes: ReadonlySet<string> = new Set([
  'invalid-command',
  'protocol-mismatch',
  'not-configured',
] satisfies ErrorCode[]);

const stderrLimitChars = 64 * 1024;

export interface SessionEvents {
  /** A snapshot without request id: a timed sample written while streaming is on; the bytes of its line. */
  timedSnapshot(snapshot: SnapshotMessage, lineBytes: number): void;
  /** An `error` that the session could pin on no command. */
  unattributedError(error: UnattributedError): void;
  /** A line that answers nothing this session is waiting for, or is not a message at all. */
  unexpected(line: string, reason: string): void;
}

interface Pending {
  readonly command: CommandType;
  readonly requestId: string | undefined;
  /** The message type of a successful answer, or undefined when the command will draw "not-configured". */
  readonly reply: 'snapshot' | 'processTable' | 'historyChunk' | undefined;
  readonly chunks: Snapshot[];
  readonly resolve: (value: unknown) => void;
  readonly reject: (error: Error) => void;
  /** Timed out: a late answer is dropped. */
  abandoned: boolean;
  /** Still in the queue of commands owed an answer, in the order they were written. */
  ordered: boolean;
  readonly timeoutMs: number;
  /** Runs once treemon has reached the command: the answer owed before it has arrived, or that one timed out. */
  timer: NodeJS.Timeout | undefined;
}

export class Session {
  readonly hello: HelloMessage;
  readonly pid: number;
  readonly exited: Promise<TreemonExit>;
  readonly #child: ChildProcessWithoutNullStreams;
  readonly #writer: LineWriter;
  readonly #events: SessionEvents;
  /** Commands owed an answer, in write order. */
  readonly #order = new Queue<Pending>();
  /** Queries waiting for their reply, by requestId. */
  readonly #queries = new Map<string, Pending>();
  #configured = false;
  #exit: TreemonExit | undefined;
  #lastOutcome: { written: Promise<void>; type: CommandType; outcome: Promise<void> } | undefined;

  private constructor(
    child: ChildProcessWithoutNullStreams,
    hello: HelloMessage,
    exited: Promise<TreemonExit>,
    events: SessionEvents,
  ) {
    this.#child = child;
    this.hello = hello;
    this.pid = child.pid ?? hello.sidecarPid;
    this.exited = exited;
    this.#events = events;
    this.#writer = new LineWriter(child.stdin);
    void exited.then((exit) => this.#ended(exit));
  }

  /** Starts `binary` and resolves once its hello line has been read and speaks this client's protocol version. */
  static start(binary: string, startTimeoutMs: number, events: SessionEvents): Promise<Session> {
    const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text: string) => {
      stderr = (stderr + text).slice(-stderrLimitChars);
    });
    let spawnError: Error | undefined;
    const exited = new Promise<TreemonExit>((resolve) => {
      // Also reports a failed kill later on, so it stays subscribed: an 'error' without a listener is thrown.
      child.on('error', (error) => {
        spawnError ??= error;
        // A process that could not be started emits no close.
        if (child.pid === undefined) resolve({ status: null, signal: null, stderr: error.message });
      });
      child.once('close', (status, signal) => resolve({ status, signal, stderr }));
    });

    return new Promise<Session>((resolve, reject) => {
      let session: Session | undefined;
      let failed = false;
      const fail = (error: Error): void => {
        clearTimeout(timer);
        if (session === undefined && !failed) {
          failed = true;
          child.kill('SIGKILL');
          reject(error);
        }
      };
      const timer = setTimeout(
        () => fail(new TreemonExitedError(`${binary} wrote no hello within ${startTimeoutMs} ms`)),
        startTimeoutMs,
      );
      void exited.then((exit) => {
        const foreign = foreignBinary(binary);
        const reason = foreign ?? spawnError?.message ?? `${binary} ended before its hello`;
        fail(new TreemonExitedError(reason, exit));
      });

      const onLine = (line: string): void => {
        if (session !== undefined) {
          session.#onLine(line);
          return;
        }
        if (failed) return;
        const hello = parseHello(line);
        if (hello instanceof Error) {
          fail(hello);
          return;
        }
        clearTimeout(timer);
        session = new Session(child, hello, exited, events);
        resolve(session);
      };
      const lines = new LineSplitter(onLine);
      child.stdout.setEncoding('utf8');
      child.stdout.on('data', (text: string) => lines.push(text));
      child.stdout.on('end', () => {
        // treemon ends every line it writes; a rest here was cut off by its end.
        const rest = lines.rest();
        if (rest !== '' && session !== undefined) session.#events.unexpected(rest, 'unterminated last line');
      });
    });
  }

  get configured(): boolean {
    return this.#configured;
  }

  /** Commands written or queued whose answer has not arrived yet, nor is known never to come. */
  get pendingAnswers(): number {
    return this.#order.length;
  }

  /**
   * Writes a command that has already been checked against the command schema. Resolves with the answer for the
   * three queries, and once written for the others; rejects with the `error` the command draws.
   */
  send(command: Command, timeoutMs: number): Promise<unknown> {
    if (this.#exit !== undefined) {
      return Promise.reject(new TreemonExitedError(`${command.type} not sent: treemon has ended`, this.#exit));
    }
    const refused = needsConfigure.has(command.type) && !this.#configured;
    if (command.type === 'configure') this.#configured = true;
    const reply = refused ? undefined : replyType[command.type as keyof typeof replyType];
    const written = this.#writer.write(JSON.stringify(command));

    if (!refused && reply === undefined) return this.#outcomeOfWrite(written, command.type);
    // An answer is due; if the write fails, treemon has gone and its exit rejects this command.
    written.catch(() => undefined);
    return new Promise((resolve, reject) => {
      const pending: Pending = {
        command: command.type,
        requestId: requestIdOf(command),
        reply,
        chunks: [],
        resolve,
        reject,
        abandoned: false,
        ordered: true,
        timeoutMs,
        timer: undefined,
      };
      this.#order.push(pending);
      if (reply !== undefined && pending.requestId !== undefined) this.#queries.set(pending.requestId, pending);
      this.#startClocks();
    });
  }

  // treemon handles one command at a time: a command queued behind others is not even read until their answers
  // are out. So a call's clock starts when treemon reaches it, that is when every command before it owed an answer
  // has had it, or has timed out (its answer may never come); pipelined calls then do not time out while treemon
  // answers in order.
  #startClocks(): void {
    for (let index = 0; index < this.#order.length; index += 1) {
      const entry = this.#order.at(index) as Pending;
      this.#startClock(entry);
      if (!entry.abandoned) return;
    }
  }

  #startClock(pending: Pending): void {
    if (pending.timer !== undefined || pending.abandoned) return;
    pending.timer = setTimeout(() => {
      // While it keeps its turn, its late answer is still matched and dropped; out of turn, none will come.
      pending.abandoned = true;
      if (!pending.ordered) this.#forget(pending);
      pending.reject(new TreemonTimeoutError(pending.command, pending.timeoutMs));
      if (pending.ordered) this.#startClocks();
    }, pending.timeoutMs);
  }

  // The outcome of a command that answers nothing: written, or not written because treemon has ended. Lines written
  // in one turn share their write's promise, and so do commands of one type among them.
  #outcomeOfWrite(written: Promise<void>, type: CommandType): Promise<void> {
    const last = this.#lastOutcome;
    if (last !== undefined && last.written === written && last.type === type) return last.outcome;
    const outcome = written.catch(async () => {
      const exit = await this.exited;
      throw new TreemonExitedError(`${type} not written: treemon has ended`, exit);
    });
    this.#lastOutcome = { written, type, outcome };
    return outcome;
  }

  /** Closes treemon's standard input, which it takes as the end of the session (exit status 0). */
  endInput(): void {
    this.#writer.end();
  }

  kill(signal: NodeJS.Signals = 'SIGTERM'): void {
    if (this.#exit === undefined) this.#child.kill(signal);
  }

  #onLine(line: string): void {
    let message: unknown;
    try {
      message = JSON.parse(line);
    } catch {
      this.#events.unexpected(line, 'not JSON');
      return;
    }
    if (typeof message !== 'object' || message === null || !('type' in message)) {
      this.#events.unexpected(line, 'not a message');
      return;
    }
    switch (message.type) {
      case 'snapshot':
        if ('requestId' in message) this.#answerReply(line, message as SnapshotMessage);
        else this.#events.timedSnapshot(message as SnapshotMessage, Buffer.byteLength(line));
        return;
      case 'processTable':
      case 'historyChunk':
        this.#answerReply(line, message as ProcessTableMessage | HistoryChunkMessage);
        return;
      case 'error':
        this.#answerError(line, message as Partial<Record<keyof ErrorMessage, unknown>>);
        return;
      default:
        this.#events.unexpected(line, 'unknown message type');
    }
  }

  #answerError(line: string, message: Partial<Record<keyof ErrorMessage, unknown>>): void {
    const owner = this.#order.shift();
    if (owner !== undefined) owner.ordered = false;
    this.#startClocks();
    const code = String(message.code);
    if (owner === undefined || owner.reply !== undefined || !knownErrorCodes.has(code)) {
      if (owner?.abandoned === true) this.#forget(owner);
      this.#events.unattributedError({
        code,
        message: String(message.message),
        recoverable: message.recoverable === true,
        line,
      });
      return;
    }
    this.#settle(owner);
    if (!owner.abandoned) {
      const text = String(message.message);
      owner.reject(new TreemonError(code as ErrorCode, text, message.recoverable === true, owner.command));
    }
  }

  #answerReply(line: string, message: SnapshotMessage | ProcessTableMessage | HistoryChunkMessage): void {
    const owner = message.requestId === undefined ? undefined : this.#queries.get(message.requestId);
    if (owner === undefined || owner.reply !== message.type) {
      this.#events.unexpected(line, 'answers no pending command');
      return;
    }
    // Replies come in command order, so every command written before this query has been handled: one known to draw
    // an error that drew none succeeded (treemon saw it configured after all), and a query passed over will have no
    // reply; it times out alone.
    while (owner.ordered && this.#order.peek() !== owner) {
      const passed = this.#order.shift() as Pending;
      passed.ordered = false;
      this.#startClock(passed);
      if (passed.reply === undefined) {
        this.#settle(passed);
        if (!passed.abandoned) passed.resolve(undefined);
      } else if (passed.abandoned) {
        this.#forget(passed);
      }
    }
    if (message.type === 'historyChunk') {
      for (const snapshot of message.snapshots) owner.chunks.push(snapshot);
      if (!message.done) return;
    }
    if (owner.ordered) {
      this.#order.shift();
      owner.ordered = false;
      this.#startClocks();
    }
    this.#settle(owner);
    if (owner.abandoned) return;
    switch (message.type) {
      case 'snapshot':
        owner.resolve(message);
        return;
      case 'processTable':
        owner.resolve(message.processes);
        return;
      case 'historyChunk':
        owner.resolve(owner.chunks);
    }
  }

  #settle(pending: Pending): void {
    clearTimeout(pending.timer);
    this.#forget(pending);
  }

  #forget(pending: Pending): void {
    if (pending.requestId !== undefined && this.#queries.get(pending.requestId) === pending) {
      this.#queries.delete(pending.requestId);
    }
  }

  #ended(exit: TreemonExit): void {
    this.#exit = exit;
    this.#writer.fail(new TreemonExitedError('treemon has ended', exit));
    const waiting = new Set([...this.#order.takeAll(), ...this.#queries.values()]);
    for (const pending of waiting) {
      pending.ordered = false;
      this.#settle(pending);
      if (!pending.abandoned) {
        pending.reject(new TreemonExitedError(`${pending.command} had no answer: treemon has ended`, exit));
      }
    }
  }
}

/** Cuts text into lines. A long line arriving in many pieces is searched and joined once, not once per piece. */
class LineSplitter {
  readonly #onLine: (line: string) => void;
  #parts: string[] = [];

  constructor(onLine: (line: string) => void) {
    this.#onLine = onLine;
  }

  push(text: string): void {
    let start = 0;
    let end: number;
    while ((end = text.indexOf('\n', start)) >= 0) {
      this.#parts.push(text.slice(start, end));
      const line = this.#parts.join('');
      this.#parts = [];
      start = end + 1;
      this.#onLine(line);
    }
    if (start < text.length) this.#parts.push(text.slice(start));
  }

  rest(): string {
    return this.#parts.join('');
  }
}

function requestIdOf(command: Command): string | undefined {
  switch (command.type) {
    case 'sampleNow':
    case 'processTable':
    case 'readHistory':
      return command.requestId;
    default:
      return undefined;
  }
}

function parseHello(line: string): HelloMessage | TreemonProtocolError {
  let message: unknown;
  try {
    message = JSON.parse(line);
  } catch {
    return new TreemonProtocolError(`treemon's first line is not JSON: ${line.slice(0, 200)}`);
  }
  if (typeof message !== 'object' || message === null || (message as { type?: unknown }).type !== 'hello') {
    return new TreemonProtocolError(`treemon's first line is not hello: ${line.slice(0, 200)}`);
  }
  const version = (message as { version?: unknown }).version;
  if (version !== protocolVersion) {
    return new TreemonProtocolError(
      `treemon speaks protocol version ${String(version)}; this client speaks ${protocolVersion}`,
    );
  }
  return message as HelloMessage;
}
