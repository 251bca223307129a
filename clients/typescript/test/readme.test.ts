// Every Node.js session shown in the repository's README and in this package's README runs as written, against the
// treemon under test, importing the package by its name as a host does.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { packageDir, readmeBlocks, treemonBinary } from './helpers.js';

const run = promisify(execFile);

test('the README sessions run as written', { timeout: 240_000 }, async () => {
  // Inside the package, where a module may import the package by its own name.
  const work = join(packageDir, 'dist', 'readme-sessions');
  mkdirSync(work, { recursive: true });
  try {
    for (const readme of [join(packageDir, '..', '..', 'README.md'), join(packageDir, 'README.md')]) {
      const blocks = readmeBlocks(readme, 'js', 'Treemon.start(');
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
