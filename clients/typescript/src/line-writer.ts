// Writes lines to a stream one after another, never handing the stream more while it asks to be drained, so a
// treemon that stops reading holds the host's lines back in this queue instead of in an ever-growing stream buffer.

import type { Writable } from 'node:stream';

interface QueuedLine {
  readonly text: string;
  readonly settle: (error?: Error) => void;
}

export class LineWriter {
  readonly #stream: Writable;
  #queue: QueuedLine[] = [];
  #awaitingDrain = false;
  #ending = false;
  #failure: Error | undefined;

  constructor(stream: Writable) {
    this.#stream = stream;
    // A reader that went away shows up as EPIPE here; without a listener it would be thrown.
    stream.on('error', (error: Error) => this.fail(error));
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
      this.#queue.push({ text: line + '\n', settle: (error) => (error === undefined ? resolve() : reject(error)) });
      this.#pump();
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
    const queued = this.#queue;
    this.#queue = [];
    for (const line of queued) line.settle(this.#failure);
  }

  #pump(): void {
    while (!this.#awaitingDrain && this.#failure === undefined) {
      const line = this.#queue.shift();
      if (line === undefined) {
        if (this.#ending && !this.#stream.writableEnded) this.#stream.end();
        return;
      }
      const mayContinue = this.#stream.write(line.text, (error) => line.settle(error ?? undefined));
      if (!mayContinue) {
        this.#awaitingDrain = true;
        this.#stream.once('drain', () => {
          this.#awaitingDrain = false;
          this.#pump();
        });
      }
    }
  }
}
