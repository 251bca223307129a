// Packs treemon's npm packages as they are published, each staged in a scratch directory so that nothing is written
// into the source tree:
//   treemon-client        the built client, README and LICENSE; no binary. Its manifest is this package's without
//                         the development fields, with optionalDependencies on every platform package below, so
//                         that npm installs the one whose os and cpu match the host.
//   @treemon/linux-x64    platforms/linux-x64's manifest with the client's engines, homepage, repository and bugs,
//                         a one-line README, the LICENSE, the licences of what the static binary contains
//                         (THIRD-PARTY-LICENSES) and the binary given, as bin/treemon
//   @treemon/linux-arm64  the same for linux-arm64
//
//   node scripts/pack.mjs <destination directory> [linux-x64=<treemon binary>] [linux-arm64=<treemon binary>]
//
// Builds the client first (into scratch). Prints each tarball's path. Refuses a binary built for another architecture than its
// package's, and platform manifests whose version is not the client's.
import { execFileSync } from 'node:child_process';
import {
  chmodSync,
  closeSync,
  copyFileSync,
  cpSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const licence = join(packageDir, '..', '..', 'LICENSE');
const thirdPartyLicences = join(packageDir, '..', '..', 'packaging', 'THIRD-PARTY-LICENSES');
// The ELF e_machine of each platform's binary.
const machines = { 'linux-x64': { code: 62, name: 'x86_64' }, 'linux-arm64': { code: 183, name: 'aarch64' } };

function fail(message) {
  console.error(`pack.mjs: ${message}`);
  process.exit(1);
}

function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

function checkMachine(binary, platform) {
  const machine = machines[platform];
  const header = Buffer.alloc(20);
  const fd = openSync(binary, 'r');
  readSync(fd, header, 0, header.length, 0);
  closeSync(fd);
  const isElf64LittleEndian = header.readUInt32BE(0) === 0x7f454c46 && header[4] === 2 && header[5] === 1;
  if (!isElf64LittleEndian || header.readUInt16LE(18) !== machine.code) {
    fail(`${binary} is not a 64-bit ELF executable for ${machine.name}, as @treemon/${platform} must carry`);
  }
}

function packStage(fill, destination) {
  const stage = mkdtempSync(join(tmpdir(), 'treemon-pack-'));
  try {
    fill(stage);
    const packed = JSON.parse(
      execFileSync('npm', ['pack', '--json', '--pack-destination', destination], { cwd: stage, encoding: 'utf8' }),
    );
    return join(destination, packed[0].filename);
  } finally {
    rmSync(stage, { recursive: true, force: true });
  }
}

const [destinationArgument, ...binaryArguments] = process.argv.slice(2);
if (destinationArgument === undefined) {
  fail('usage: node scripts/pack.mjs <destination directory> [linux-x64=<binary>] [linux-arm64=<binary>]');
}
const destination = resolve(destinationArgument);
const binaries = new Map();
for (const argument of binaryArguments) {
  const [platform, binary] = argument.split(/=(.*)/s);
  if (!(platform in machines) || !binary) fail(`not <linux-x64|linux-arm64>=<binary>: ${argument}`);
  binaries.set(platform, resolve(binary));
}

const client = readJson(join(packageDir, 'package.json'));
const platformManifests = readdirSync(join(packageDir, 'platforms'))
  .sort()
  .map((platform) => ({
    platform,
    manifest: readJson(join(packageDir, 'platforms', platform, 'package.json')),
  }));
for (const { manifest } of platformManifests) {
  if (manifest.version !== client.version) {
    fail(`${manifest.name} is version ${manifest.version}, treemon-client ${client.version}: they ship together`);
  }
}
for (const [platform, binary] of binaries) checkMachine(binary, platform);

// Compiled into scratch rather than dist/, which the client's own tests may be running from.
const built = mkdtempSync(join(tmpdir(), 'treemon-client-build-'));
process.on('exit', () => rmSync(built, { recursive: true, force: true }));
const quietly = { cwd: packageDir, stdio: ['ignore', 'ignore', 'inherit'] };
execFileSync(process.execPath, [join(packageDir, 'scripts', 'generate.mjs')], quietly);
execFileSync(
  process.execPath,
  [join(packageDir, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', 'tsconfig.json', '--outDir', built],
  quietly,
);
mkdirSync(destination, { recursive: true });

const tarballs = [];
tarballs.push(
  packStage((stage) => {
    const { private: _private, scripts: _scripts, devDependencies: _devDependencies, ...published } = client;
    published.optionalDependencies = Object.fromEntries(
      platformManifests.map(({ manifest }) => [manifest.name, manifest.version]),
    );
    writeFileSync(join(stage, 'package.json'), `${JSON.stringify(published, null, 2)}\n`);
    cpSync(join(built, 'src'), join(stage, 'dist', 'src'), { recursive: true });
    // The compiled modules are CommonJS, under a package that is "type": "module" (see commonjs-marker.mjs).
    copyFileSync(join(packageDir, 'src', 'package.json'), join(stage, 'dist', 'src', 'package.json'));
    copyFileSync(join(packageDir, 'README.md'), join(stage, 'README.md'));
    copyFileSync(licence, join(stage, 'LICENSE'));
  }, destination),
);
for (const [platform, binary] of binaries) {
  const { manifest } = platformManifests.find((entry) => entry.platform === platform);
  tarballs.push(
    packStage((stage) => {
      // What a registry page and npm's checks read comes from the client's manifest, so the packages cannot differ.
      const published = {
        ...manifest,
        engines: client.engines,
        homepage: client.homepage,
        repository: { ...client.repository, directory: `clients/typescript/platforms/${platform}` },
        bugs: client.bugs,
      };
      writeFileSync(join(stage, 'package.json'), `${JSON.stringify(published, null, 2)}\n`);
      writeFileSync(
        join(stage, 'README.md'),
        `# ${manifest.name}\n\n${manifest.description}: treemon-client depends on it optionally and starts it; ` +
          'install treemon-client rather than this package. THIRD-PARTY-LICENSES names the licences of the ' +
          'C library and C++ runtime linked into the binary.\n',
      );
      copyFileSync(licence, join(stage, 'LICENSE'));
      copyFileSync(thirdPartyLicences, join(stage, 'THIRD-PARTY-LICENSES'));
      mkdirSync(join(stage, 'bin'));
      copyFileSync(binary, join(stage, 'bin', 'treemon'));
      chmodSync(join(stage, 'bin', 'treemon'), 0o755);
    }, destination),
  );
}
console.log(tarballs.join('\n'));
