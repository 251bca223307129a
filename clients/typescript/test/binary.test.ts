// Where the client finds treemon: the explicit path, $TREEMON_BINARY, this platform's package, in that order;
// UnsupportedPlatformError where none applies; paths inside an Electron archive turned into their unpacked twins.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Treemon, UnsupportedPlatformError, findTreemonBinary, unpackedAsarPath } from '../src/index.js';
import type { BinaryLookup } from '../src/index.js';

/** A resolver that knows only the packages given, installed under /app/node_modules. */
function installed(...packages: string[]): (specifier: string) => string {
  return (specifier) => {
    const match = packages.find((name) => specifier === `${name}/package.json`);
    if (match === undefined)
      throw Object.assign(new Error(`Cannot find module '${specifier}'`), { code: 'MODULE_NOT_FOUND' });
    return `/app/node_modules/${match}/package.json`;
  };
}

test('the binary is looked for in order: explicit, TREEMON_BINARY, the platform package', () => {
  const everything = installed('@treemon/linux-x64', '@treemon/linux-arm64');
  const cases: { name: string; explicit?: string; lookup: BinaryLookup; expected: string }[] = [
    {
      name: 'explicit before all',
      explicit: '/opt/treemon',
      lookup: { env: { TREEMON_BINARY: '/env/treemon' }, resolvePackageFile: everything },
      expected: '/opt/treemon',
    },
    {
      name: 'TREEMON_BINARY before the package',
      lookup: { env: { TREEMON_BINARY: '/env/treemon' }, resolvePackageFile: everything },
      expected: '/env/treemon',
    },
    {
      name: 'an empty TREEMON_BINARY counts as unset',
      lookup: { env: { TREEMON_BINARY: '' }, platform: 'linux', arch: 'x64', resolvePackageFile: everything },
      expected: '/app/node_modules/@treemon/linux-x64/bin/treemon',
    },
    {
      name: "the package of this machine's architecture",
      lookup: { env: {}, platform: 'linux', arch: 'arm64', resolvePackageFile: everything },
      expected: '/app/node_modules/@treemon/linux-arm64/bin/treemon',
    },
  ];
  for (const c of cases) {
    assert.equal(findTreemonBinary(c.explicit, c.lookup), c.expected, c.name);
  }
});

test('no binary for the platform rejects with UnsupportedPlatformError naming platform and arch', () => {
  const cases = [
    {
      platform: 'darwin',
      arch: 'arm64',
      packages: ['@treemon/linux-arm64'],
      packageName: undefined,
      says: /no binary/,
    },
    { platform: 'linux', arch: 'ia32', packages: [], packageName: undefined, says: /no binary/ },
    // A supported machine whose optional package npm left out (--omit=optional, or installed for another cpu).
    {
      platform: 'linux',
      arch: 'x64',
      packages: ['@treemon/linux-arm64'],
      packageName: '@treemon/linux-x64',
      says: /not installed/,
    },
  ];
  for (const c of cases) {
    assert.throws(
      () =>
        findTreemonBinary(undefined, {
          env: {},
          platform: c.platform,
          arch: c.arch,
          resolvePackageFile: installed(...c.packages),
        }),
      (error: unknown) => {
        assert.ok(error instanceof UnsupportedPlatformError);
        assert.equal(error.name, 'UnsupportedPlatformError');
        assert.deepEqual([error.platform, error.arch, error.packageName], [c.platform, c.arch, c.packageName]);
        assert.ok(error.message.includes(`platform ${c.platform}, arch ${c.arch}`), error.message);
        assert.match(error.message, c.says);
        return true;
      },
    );
  }
});

test('Treemon.start() rejects with UnsupportedPlatformError when no binary is named or installed', async () => {
  // This checkout installs no platform package, so with TREEMON_BINARY unset there is nothing to start.
  const saved = process.env['TREEMON_BINARY'];
  delete process.env['TREEMON_BINARY'];
  try {
    await assert.rejects(Treemon.start(), (error: unknown) => {
      assert.ok(error instanceof UnsupportedPlatformError);
      assert.deepEqual([error.platform, error.arch], [process.platform, process.arch]);
      return true;
    });
  } finally {
    if (saved !== undefined) process.env['TREEMON_BINARY'] = saved;
  }
});

test('a path inside app.asar becomes the same path inside app.asar.unpacked', () => {
  const cases: [string, string][] = [
    [
      '/opt/App/resources/app.asar/node_modules/@treemon/linux-x64/bin/treemon',
      '/opt/App/resources/app.asar.unpacked/node_modules/@treemon/linux-x64/bin/treemon',
    ],
    ['app.asar/treemon', 'app.asar.unpacked/treemon'],
    ['C:\\App\\resources\\app.asar\\treemon.exe', 'C:\\App\\resources\\app.asar.unpacked\\treemon.exe'],
    // Already unpacked, or only a name that looks alike: left alone.
    ['/opt/App/resources/app.asar.unpacked/bin/treemon', '/opt/App/resources/app.asar.unpacked/bin/treemon'],
    ['/opt/myapp.asar/bin/treemon', '/opt/myapp.asar/bin/treemon'],
    ['/opt/app.asarx/bin/treemon', '/opt/app.asarx/bin/treemon'],
    ['/usr/bin/treemon', '/usr/bin/treemon'],
  ];
  for (const [path, expected] of cases) assert.equal(unpackedAsarPath(path), expected, path);
  // Every way of naming the binary goes through the rewrite.
  const inAsar = '/r/app.asar/treemon';
  assert.equal(findTreemonBinary(inAsar), '/r/app.asar.unpacked/treemon');
  assert.equal(findTreemonBinary(undefined, { env: { TREEMON_BINARY: inAsar } }), '/r/app.asar.unpacked/treemon');
  const packaged = findTreemonBinary(undefined, {
    env: {},
    platform: 'linux',
    arch: 'x64',
    resolvePackageFile: () => '/r/app.asar/node_modules/@treemon/linux-x64/package.json',
  });
  assert.equal(packaged, '/r/app.asar.unpacked/node_modules/@treemon/linux-x64/bin/treemon');
});
