// Turns an event into an async iterator that buffers what arrives between two reads and ends at an end event.

import type { EventEmitter } from 'node:events';

export function eventIterator<T>(
  emitter: EventEmitter<any>,
  event: string,
  endEvent: string,
  alreadyEnded: boolean,
): AsyncIterableIterator<T> {
  const buffered: T[] = [];
  const readers: Array<(result: IteratorResult<T, undefined>) => void> = [];
  let ended = alreadyEnded;

  const onEvent = (value: T): void => {
    const reader = readers.shift();
    if (reader !== undefined) reader({ value, done: false });
    else buffered.push(value);
  };
  const end = (): void => {
    if (!ended) {
      ended = true;
    }
    emitter.off(event, onEvent);
    emitter.off(endEvent, end);
    for (const reader of readers.splice(0)) reader({ value: undefined, done: true });
  };
  if (!ended) {
    emitter.on(event, onEvent);
    emitter.once(endEvent, end);
  }

  return {
    next(): Promise<IteratorResult<T, undefined>> {
      const value = buffered.shift();
      if (value !== undefined) return Promise.resolve({ value, done: false });
      if (ended) return Promise.resolve({ value: undefined, done: true });
      return new Promise((resolve) => readers.push(resolve));
    },
    return(): Promise<IteratorResult<T, undefined>> {
      buffered.length = 0;
      end();
      return Promise.resolve({ value: undefined, done: true });
    },
    [Symbol.asyncIterator]() {
      return this;
    },
  };
}
