// Turns an event into an async iterator that buffers what arrives between two reads, up to a bound in bytes, and
// ends at an end event: quietly, or by throwing the error the end event maps to.

import type { EventEmitter } from 'node:events';

/** An async iterator that also says what its bounded buffer holds and what it had to drop. */
export interface BufferedIterator<T> extends AsyncIterableIterator<T> {
  /** Items dropped, oldest first, because the buffer would otherwise have held more than its bound. */
  readonly dropped: number;
  /** The bytes of the items waiting to be read. */
  readonly bufferedBytes: number;
  /** Stops the iteration and drops what is buffered, as leaving a for-await loop does. */
  return(): Promise<IteratorResult<T, undefined>>;
}

export interface BufferedIteratorOptions<T, E> {
  readonly alreadyEnded: boolean;
  /** At most this many bytes wait; the newest item is always kept. */
  readonly maxBufferedBytes: number;
  readonly sizeOf: (value: T) => number;
  /** The error to throw once the buffered items have been read, or undefined to end quietly. */
  readonly failure: (end: E) => Error | undefined;
}

export function eventIterator<T, E>(
  emitter: EventEmitter<any>,
  event: string,
  endEvent: string,
  options: BufferedIteratorOptions<T, E>,
): BufferedIterator<T> {
  const buffered: { value: T; bytes: number }[] = [];
  let head = 0;
  const readers: Array<{ resolve: (result: IteratorResult<T, undefined>) => void; reject: (error: Error) => void }> =
    [];
  let ended = options.alreadyEnded;
  let failure: Error | undefined;
  let dropped = 0;
  let bufferedBytes = 0;

  const take = (): T | undefined => {
    if (head === buffered.length) return undefined;
    const item = buffered[head] as { value: T; bytes: number };
    head += 1;
    bufferedBytes -= item.bytes;
    if (head === buffered.length || head >= 1024) {
      buffered.splice(0, head);
      head = 0;
    }
    return item.value;
  };
  const onEvent = (value: T): void => {
    const reader = readers.shift();
    if (reader !== undefined) {
      reader.resolve({ value, done: false });
      return;
    }
    const bytes = options.sizeOf(value);
    while (head < buffered.length && bufferedBytes + bytes > options.maxBufferedBytes) {
      take();
      dropped += 1;
    }
    buffered.push({ value, bytes });
    bufferedBytes += bytes;
  };
  const end = (value?: E): void => {
    ended = true;
    if (value !== undefined) failure = options.failure(value);
    emitter.off(event, onEvent);
    emitter.off(endEvent, end);
    for (const reader of readers.splice(0)) {
      if (failure === undefined) reader.resolve({ value: undefined, done: true });
      else reader.reject(failure);
    }
  };
  if (!ended) {
    emitter.on(event, onEvent);
    emitter.once(endEvent, end);
  }

  return {
    get dropped() {
      return dropped;
    },
    get bufferedBytes() {
      return bufferedBytes;
    },
    next(): Promise<IteratorResult<T, undefined>> {
      if (head < buffered.length) return Promise.resolve({ value: take() as T, done: false });
      if (ended) {
        const error = failure;
        failure = undefined; // thrown once; the iteration is over after it
        return error === undefined ? Promise.resolve({ value: undefined, done: true }) : Promise.reject(error);
      }
      return new Promise((resolve, reject) => readers.push({ resolve, reject }));
    },
    return(): Promise<IteratorResult<T, undefined>> {
      buffered.length = 0;
      head = 0;
      bufferedBytes = 0;
      failure = undefined;
      end();
      return Promise.resolve({ value: undefined, done: true });
    },
    [Symbol.asyncIterator]() {
      return this;
    },
  };
}
