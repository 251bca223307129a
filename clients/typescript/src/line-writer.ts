// Writes lines to a stream one after another, never handing the stream more while it asks to be drained, so a
// treemon that stops reading holds the host's lines back in this queue instead of in an ever-growing stream buffer.
//
// Draining n queued lines takes time linear in n, with little allocation per line, since a host may queue
// hundreds of thousands: the queue takes from its head in constant time; the lines waiting when the stream can take
// more go to it joined, as many as fit below its high-water mark (one at least), in one write, at the end of the
// turn of the event loop or as soon as they fill a write, so that treemon reads while the host is still writing;
// and the lines written in one turn share one promise, settled once the last of them has been written.

import type { Writable } from 'node:stream';

import { Queue } from './queue.js';

/** The lines written in one turn of the event loop, and the promise they share. */
interface Group {
  readonly promise: Promise<void>;
  readonly resolve: () => void;
  readonly reject: (error: Error) => void;
  /** How many lines had been handed to write() when the group closed; it settles once that many are written. */
  lastLine: number;
}

function openGroup(): Group {
  let resolve: () => void = () => undefined;
  let reject: (error: Error) => void = () => undefined;
  const promise = new Promise<void>((resolvePromise, rejectPromise) => {
    resolve = resolvePromise;
    reject = rejectPromise;
  });
  return { promise, resolve, reject, lastLine: Infinity };
}

export class LineWriter {
  readonly #stream: Writable;
  readonly #lines = new Queue<string>();
  /** Groups not yet settled, oldest first; the last may still be open. */
  readonly #groups = new Queue<Group>();
  #open: Group | undefined;
  #handed = 0;
  #written = 0;
  /** The length of the queued lines, line feeds included. */
  #queuedChars = 0;
  #awaitingDrain = false;
  #ending = false;
  #failure: Error | undefined;

  constructor(stream: Writable) {
    this.#stream = stream;
    // A reader that went away shows up as EPIPE here; without a listener it would be thrown.
    stream.on('error', (error: Error) => this.fail(error));
    stream.on('drain', () => {
      this.#awaitingDrain = false;
      this.#pump();
    });
  }

  /** Lines handed to write() but not yet to the stream. */
  get queuedLines(): number {
    return this.#lines.length;
  }

  /**
   * Resolves once the line has been written to the stream's descriptor, together with the lines written in the same
   * turn of the event loop; rejects when the stream failed before all of them were written.
   */
  write(line: string): Promise<void> {
    if (this.#failure !== undefined) return Promise.reject(this.#failure);
    if (this.#ending) return Promise.reject(new Error('line written after the end of the stream'));
    this.#lines.push(line);
    this.#handed += 1;
    this.#queuedChars += line.length + 1;
    let group = this.#open;
    if (group === undefined) {
      group = openGroup();
      this.#open = group;
      this.#groups.push(group);
      queueMicrotask(() => {
        this.#closeOpenGroup();
        this.#pump();
      });
    }
    if (!this.#awaitingDrain && this.#queuedChars >= this.#stream.writableHighWaterMark) this.#pump();
    return group.promise;
  }

  /** Ends the stream once every line handed to write() so far has been given to it. */
  end(): void {
    this.#ending = true;
    this.#closeOpenGroup();
    this.#pump();
  }

  /** Rejects everything still queued with `error`; later writes reject at once. */
  fail(error: Error): void {
    this.#failure ??= error;
    this.#lines.takeAll();
    this.#queuedChars = 0;
    this.#open = undefined;
    for (const group of this.#groups.takeAll()) group.reject(this.#failure);
  }

  #closeOpenGroup(): void {
    if (this.#open === undefined) return;
    this.#open.lastLine = this.#handed;
    this.#open = undefined;
    this.#settleWritten();
  }

  #settleWritten(): void {
    for (let group = this.#groups.peek(); group !== undefined; group = this.#groups.peek()) {
      if (group.lastLine > this.#written) return;
      this.#groups.shift();
      group.resolve();
    }
  }

  #pump(): void {
    while (!this.#awaitingDrain && this.#failure === undefined) {
      const first = this.#lines.shift();
      if (first === undefined) {
        if (this.#ending && !this.#stream.writableEnded) this.#stream.end();
        return;
      }
      const room = this.#stream.writableHighWaterMark - this.#stream.writableLength;
      const batch = [first];
      let length = first.length + 1;
      for (let next = this.#lines.peek(); next !== undefined; next = this.#lines.peek()) {
        if (length + next.length + 1 > room) break;
        length += next.length + 1;
        batch.push(this.#lines.shift() as string);
      }
      this.#queuedChars -= length;
      const mayContinue = this.#stream.write(batch.join('\n') + '\n', (error) => {
        if (error !== null && error !== undefined) {
          this.fail(error);
          return;
        }
        this.#written += batch.length;
        this.#settleWritten();
      });
      if (!mayContinue) this.#awaitingDrain = true;
    }
  }
}
