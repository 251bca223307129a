// The package as a host gets it: packed with its binary, installed into an empty project, run with plain node and
// no TREEMON_BINARY; and the example host, run as it is shipped.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import {
  cpSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, sep } from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { packageDir, treemonBinary } from './helpers.js';

const run = promisify(execFile);
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';

function envWithout(name: string): NodeJS.ProcessEnv {
  const env = { ...process.env };
  delete env[name];
  return env;
}

const session = `
import { Treemon, findTreemonBinary } from 'treemon-client';
const treemon = await Treemon.start();
const table = await treemon.processTable();
await treemon.configure({ rootPid: process.pid });
const snapshot = await treemon.sampleNow();
await treemon.shutdown();
const exit = await treemon.exited;
console.log(JSON.stringify({
  binary: findTreemonBinary(),
  version: treemon.hello.version,
  tableHasHost: table.some((entry) => entry.pid === process.pid),
  sampledHost: snapshot.processes.some((sample) => sample.pid === process.pid),
  status: exit.status,
}));
`;

test(
  'the packed tarball carries treemon, installs offline into an empty project and runs',
  { timeout: 240_000 },
  async () => {
    const work = mkdtempSync(join(tmpdir(), 'treemon-pack-'));
    try {
      // Pack from a copy, so that building and packing cannot disturb the tree these tests run from.
      const copy = join(work, 'source');
      cpSync(packageDir, copy, {
        recursive: true,
        filter: (path) =>
          !/^(node_modules|dist|bin)(\/|$)|\.tgz$/.test(relative(packageDir, path).split(sep).join('/')),
      });
      symlinkSync(join(packageDir, 'node_modules'), join(copy, 'node_modules'));
      const schemaDir = join(packageDir, '..', '..', 'schema');
      const packed = await run(npm, ['pack', '--pack-destination', work], {
        cwd: copy,
        env: { ...process.env, TREEMON_BINARY: treemonBinary, TREEMON_SCHEMA_DIR: schemaDir },
      });
      const tarball = join(work, packed.stdout.trim().split('\n').at(-1) ?? '');
      assert.equal(tarball, join(work, 'treemon-client-0.1.0.tgz'));

      const project = join(work, 'host');
      mkdirSync(project);
      writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'host', private: true, type: 'module' }));
      await run(npm, ['install', '--offline', '--no-audit', '--no-fund', tarball], { cwd: project });
      const installed = join(project, 'node_modules', 'treemon-client');
      const packagedBinary = join(installed, 'bin', `${process.platform}-${process.arch}`, 'treemon');
      assert.ok((statSync(packagedBinary).mode & 0o111) !== 0, 'the packaged treemon is executable');
      assert.ok(
        readFileSync(packagedBinary).equals(readFileSync(treemonBinary)),
        'the package carries the binary built',
      );
      assert.deepEqual(readdirSync(join(project, 'node_modules')).sort(), ['.package-lock.json', 'treemon-client']);

      writeFileSync(join(project, 'session.mjs'), session);
      const { stdout } = await run(process.execPath, ['session.mjs'], {
        cwd: project,
        env: envWithout('TREEMON_BINARY'),
      });
      assert.deepEqual(JSON.parse(stdout), {
        binary: packagedBinary,
        version: 3,
        tableHasHost: true,
        sampledHost: true,
        status: 0,
      });
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  },
);

test('the example host runs its whole session', { timeout: 120_000 }, async () => {
  const { stdout } = await run(process.execPath, [join(packageDir, 'examples', 'host.mjs')], {
    cwd: packageDir,
    env: { ...process.env, TREEMON_BINARY: treemonBinary },
  });
  const lines = stdout.trim().split('\n');
  assert.match(lines[0] ?? '', /^treemon 0\.1\.0 on linux\//);
  assert.equal(lines[1], 'setSampleInterval refused: not-configured');
  assert.match(lines[2] ?? '', /^\d+ processes on this machine$/);
  assert.deepEqual(
    lines.slice(3, 6).map((line) => line.replace(/:.*/, '')),
    ['snapshot 1', 'snapshot 2', 'snapshot 3'],
  );
  // A timed sample may slip in before the on-demand one on a busy machine, so the counts are lower bounds.
  const [, sequence, held] =
    /^sample (\d+); history holds (\d+); I\/O rates for 3 processes$/.exec(lines[6] ?? '') ?? [];
  assert.ok(Number(sequence) >= 4 && Number(held) >= Number(sequence), lines[6]);
  assert.equal(lines[7], 'treemon exited with status 0');
});
