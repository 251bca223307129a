// Every Node.js session shown in the repository's README and in this package's README runs as written, against the
// treemon under test, importing the package by its name as a host does.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { packageDir, treemonBinary } from './helpers.js';

const run = promisify(execFile);

/** The fenced blocks of one language (indented ones in lists too) that start treemon: they claim to be sessions. */
function sessionBlocks(path: string, language: string, starts: string): string[] {
  const blocks: string[] = [];
  let body: string[] | undefined;
  let indent = '';
  let info = '';
  for (const line of readFileSync(path, 'utf8').split('\n')) {
    const fence = /^( *)```(.*)$/.exec(line);
    if (body === undefined) {
      if (fence !== null) [indent, info, body] = [fence[1] ?? '', (fence[2] ?? '').trim(), []];
    } else if (fence !== null && fence[1] === indent && (fence[2] ?? '').trim() === '') {
      const text = body.join('\n') + '\n';
      if (info === language && text.includes(starts)) blocks.push(text);
      body = undefined;
    } else {
      body.push(line.slice(indent.length));
    }
  }
  return blocks;
}

test('the README sessions run as written', { timeout: 240_000 }, async () => {
  // Inside the package, where a module may import the package by its own name.
  const work = join(packageDir, 'dist', 'readme-sessions');
  mkdirSync(work, { recursive: true });
  try {
    for (const readme of [join(packageDir, '..', '..', 'README.md'), join(packageDir, 'README.md')]) {
      const blocks = sessionBlocks(readme, 'js', 'Treemon.start(');
      assert.ok(blocks.length > 0, `${readme} shows no Node.js session`);
      for (const [index, block] of blocks.entries()) {
        const file = join(work, `${relative(join(packageDir, '..', '..'), readme).replace(/\W/g, '-')}-${index}.mjs`);
        writeFileSync(file, block);
        const { stdout } = await run(process.execPath, [file], {
          env: { ...process.env, TREEMON_BINARY: treemonBinary },
          timeout: 60_000,
        });
        assert.notEqual(stdout.trim(), '', `${file} printed nothing`);
      }
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
