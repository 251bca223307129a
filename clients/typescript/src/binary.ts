// Where the treemon executable is found without the host having to say.

import { accessSync, constants } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// This module runs from dist/src inside the package.
const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

/** The places looked at, in order: the explicit path, $TREEMON_BINARY, the packaged binary, the repository build. */
export function binaryCandidates(explicit?: string, env: NodeJS.ProcessEnv = process.env): string[] {
  if (explicit !== undefined) return [explicit];
  const fromEnv = env['TREEMON_BINARY'];
  if (fromEnv !== undefined && fromEnv !== '') return [fromEnv];
  return [
    join(packageDir, 'bin', `${process.platform}-${process.arch}`, 'treemon'),
    // the release build of the repository this package sits in (clients/typescript)
    join(packageDir, '..', '..', 'build', 'release', 'treemon'),
  ];
}

/**
 * Returns the treemon executable to start. An explicit path or $TREEMON_BINARY is taken as given (a wrong one
 * fails at start with the operating system's reason); otherwise the first executable candidate wins.
 */
export function findTreemonBinary(explicit?: string, env: NodeJS.ProcessEnv = process.env): string {
  const candidates = binaryCandidates(explicit, env);
  if (candidates.length === 1) return candidates[0] as string;
  for (const candidate of candidates) {
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // try the next place
    }
  }
  throw new Error(
    `no treemon executable found; set TREEMON_BINARY or pass { binary }. Looked at: ${candidates.join(', ')}`,
  );
}
