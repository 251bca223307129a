// The writer hands the stream no more while it asks to be drained, keeps the order, and fails what it still holds.

import assert from 'node:assert/strict';
import { Writable } from 'node:stream';
import { test } from 'node:test';

import { LineWriter } from '../src/line-writer.js';
import { Queue } from '../src/queue.js';
import { delay } from './helpers.js';

/** A stream that accepts writes into its buffer but consumes nothing until released, like a stopped reader. */
function heldStream(highWaterMark: number) {
  const received: string[] = [];
  const held: Array<(error?: Error) => void> = [];
  let releasing = false;
  const stream = new Writable({
    highWaterMark,
    write(chunk: Buffer, _encoding, callback) {
      const consume = (error?: Error): void => {
        if (error === undefined) received.push(chunk.toString());
        callback(error);
      };
      if (releasing) consume();
      else held.push(consume);
    },
    destroy(error, callback) {
      for (const consume of held.splice(0)) consume(error ?? new Error('destroyed'));
      callback(error);
    },
  });
  return {
    stream,
    received,
    release() {
      releasing = true;
      for (const consume of held.splice(0)) consume();
    },
  };
}

test('a stalled reader holds lines in the queue, not in the stream buffer, and loses none', async () => {
  const { stream, received, release } = heldStream(64);
  const writer = new LineWriter(stream);
  const lines = Array.from({ length: 200 }, (_, index) => `{"line":${index}}`);
  let written = 0;
  const all = Promise.all(lines.map((line) => writer.write(line).then(() => (written += 1))));
  await delay(20);
  // Node's stream takes one write past its mark and then asks to be drained; the writer stops there.
  assert.ok(stream.writableLength <= 64 + 16, `stream buffer ${stream.writableLength} bytes`);
  assert.ok(writer.queuedLines > 150);
  assert.ok(written < 10);
  release();
  await all;
  assert.equal(writer.queuedLines, 0);
  assert.deepEqual(received.join(''), lines.map((line) => line + '\n').join(''));
});

test('ending waits for the queued lines, and refuses lines after it', async () => {
  const { stream, received, release } = heldStream(16);
  const writer = new LineWriter(stream);
  const lines = Array.from({ length: 20 }, (_, index) => `line ${index}`);
  const all = Promise.all(lines.map((line) => writer.write(line)));
  writer.end();
  await assert.rejects(writer.write('late'), /after the end/);
  assert.equal(stream.writableEnded, false, 'the stream stays open while lines wait');
  const finished = new Promise((resolve) => stream.once('finish', resolve));
  release();
  await all;
  await finished;
  assert.equal(received.join(''), lines.map((line) => line + '\n').join(''));
});

test('a failed stream rejects the queued lines and every later one', async () => {
  const { stream } = heldStream(16);
  const writer = new LineWriter(stream);
  const queued = Array.from({ length: 10 }, (_, index) => writer.write(`line ${index}`));
  stream.destroy(new Error('EPIPE'));
  const outcomes = await Promise.allSettled(queued);
  assert.ok(outcomes.every((outcome) => outcome.status === 'rejected'));
  await assert.rejects(writer.write('late'), /EPIPE/);
});

test('the queue keeps its order across the steps where it drops what it has read', () => {
  const queue = new Queue<number>();
  const taken: number[] = [];
  let next = 0;
  // Uneven rounds of pushes and shifts pass the point where the read part is dropped many times over.
  for (const [pushes, shifts] of [
    [3000, 2500],
    [10, 400],
    [5000, 5000],
    [1, 1],
    [2048, 1024],
  ] as const) {
    for (let index = 0; index < pushes; index += 1) queue.push(next++);
    for (let index = 0; index < shifts; index += 1) taken.push(queue.shift() as number);
  }
  assert.equal(queue.length, next - taken.length);
  assert.equal(queue.peek(), taken.length);
  taken.push(...queue.takeAll());
  assert.deepEqual(
    taken,
    Array.from({ length: next }, (_, index) => index),
  );
  assert.equal(queue.shift(), undefined);
});

test('a long queue written over several turns drains in order through a small buffer', async () => {
  const received: string[] = [];
  const stream = new Writable({
    highWaterMark: 1024,
    write(chunk: Buffer, _encoding, callback) {
      received.push(chunk.toString());
      setImmediate(callback);
    },
  });
  const writer = new LineWriter(stream);
  const lines = Array.from({ length: 50_000 }, (_, index) => `{"line":${index}}`);
  const settled: Promise<void>[] = [];
  for (const [index, line] of lines.entries()) {
    settled.push(writer.write(line));
    if (index % 20_000 === 0) await delay(0); // a new turn: the lines after it form a group of their own
  }
  await Promise.all(settled);
  assert.equal(writer.queuedLines, 0);
  assert.equal(received.join(''), lines.map((line) => line + '\n').join(''));
});
