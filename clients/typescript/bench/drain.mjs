// How fast the client hands a long queue of commands to treemon, beside how fast treemon reads the same lines.
//
//   npm run build && node bench/drain.mjs [COUNT]     (COUNT defaults to 200000; TREEMON_BINARY picks the binary)
//
// Three figures from one run, each from treemon's hello to its exit at the end of its input, so each includes
// treemon reading every line:
// - treemon alone: its standard input is a file holding the lines, which it reads as fast as it can;
// - the line writer: COUNT lines queued at once on a LineWriter over treemon's standard input;
// - the client: COUNT setStreaming calls made at once on a Treemon. Each call checks its command against the schema
//   and makes its JSON text before it queues the line; the time the calls themselves take is shown apart.
// The lines are the ones setStreaming writes, alternately enabled and not, the cheapest command treemon handles,
// so that its reading is what is measured. Lines are written in order, so the last promise settling means every one
// has been written (a failed one would end the run as an unhandled rejection).
// The three run back to back in each of nine rounds; each ratio is taken within a round, so that a shared machine's
// changing speed falls on both of its terms, and the medians over the rounds are printed. The writer should drain
// within twice the time treemon alone takes.

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { closeSync, mkdtempSync, openSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { Treemon, findTreemonBinary } from '../dist/src/index.js';
import { LineWriter } from '../dist/src/line-writer.js';

const count = Number(process.argv[2] ?? 200_000);
const rounds = 9;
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
  let last;
  for (const line of lines) last = writer.write(line);
  writer.end();
  const called = performance.now();
  await last;
  const [status] = await exited;
  if (status !== 0) throw new Error(`treemon exited with ${status}`);
  return { total: performance.now() - started, calls: called - started };
}

async function client() {
  const treemon = await Treemon.start({ binary });
  const started = performance.now();
  let last;
  for (let index = 0; index < count; index += 1) last = treemon.setStreaming(index % 2 === 0);
  const called = performance.now();
  await last;
  const exit = await treemon.close(60_000);
  if (exit.status !== 0) throw new Error(`treemon exited with ${exit.status}`);
  return { total: performance.now() - started, calls: called - started };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const work = mkdtempSync(join(tmpdir(), 'treemon-drain-'));
try {
  const file = join(work, 'commands');
  writeFileSync(file, lines.join('\n') + '\n');
  const results = [];
  for (let round = 0; round < rounds; round += 1) {
    results.push({ treemon: await treemonAlone(file), writer: await lineWriter(), client: await client() });
  }
  const alone = median(results.map((result) => result.treemon));
  console.log(`${count} commands, ${binary}, medians of ${rounds} rounds`);
  console.log(`treemon reading them from a file: ${alone.toFixed(0)} ms`);
  for (const [name, label] of [
    ['writer', 'LineWriter, write() calls and drain'],
    ['client', 'Treemon, setStreaming() calls and drain'],
  ]) {
    const total = median(results.map((result) => result[name].total));
    const calls = median(results.map((result) => result[name].calls));
    const ratio = median(results.map((result) => result[name].total / result.treemon));
    console.log(
      `${label}: ${total.toFixed(0)} ms, ${ratio.toFixed(2)} x treemon alone${ratio <= 2 ? '' : ' (over 2 x)'}; ` +
        `the calls themselves ${calls.toFixed(0)} ms`,
    );
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
