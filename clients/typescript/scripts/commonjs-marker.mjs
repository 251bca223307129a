// Copies src/package.json, which says that the client's compiled modules are CommonJS, into the folder they were
// compiled to: the package itself is "type": "module" for its tests and scripts, so without it Node.js would take the
// compiled .js files for ES modules.
//   node scripts/commonjs-marker.mjs <folder of the compiled src>
import { copyFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const packageDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const [folder] = process.argv.slice(2);
if (folder === undefined) {
  console.error('usage: node scripts/commonjs-marker.mjs <folder of the compiled src>');
  process.exit(1);
}
copyFileSync(join(packageDir, 'src', 'package.json'), join(resolve(folder), 'package.json'));
