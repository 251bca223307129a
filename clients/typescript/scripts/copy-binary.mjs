// Puts the treemon executable into the package (bin/<platform>-<arch>/treemon) before it is packed, from
// $TREEMON_BINARY or the repository's release build.
import { chmodSync, copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const source = resolve(process.env.TREEMON_BINARY || join(packageDir, '..', '..', 'build', 'release', 'treemon'));
if (!existsSync(source)) {
  console.error(
    `no treemon executable at ${source}: build it (cmake --build --preset release --target treemon) ` +
      'or set TREEMON_BINARY',
  );
  process.exit(1);
}
const target = join(packageDir, 'bin', `${process.platform}-${process.arch}`, 'treemon');
mkdirSync(dirname(target), { recursive: true });
copyFileSync(source, target);
chmodSync(target, 0o755);
console.log(`packed treemon from ${source}`);
