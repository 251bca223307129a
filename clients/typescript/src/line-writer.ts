// Writes lines to a stream one after another, never handing the stream more while it asks to be drained, so a
// treemon that stops reading holds the host's lines back in this queue instead of in an ever-growing stream buffer.
//
// Draining n queued lines takes time linear in n: the queue takes from its head in constant time, and the lines
// waiting when the stream can take more go to it joined, as many as fit below its high-water mark (one at least), in
// one write whose completion settles each of them.

import type { Writable } from 'node:stream';

import { Queue } from './queue.js';

interface QueuedLine {
  readonly line: string;
  readonly resolve: () => void;
  readonly reject: (error: Error) => void;
}

function settle(lines: readonly QueuedLine[], error: Error | null | undefined): void {
  if (error === undefined || error === null) for (const line of lines) line.resolve();
  else for (const line of lines) line.reject(error);
}

export class LineWriter {
  readonly #stream: Writable;
  readonly #queue = new Queue<QueuedLine>();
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
    return this.#queue.length;
  }

  /** Resolves once the line has been written to the stream's descriptor; rejects when the stream failed. */
  write(line: string): Promise<void> {
    if (this.#failure !== undefined) return Promise.reject(this.#failure);
    if (this.#ending) return Promise.reject(new Error('line written after the end of the stream'));
    return new Promise<void>((resolve, reject) => {
      this.#queue.push({ line, resolve, reject });
      // Lines written in one turn of the event loop go out together once it ends.
      if (this.#queue.length === 1) queueMicrotask(() => this.#pump());
    });
  }

  /** Ends the stream once every line handed to write() so far has been given to it. */
  end(): void {
    this.#ending = true;
    this.#pump();
  }

  /** Rejects everything still queued with `error`; later writes reject at once. */
  fail(error: Error): void {
    this.#failure ??= error;
    settle(this.#queue.takeAll(), this.#failure);
  }

  #pump(): void {
    while (!this.#awaitingDrain && this.#failure === undefined) {
      const first = this.#queue.shift();
      if (first === undefined) {
        if (this.#ending && !this.#stream.writableEnded) this.#stream.end();
        return;
      }
      const room = this.#stream.writableHighWaterMark - this.#stream.writableLength;
      const batch = [first];
      let length = first.line.length + 1;
      for (let next = this.#queue.peek(); next !== undefined; next = this.#queue.peek()) {
        if (length + next.line.length + 1 > room) break;
        length += next.line.length + 1;
        batch.push(this.#queue.shift() as QueuedLine);
      }
      const text = batch.length === 1 ? first.line + '\n' : batch.map((queued) => queued.line).join('\n') + '\n';
      const mayContinue = this.#stream.write(text, (error) => settle(batch, error));
      if (!mayContinue) this.#awaitingDrain = true;
    }
  }
}
