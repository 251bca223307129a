// How fast the client hands a long queue of commands to treemon, beside how fast treemon reads the same lines.
//
//   npm run build && node bench/drain.mjs [COUNT]     (COUNT defaults to 200000; TREEMON_BINARY picks the binary)
//
// Three figures from one run, each the median of five rounds, each from treemon's hello to its exit at the end of
// its input, so each includes treemon reading every line:
// - treemon alone: its standard input is a file holding the lines, which it reads as fast as it can;
// - the line writer: COUNT lines queued at once on a LineWriter over treemon's standard input;
// - the client: COUNT setStreaming calls made at once on a Treemon (the command check and JSON text included).
// The lines are the ones setStreaming writes, alternately enabled and not, the cheapest command treemon handles,
// so that its reading is what is measured. The client and the writer should stay within twice treemon alone.

import { spawn } from 'node:child_process';
import { mkdtempSync, openSync, closeSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';
import { createInterface } from 'node:readline';

import { Treemon, findTreemonBinary } from '../dist/src/index.js';
import { LineWriter } from '../dist/src/line-writer.js';

const count = Number(process.argv[2] ?? 200_000);
const rounds = 5;
const binary = findTreemonBinary();
const lines = Array.from({ length: count }, (_, index) =>
  JSON.stringify({ type: 'setStreaming', version: 3, enabled: index % 2 === 0 }),
);

/** Starts treemon on the given standard input and resolves once its hello has been read. */
async function startTreemon(stdin) {
  const child = spawn(binary, [], { stdio: [stdin, 'pipe', 'inherit'] });
  const exited = once(child, 'exit');
  const reader = createInterface({ input: child.stdout });
  await once(reader, 'line');
  reader.on('line', (line) => {
    throw new Error(`treemon answered a command of the benchmark: ${line}`);
  });
  return { child, exited };
}

async function treemonAlone(file) {
  const descriptor = openSync(file, 'r');
  try {
    const { exited } = await startTreemon(descriptor);
    const started = performance.now();
    const [status] = await exited;
    if (status !== 0) throw new Error(`treemon exited with ${status}`);
    return performance.now() - started;
  } finally {
    closeSync(descriptor);
  }
}

async function lineWriter() {
  const { child, exited } = await startTreemon('pipe');
  const writer = new LineWriter(child.stdin);
  const started = performance.now();
  const written = lines.map((line) => writer.write(line));
  writer.end();
  await Promise.all(written);
  const [status] = await exited;
  if (status !== 0) throw new Error(`treemon exited with ${status}`);
  return performance.now() - started;
}

async function client() {
  const treemon = await Treemon.start({ binary });
  const started = performance.now();
  const written = Array.from({ length: count }, (_, index) => treemon.setStreaming(index % 2 === 0));
  await Promise.all(written);
  const exit = await treemon.close(60_000);
  if (exit.status !== 0) throw new Error(`treemon exited with ${exit.status}`);
  return performance.now() - started;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const work = mkdtempSync(join(tmpdir(), 'treemon-drain-'));
try {
  const file = join(work, 'commands');
  writeFileSync(file, lines.join('\n') + '\n');
  const times = { treemon: [], writer: [], client: [] };
  // Interleaved, so that a change in the machine's speed falls on all three alike.
  for (let round = 0; round < rounds; round += 1) {
    times.treemon.push(await treemonAlone(file));
    times.writer.push(await lineWriter());
    times.client.push(await client());
  }
  const alone = median(times.treemon);
  console.log(`${count} commands, ${binary}, median of ${rounds} rounds`);
  console.log(`treemon reading them from a file: ${alone.toFixed(0)} ms`);
  for (const [name, label] of [
    ['writer', 'LineWriter queue drained'],
    ['client', 'Treemon.setStreaming calls drained'],
  ]) {
    const taken = median(times[name]);
    const ratio = taken / alone;
    console.log(
      `${label}: ${taken.toFixed(0)} ms, ${ratio.toFixed(2)} x treemon alone${ratio <= 2 ? '' : ' (over 2 x)'}`,
    );
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
