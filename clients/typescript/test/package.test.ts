// The packages as a host gets them: treemon-client and the two platform packages packed by scripts/pack.mjs,
// installed offline into an empty project the way npm installs them from the registry (the client's optional
// dependencies resolved to the packed tarballs), run with plain node and no TREEMON_BINARY; and the example host, run
// as it is shipped. The arm64 package is packed from $TREEMON_AARCH64_BINARY and its binary run under qemu-user.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { packageDir, readmeBlocks, treemonBinary } from './helpers.js';

const run = promisify(execFile);
const aarch64Binary = process.env['TREEMON_AARCH64_BINARY'] ?? '';
const qemu = '/usr/bin/qemu-aarch64-static';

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

// The same session from a CommonJS host, as an Electron main process or an older tool chain writes it.
const commonJsSession = `
const { Treemon, TreemonExitedError } = require('treemon-client');
(async () => {
  const treemon = await Treemon.start();
  await treemon.configure({ rootPid: process.pid });
  const snapshot = await treemon.sampleNow();
  await treemon.shutdown();
  const exit = await treemon.exited;
  const esm = await import('treemon-client');
  console.log(JSON.stringify({
    sampledHost: snapshot.processes.some((sample) => sample.pid === process.pid),
    status: exit.status,
    oneCopy: esm.Treemon === Treemon && esm.TreemonExitedError === TreemonExitedError,
  }));
})();
`;

// A typed host, checked by TypeScript's node16 resolution as CommonJS (.cts) and as an ES module (.mts).
const typedHost = `
import { Treemon, type SnapshotMessage } from 'treemon-client';
export async function sample(): Promise<number> {
  const treemon = await Treemon.start();
  await treemon.configure({ rootPid: process.pid });
  const snapshot: SnapshotMessage = await treemon.sampleNow();
  await treemon.shutdown();
  return snapshot.processes.length;
}
`;

let work = '';
const tarballs: Record<string, string> = {};

/** An empty project depending on the packed client, whose optional dependencies npm resolves to the tarballs. */
async function installProject(name: string, npmOptions: string[] = []): Promise<string> {
  const project = join(work, name);
  mkdirSync(project);
  const overrides: Record<string, string> = {};
  for (const platform of ['linux-x64', 'linux-arm64']) {
    if (tarballs[platform] !== undefined) overrides[`@treemon/${platform}`] = `file:${tarballs[platform]}`;
  }
  writeFileSync(
    join(project, 'package.json'),
    JSON.stringify({
      name,
      private: true,
      type: 'module',
      dependencies: { 'treemon-client': `file:${tarballs['client']}` },
      overrides,
    }),
  );
  await run('npm', ['install', '--offline', '--no-audit', '--no-fund', ...npmOptions], { cwd: project });
  return project;
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'treemon-pack-'));
  const binaries = [`linux-x64=${treemonBinary}`];
  if (existsSync(aarch64Binary)) binaries.push(`linux-arm64=${aarch64Binary}`);
  const { stdout } = await run(process.execPath, [join(packageDir, 'scripts', 'pack.mjs'), work, ...binaries]);
  const [client, x64, arm64] = stdout.trim().split('\n');
  assert.deepEqual([client, x64], [join(work, 'treemon-client-0.1.0.tgz'), join(work, 'treemon-linux-x64-0.1.0.tgz')]);
  Object.assign(tarballs, { client, 'linux-x64': x64 });
  if (arm64 !== undefined) tarballs['linux-arm64'] = arm64;
});

after(() => rmSync(work, { recursive: true, force: true }));

test(
  'the client and the x64 package install offline into an empty project and run a session',
  { timeout: 240_000 },
  async () => {
    const project = await installProject('host');
    // Only the package whose cpu matches this machine is installed; the client carries no binary.
    assert.deepEqual(readdirSync(join(project, 'node_modules')).sort(), [
      '.package-lock.json',
      '@treemon',
      'treemon-client',
    ]);
    assert.deepEqual(readdirSync(join(project, 'node_modules', '@treemon')), ['linux-x64']);
    const installedClient = join(project, 'node_modules', 'treemon-client');
    assert.deepEqual(readdirSync(installedClient).sort(), ['LICENSE', 'README.md', 'dist', 'package.json']);
    const platformPackage = join(project, 'node_modules', '@treemon', 'linux-x64');
    assert.deepEqual(readdirSync(platformPackage).sort(), [
      'LICENSE',
      'README.md',
      'THIRD-PARTY-LICENSES',
      'bin',
      'package.json',
    ]);
    const packagedBinary = join(platformPackage, 'bin', 'treemon');
    assert.ok((statSync(packagedBinary).mode & 0o111) !== 0, 'the packaged treemon is executable');
    assert.ok(readFileSync(packagedBinary).equals(readFileSync(treemonBinary)), 'the package carries the binary built');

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
  },
);

test('a CommonJS host requires the client; TypeScript node16 resolves it as CommonJS and as an ES module', {
  timeout: 240_000,
}, async (t) => {
  const project = await installProject('commonjs-host');
  writeFileSync(join(project, 'session.cjs'), commonJsSession);
  // This Node.js, and Debian's Node.js 18 where scripts/debian-node18.sh has unpacked it at $TREEMON_NODE18.
  const nodes = [process.execPath];
  const node18 = process.env['TREEMON_NODE18'] ?? '';
  if (existsSync(node18)) nodes.push(node18);
  else t.diagnostic(`no Node.js 18 at ${node18 || '$TREEMON_NODE18'}: scripts/debian-node18.sh unpacks Debian's`);
  for (const node of nodes) {
    const { stdout } = await run(node, ['session.cjs'], { cwd: project, env: envWithout('TREEMON_BINARY') });
    assert.deepEqual(JSON.parse(stdout), { sampledHost: true, status: 0, oneCopy: true }, node);
  }

  const misuse = 'export const wrong: string = (null as unknown as SnapshotMessage).sequence;\n';
  for (const extension of ['cts', 'mts']) {
    writeFileSync(join(project, `host.${extension}`), typedHost);
    writeFileSync(join(project, `misuse.${extension}`), typedHost + misuse);
  }
  const tsc = join(packageDir, 'node_modules', 'typescript', 'bin', 'tsc');
  const options = ['--strict', '--noEmit', '--module', 'node16', '--moduleResolution', 'node16', '--target', 'es2022'];
  // The client's declarations name Node.js's own types: a host compiles them with @types/node, as the README says.
  const types = ['--typeRoots', join(packageDir, 'node_modules', '@types'), '--types', 'node'];
  await run(process.execPath, [tsc, ...options, ...types, 'host.cts', 'host.mts'], { cwd: project });
  for (const extension of ['cts', 'mts']) {
    await assert.rejects(
      run(process.execPath, [tsc, ...options, ...types, `misuse.${extension}`], { cwd: project }),
      (error: { stdout: string }) => /error TS2322: Type 'number' is not assignable to type 'string'/.test(error.stdout),
    );
  }
});

test(
  'the arm64 package installs for an arm64 host and its binary says hello under qemu',
  { timeout: 240_000 },
  async (t) => {
    if (tarballs['linux-arm64'] === undefined || !existsSync(qemu)) {
      t.skip(
        `needs an aarch64 treemon in TREEMON_AARCH64_BINARY (${aarch64Binary || 'unset'}) and ${qemu}: ` +
          'cmake --preset static-aarch64 && cmake --build --preset static-aarch64 --target treemon',
      );
      return;
    }
    // npm's --cpu installs for another machine, as when an Electron app is packaged for arm64 on x64.
    const project = await installProject('arm64-host', ['--cpu=arm64']);
    assert.deepEqual(readdirSync(join(project, 'node_modules', '@treemon')), ['linux-arm64']);
    writeFileSync(
      join(project, 'where.mjs'),
      "import { findTreemonBinary } from 'treemon-client';\n" +
        "console.log(findTreemonBinary(undefined, { env: {}, arch: 'arm64' }));\n",
    );
    const { stdout: where } = await run(process.execPath, ['where.mjs'], { cwd: project });
    const binary = where.trim();
    assert.equal(binary, join(project, 'node_modules', '@treemon', 'linux-arm64', 'bin', 'treemon'));
    const { stdout } = await run(qemu, [binary, '--version']);
    assert.equal(stdout, 'treemon 0.1.0 (protocol 3)\n');
    const hello = await new Promise<string>((resolve, reject) => {
      const child = execFile(qemu, [binary], (error, out) => (error ? reject(error) : resolve(out)));
      child.stdin?.end();
    });
    assert.match(hello, /^\{"version":3,"type":"hello",.*"platform":"linux","arch":"aarch64",/);
  },
);

test(
  "the README's install from the tarballs makes a lock file that installs on x64 and on arm64, either way round",
  { timeout: 240_000 },
  async (t) => {
    if (tarballs['linux-arm64'] === undefined) {
      t.skip(`needs an aarch64 treemon in TREEMON_AARCH64_BINARY (${aarch64Binary || 'unset'})`);
      return;
    }
    const [commands] = readmeBlocks(join(packageDir, '..', '..', 'README.md'), 'sh', 'npm install ./treemon-client');
    assert.ok(commands !== undefined, "the README shows no install from the tarballs");
    const installed = (project: string): string[] => readdirSync(join(project, 'node_modules', '@treemon'));
    // The README's commands as written, in a project holding the tarballs, on a machine of each architecture (npm's
    // cpu setting stands in for an arm64 machine); then npm ci of that lock file for each architecture.
    for (const [made, other] of [['x64', 'arm64'], ['arm64', 'x64']] as const) {
      const project = join(work, `tarballs-made-on-${made}`);
      mkdirSync(project);
      writeFileSync(join(project, 'package.json'), JSON.stringify({ name: 'host', private: true, type: 'module' }));
      for (const tarball of Object.values(tarballs)) copyFileSync(tarball, join(project, basename(tarball)));
      const npm = { ...process.env, npm_config_offline: 'true', npm_config_cpu: made };
      await run('sh', ['-e', '-c', commands], { cwd: project, env: npm });
      assert.deepEqual(installed(project), [`linux-${made}`]);
      for (const cpu of [made, other]) {
        rmSync(join(project, 'node_modules'), { recursive: true });
        await run('npm', ['ci', '--no-audit', '--no-fund'], { cwd: project, env: { ...npm, npm_config_cpu: cpu } });
        assert.deepEqual(installed(project), [`linux-${cpu}`], `npm ci for ${cpu} of a lock file made on ${made}`);
      }
      if (made === 'arm64') {
        // Installed for x64 last: the host runs a session with the binary npm picked.
        writeFileSync(join(project, 'session.mjs'), session);
        const { stdout } = await run(process.execPath, ['session.mjs'], {
          cwd: project,
          env: envWithout('TREEMON_BINARY'),
        });
        assert.equal(JSON.parse(stdout).binary, join(project, 'node_modules', '@treemon', 'linux-x64', 'bin', 'treemon'));
      }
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
