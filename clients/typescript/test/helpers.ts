// Shared fixtures: the treemon under test, a process tree with a busy child, waiting for events, and the blocks a
// README shows.

import { spawn, type ChildProcess } from 'node:child_process';
import { once, type EventEmitter } from 'node:events';
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

/** The package directory (tests run from dist/test). */
export const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** The binary under test: $TREEMON_BINARY, else the repository's release build. */
export const treemonBinary =
  process.env['TREEMON_BINARY'] || resolve(packageDir, '..', '..', 'build', 'release', 'treemon');

export interface BusyTree {
  readonly rootPid: number;
  readonly busyPid: number;
  stop(): void;
}

/** A root process that sleeps, with one child that burns CPU. Both end with stop(). */
export async function startBusyTree(): Promise<BusyTree> {
  const script =
    "const c = require('node:child_process').spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' });" +
    'console.log(c.pid); setInterval(() => {}, 1000);';
  const root: ChildProcess = spawn(process.execPath, ['-e', script], {
    stdio: ['ignore', 'pipe', 'inherit'],
    detached: true,
  });
  const lines = createInterface({ input: root.stdout! });
  const [line] = (await once(lines, 'line')) as [string];
  lines.close();
  const rootPid = root.pid!;
  return {
    rootPid,
    busyPid: Number(line),
    stop() {
      try {
        process.kill(-rootPid, 'SIGKILL');
      } catch {
        // already gone
      }
    },
  };
}

/** Resolves with the first emitted value that satisfies `accept`. */
export function nextEvent<T>(
  emitter: EventEmitter<any>,
  event: string,
  accept: (value: T) => boolean = () => true,
): Promise<T> {
  return new Promise((resolvePromise) => {
    const listener = (value: T): void => {
      if (!accept(value)) return;
      emitter.off(event, listener);
      resolvePromise(value);
    };
    emitter.on(event, listener);
  });
}

export function delay(ms: number): Promise<void> {
  return new Promise((resolvePromise) => setTimeout(resolvePromise, ms));
}

/** The fenced blocks of one language in a README (indented ones in lists too) that contain `text`. */
export function readmeBlocks(path: string, language: string, text: string): string[] {
  const blocks: string[] = [];
  let body: string[] | undefined;
  let indent = '';
  let info = '';
  for (const line of readFileSync(path, 'utf8').split('\n')) {
    const fence = /^( *)```(.*)$/.exec(line);
    if (body === undefined) {
      if (fence !== null) [indent, info, body] = [fence[1] ?? '', (fence[2] ?? '').trim(), []];
    } else if (fence !== null && fence[1] === indent && (fence[2] ?? '').trim() === '') {
      if (info === language && body.join('\n').includes(text)) blocks.push(body.join('\n') + '\n');
      body = undefined;
    } else {
      body.push(line.slice(indent.length));
    }
  }
  return blocks;
}
