// Where the treemon executable is found without the host having to say: treemon's binary comes in a package of its
// own per platform (@treemon/linux-x64, @treemon/linux-arm64), which npm installs beside this client as the optional
// dependency whose `os` and `cpu` match the machine.

import { closeSync, openSync, readSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { UnsupportedPlatformError } from './errors.js';

/** The package that carries treemon, by `${platform}-${arch}` as Node.js names them. */
export const platformPackages: Readonly<Record<string, string>> = {
  'linux-x64': '@treemon/linux-x64',
  'linux-arm64': '@treemon/linux-arm64',
};

/** What the lookup looks at; each defaults to this process's own. */
export interface BinaryLookup {
  readonly env?: NodeJS.ProcessEnv;
  readonly platform?: string;
  readonly arch?: string;
  /** Resolves `package/file` to a path, as require.resolve does from this client. */
  readonly resolvePackageFile?: (specifier: string) => string;
}

// This module is CommonJS (the ES module entry re-exports it), so its own require resolves from where it is installed.
const resolveFromHere = (specifier: string): string => require.resolve(specifier);

/**
 * Returns the treemon executable to start: the explicit path, else $TREEMON_BINARY, else the binary of the platform
 * package installed for this platform. An explicit path or $TREEMON_BINARY is taken as given (a wrong one fails at
 * start with the operating system's reason). Throws UnsupportedPlatformError when none applies.
 */
export function findTreemonBinary(explicit?: string, lookup: BinaryLookup = {}): string {
  if (explicit !== undefined) return unpackedAsarPath(explicit);
  const fromEnv = (lookup.env ?? process.env)['TREEMON_BINARY'];
  if (fromEnv !== undefined && fromEnv !== '') return unpackedAsarPath(fromEnv);

  const platform = lookup.platform ?? process.platform;
  const arch = lookup.arch ?? process.arch;
  const packageName = platformPackages[`${platform}-${arch}`];
  if (packageName === undefined) throw new UnsupportedPlatformError(platform, arch);
  let manifest: string;
  try {
    manifest = (lookup.resolvePackageFile ?? resolveFromHere)(`${packageName}/package.json`);
  } catch {
    throw new UnsupportedPlatformError(platform, arch, packageName);
  }
  return unpackedAsarPath(join(dirname(manifest), 'bin', 'treemon'));
}

/**
 * The path a program inside an Electron app's archive can be started from. Electron reads files inside `app.asar`
 * for the app, but the kernel cannot execute a file there: the app's packager puts such files beside the archive in
 * `app.asar.unpacked` (the `asarUnpack` setting), at the same place within it.
 */
export function unpackedAsarPath(path: string): string {
  return path.replace(/(^|[\\/])app\.asar(?=[\\/]|$)/, '$1app.asar.unpacked');
}

/** ELF e_machine values, named as `uname -m` names them. */
const elfMachines: Readonly<Record<number, string>> = {
  3: 'i386',
  8: 'mips',
  20: 'ppc',
  21: 'ppc64',
  22: 's390x',
  40: 'arm',
  62: 'x86_64',
  183: 'aarch64',
  243: 'riscv64',
};
/** `process.arch` as `uname -m` names it. */
const unameMachines: Readonly<Record<string, string>> = { x64: 'x86_64', arm64: 'aarch64', ia32: 'i386', arm: 'arm' };

/** The processor an ELF executable is built for, as `uname -m` names it; undefined for a file that is no ELF file. */
export function binaryArchitecture(path: string): string | undefined {
  const header = Buffer.alloc(20);
  let length = 0;
  try {
    const fd = openSync(path, 'r');
    try {
      length = readSync(fd, header, 0, header.length, 0);
    } finally {
      closeSync(fd);
    }
  } catch {
    return undefined;
  }
  if (length < 20 || header.readUInt32BE(0) !== 0x7f454c46) return undefined;
  const machine = header[5] === 1 ? header.readUInt16LE(18) : header.readUInt16BE(18);
  return elfMachines[machine] ?? `ELF machine ${machine}`;
}

/**
 * Why `binary` cannot run on this machine when it is an executable built for another processor, else undefined. The
 * system's own answer is a bare "Exec format error", or a shell's "cannot execute binary file".
 */
export function foreignBinary(binary: string, arch: string = process.arch): string | undefined {
  const builtFor = binaryArchitecture(binary);
  const machine = unameMachines[arch] ?? arch;
  if (builtFor === undefined || builtFor === machine) return undefined;
  return `${binary} is built for ${builtFor}; this machine is ${machine}`;
}
