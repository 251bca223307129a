// The second validator: compiles every schema in schema/ with ajv in strict mode (a strict-mode warning fails too)
// and answers, for each case read from standard input, whether the named schema takes the instance.
//
//   stdin:  {"cases": [{"schema": "messages.host.schema.json", "instance": {...}}, ...]}
//   stdout: {"compiled": ["commands.schema.json", ...], "valid": [true, false, ...]}
//
// ajv comes from the TypeScript client's development tools (npm ci in clients/typescript).
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const require = createRequire(join(root, 'clients', 'typescript', 'package.json'));
const Ajv2020 = require('ajv/dist/2020').default;

const fail = (message) => {
  throw new Error(`ajv strict mode: ${message}`);
};
const schemaDir = join(root, 'schema');
const validators = new Map();
for (const name of readdirSync(schemaDir).filter((file) => file.endsWith('.schema.json')).sort()) {
  const ajv = new Ajv2020({ strict: true, allErrors: true, logger: { log() {}, warn: fail, error: fail } });
  validators.set(name, ajv.compile(JSON.parse(readFileSync(join(schemaDir, name), 'utf8'))));
}
const { cases } = JSON.parse(readFileSync(0, 'utf8'));
const valid = cases.map(({ schema, instance }) => {
  const validate = validators.get(schema);
  if (validate === undefined) throw new Error(`no schema ${schema}`);
  return validate(instance);
});
process.stdout.write(`${JSON.stringify({ compiled: [...validators.keys()], valid })}\n`);
