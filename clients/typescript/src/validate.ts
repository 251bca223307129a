// A small checker for the part of JSON Schema that the command schema uses. The build refuses a command schema that
// uses any other keyword (scripts/generate.mjs), so nothing in the schema is silently left unchecked.
//
// Two rules go beyond the schema because of how a JavaScript value becomes a line of JSON: integers must be safe
// integers (JSON.stringify cannot write 2^53 and above exactly, and writes 1e21 as a float), and strings must be
// well-formed UTF-16 (a lone surrogate cannot be encoded as UTF-8).

export type SchemaNode = boolean | { readonly [keyword: string]: unknown };

export interface SchemaFault {
  /** Where the fault is, as a JSON Pointer into the checked value ("" for the value itself). */
  readonly path: string;
  readonly message: string;
}

type JsonType = 'null' | 'boolean' | 'object' | 'array' | 'number' | 'integer' | 'string';

function typeOf(value: unknown): JsonType | 'undefined' | 'other' {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  switch (typeof value) {
    case 'boolean':
      return 'boolean';
    case 'string':
      return 'string';
    case 'number':
      return Number.isInteger(value) ? 'integer' : 'number';
    case 'object':
      return 'object';
    case 'undefined':
      return 'undefined';
    default:
      return 'other';
  }
}

function hasType(value: unknown, wanted: JsonType): boolean {
  const actual = typeOf(value);
  if (wanted === 'number') return (actual === 'number' && Number.isFinite(value)) || actual === 'integer';
  return actual === wanted;
}

const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

function deepEqual(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const aKeys = Object.keys(a);
  const bKeys = Object.keys(b);
  if (aKeys.length !== bKeys.length) return false;
  return aKeys.every((key) => deepEqual((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]));
}

function pointerSegment(key: string | number): string {
  return '/' + String(key).replace(/~/g, '~0').replace(/\//g, '~1');
}

function describe(value: unknown): string {
  const kind = typeOf(value);
  if (kind === 'undefined' || kind === 'other') return String(value);
  const text = JSON.stringify(value);
  return text.length > 40 ? `${text.slice(0, 37)}...` : text;
}

export class SchemaChecker {
  readonly #root: SchemaNode;

  constructor(root: SchemaNode) {
    this.#root = root;
  }

  /** Checks `value` against the definition `#/$defs/<name>`; returns the faults found, empty when it conforms. */
  checkDefinition(name: string, value: unknown): SchemaFault[] {
    return this.check({ $ref: `#/$defs/${name}` }, value);
  }

  check(schema: SchemaNode, value: unknown, path = ''): SchemaFault[] {
    if (schema === true) return [];
    if (schema === false) return [{ path, message: 'is not allowed here' }];
    const faults: SchemaFault[] = [];
    const fault = (message: string, at = path): void => {
      faults.push({ path: at, message });
    };
    const s = schema;

    if (typeof s.$ref === 'string') faults.push(...this.check(this.#resolve(s.$ref), value, path));

    if (typeof value === 'number' && !Number.isFinite(value)) fault(`${describe(value)} is not a finite number`);
    if (typeof value === 'number' && Number.isInteger(value) && !Number.isSafeInteger(value)) {
      fault(`${describe(value)} is beyond the integers that can be written exactly (2^53 - 1)`);
    }
    if (typeof value === 'string' && loneSurrogate.test(value)) fault('is not well-formed text (lone surrogate)');

    if (s.type !== undefined) {
      const types = (Array.isArray(s.type) ? s.type : [s.type]) as JsonType[];
      if (!types.some((t) => hasType(value, t))) fault(`${describe(value)} is not of type ${types.join(' or ')}`);
    }
    if ('const' in s && !deepEqual(value, s.const)) fault(`must be ${JSON.stringify(s.const)}`);
    if (Array.isArray(s.enum) && !s.enum.some((option) => deepEqual(value, option))) {
      fault(`must be one of ${s.enum.map((option) => JSON.stringify(option)).join(', ')}`);
    }

    if (typeof value === 'number') {
      if (typeof s.minimum === 'number' && value < s.minimum) fault(`${value} is below ${s.minimum}`);
      if (typeof s.maximum === 'number' && value > s.maximum) fault(`${value} is above ${s.maximum}`);
      if (typeof s.exclusiveMinimum === 'number' && value <= s.exclusiveMinimum) {
        fault(`${value} is not above ${s.exclusiveMinimum}`);
      }
      if (typeof s.exclusiveMaximum === 'number' && value >= s.exclusiveMaximum) {
        fault(`${value} is not below ${s.exclusiveMaximum}`);
      }
    }

    if (typeof value === 'string') {
      const length = [...value].length;
      if (typeof s.minLength === 'number' && length < s.minLength) fault(`is shorter than ${s.minLength}`);
      if (typeof s.maxLength === 'number' && length > s.maxLength) fault(`is longer than ${s.maxLength}`);
      if (typeof s.pattern === 'string' && !new RegExp(s.pattern, 'u').test(value)) {
        fault(`does not match ${s.pattern}`);
      }
    }

    if (Array.isArray(value)) {
      const prefix = Array.isArray(s.prefixItems) ? (s.prefixItems as SchemaNode[]) : [];
      value.forEach((item, index) => {
        const itemSchema = index < prefix.length ? prefix[index] : (s.items as SchemaNode | undefined);
        if (itemSchema !== undefined) faults.push(...this.check(itemSchema, item, path + pointerSegment(index)));
      });
      if (typeof s.minItems === 'number' && value.length < s.minItems) fault(`has fewer than ${s.minItems} items`);
      if (typeof s.maxItems === 'number' && value.length > s.maxItems) fault(`has more than ${s.maxItems} items`);
    }

    if (typeOf(value) === 'object') {
      const object = value as Record<string, unknown>;
      const properties = (s.properties ?? {}) as Record<string, SchemaNode>;
      // A member holding undefined is left out by JSON.stringify, so it counts as absent.
      const present = Object.keys(object).filter((key) => object[key] !== undefined);
      for (const name of (s.required ?? []) as string[]) {
        if (!present.includes(name)) fault(`lacks the required member "${name}"`);
      }
      for (const key of present) {
        const memberSchema = properties[key] ?? (s.additionalProperties as SchemaNode | undefined);
        if (memberSchema === false && !(key in properties)) {
          fault(`has the unknown member "${key}"`, path + pointerSegment(key));
        } else if (memberSchema !== undefined) {
          faults.push(...this.check(memberSchema, object[key], path + pointerSegment(key)));
        }
      }
    }

    if (Array.isArray(s.allOf)) {
      for (const sub of s.allOf as SchemaNode[]) faults.push(...this.check(sub, value, path));
    }
    if (Array.isArray(s.anyOf)) {
      const options = s.anyOf as SchemaNode[];
      if (!options.some((sub) => this.check(sub, value, path).length === 0)) {
        faults.push(...this.#closest(options, value, path));
      }
    }
    if (Array.isArray(s.oneOf)) {
      const options = s.oneOf as SchemaNode[];
      const matching = options.filter((sub) => this.check(sub, value, path).length === 0).length;
      if (matching === 0) faults.push(...this.#closest(options, value, path));
      if (matching > 1) fault('matches more than one of the allowed forms');
    }
    if (s.not !== undefined && this.check(s.not as SchemaNode, value, path).length === 0)
      fault('is a form not allowed here');
    return faults;
  }

  // Of several failed alternatives, the one the value most likely meant is the one whose shape fits (fewest faults
  // at the value itself, such as a wrong type or a missing member), then the one with the fewest faults.
  #closest(options: SchemaNode[], value: unknown, path: string): SchemaFault[] {
    let best: SchemaFault[] | undefined;
    let bestScore: [number, number] = [Infinity, Infinity];
    for (const option of options) {
      const faults = this.check(option, value, path);
      const score: [number, number] = [faults.filter((fault) => fault.path === path).length, faults.length];
      if (score[0] < bestScore[0] || (score[0] === bestScore[0] && score[1] < bestScore[1])) {
        best = faults;
        bestScore = score;
      }
    }
    return best !== undefined && best.length > 0 ? best : [{ path, message: 'matches none of the allowed forms' }];
  }

  #resolve(ref: string): SchemaNode {
    if (!ref.startsWith('#')) throw new Error(`schema reference ${ref} points outside the schema`);
    let node: unknown = this.#root;
    for (const raw of ref.slice(1).split('/').slice(1)) {
      const key = decodeURIComponent(raw).replace(/~1/g, '/').replace(/~0/g, '~');
      node = typeof node === 'object' && node !== null ? (node as Record<string, unknown>)[key] : undefined;
    }
    if (node === undefined) throw new Error(`schema reference ${ref} names nothing`);
    return node as SchemaNode;
  }
}
