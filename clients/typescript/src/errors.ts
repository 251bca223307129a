// The errors the client's promises reject with. Each says exactly which call it belongs to.

import type { ErrorCode } from './generated/messages.js';
import type { SchemaFault } from './validate.js';

/** How one treemon process ended. */
export interface TreemonExit {
  /** The exit status, or null when a signal ended the process. */
  readonly status: number | null;
  readonly signal: NodeJS.Signals | null;
  /** What the process wrote to standard error (its last 65536 characters). */
  readonly stderr: string;
}

/** An `error` message from treemon, attributed to the command that drew it. */
export class TreemonError extends Error {
  override readonly name = 'TreemonError';
  readonly code: ErrorCode;
  readonly recoverable: boolean;
  /** The tag of the command this error answers, e.g. "setSampleInterval". */
  readonly command: string;

  constructor(code: ErrorCode, message: string, recoverable: boolean, command: string) {
    super(message);
    this.code = code;
    this.recoverable = recoverable;
    this.command = command;
  }
}

/**
 * An `error` message that the client could pin on no call: its code is one this client does not know (a later
 * treemon may add codes), or it came where no command was known to draw one. Emitted as 'unattributedError'.
 */
export interface UnattributedError {
  readonly code: string;
  readonly message: string;
  readonly recoverable: boolean;
  /** The line as treemon wrote it. */
  readonly line: string;
}

/** treemon ended (or never started) before the call could complete. */
export class TreemonExitedError extends Error {
  override readonly name = 'TreemonExitedError';
  readonly exit: TreemonExit | undefined;

  constructor(message: string, exit?: TreemonExit) {
    const detail = exit === undefined ? '' : describeExit(exit);
    super(detail === '' ? message : `${message} (${detail})`);
    this.exit = exit;
  }
}

/** A reply did not arrive within the request's timeout. The late reply, if it comes, is discarded. */
export class TreemonTimeoutError extends Error {
  override readonly name = 'TreemonTimeoutError';
  readonly command: string;
  readonly timeoutMs: number;

  constructor(command: string, timeoutMs: number) {
    super(`${command} had no answer within ${timeoutMs} ms`);
    this.command = command;
    this.timeoutMs = timeoutMs;
  }
}

/** The client refused to write a command that does not conform to the command schema. Nothing was sent. */
export class TreemonCommandError extends TypeError {
  override readonly name = 'TreemonCommandError';
  readonly command: string;
  readonly faults: readonly SchemaFault[];

  constructor(command: string, faults: readonly SchemaFault[]) {
    const first = faults[0];
    const where = first === undefined || first.path === '' ? '' : ` at ${first.path}`;
    super(`${command} command not sent: member${where} ${first?.message ?? 'is invalid'}`);
    this.command = command;
    this.faults = faults;
  }
}

/** treemon said something the client cannot take: a first line that is not hello, another protocol version. */
export class TreemonProtocolError extends Error {
  override readonly name = 'TreemonProtocolError';
}

/**
 * No treemon binary can be found for this machine: treemon is built for no such platform and architecture, or the
 * package carrying the binary for them was not installed. Pass `binary` or set TREEMON_BINARY to use another.
 */
export class UnsupportedPlatformError extends Error {
  override readonly name = 'UnsupportedPlatformError';
  /** `process.platform` and `process.arch` of the machine, e.g. "linux" and "ia32". */
  readonly platform: string;
  readonly arch: string;
  /** The package that carries treemon for this platform when there is one, which is then not installed. */
  readonly packageName: string | undefined;

  constructor(platform: string, arch: string, packageName?: string) {
    super(
      packageName === undefined
        ? `treemon has no binary for platform ${platform}, arch ${arch} (only linux x64 and linux arm64); ` +
            'pass { binary } or set TREEMON_BINARY to a treemon built for this machine'
        : `treemon's binary for platform ${platform}, arch ${arch} comes in ${packageName}, which is not installed ` +
            '(npm installs it with treemon-client unless optional dependencies are left out); install it, or pass ' +
            '{ binary } or set TREEMON_BINARY',
    );
    this.platform = platform;
    this.arch = arch;
    this.packageName = packageName;
  }
}

export function describeExit(exit: TreemonExit): string {
  const how = exit.signal !== null ? `killed by ${exit.signal}` : `exit status ${String(exit.status)}`;
  const stderr = exit.stderr.trim();
  return stderr === '' ? how : `${how}: ${stderr}`;
}
