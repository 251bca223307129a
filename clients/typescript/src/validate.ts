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
  if (typeof key === 'number') return `/${key}`;
  return key.includes('~') || key.includes('/') ? '/' + key.replace(/~/g, '~0').replace(/\//g, '~1') : '/' + key;
}

function describe(value: unknown): string {
  const kind = typeOf(value);
  if (kind === 'undefined' || kind === 'other') return String(value);
  const text = JSON.stringify(value);
  return text.length > 40 ? `${text.slice(0, 37)}...` : text;
}

export class SchemaChecker {
  readonly #root: SchemaNode;
  /** Every reference resolved so far: a host may write a command per line of a long queue. */
  readonly #resolved = new Map<string, SchemaNode>();
  readonly #definitions = new Map<string, SchemaNode>();

  constructor(root: SchemaNode) {
    this.#root = root;
  }

  /** Checks `value` against the definition `#/$defs/<name>`; returns the faults found, empty when it conforms. */
  checkDefinition(name: string, value: unknown): SchemaFault[] {
    const faults: SchemaFault[] = [];
    let definition = this.#definitions.get(name);
    if (definition === undefined) {
      definition = this.#resolve(`#/$defs/${name}`);
      this.#definitions.set(name, definition);
    }
    this.#checkInto(definition, value, '', faults);
    return faults;
  }

  check(schema: SchemaNode, value: unknown, path = ''): SchemaFault[] {
    const faults: SchemaFault[] = [];
    this.#checkInto(schema, value, path, faults);
    return faults;
  }

  // Adds the faults of `value` to `faults`. A host may write a command per line of a long queue, so a value that
  // conforms costs no allocation beyond the paths of its members.
  #checkInto(schema: SchemaNode, value: unknown, path: string, faults: SchemaFault[]): void {
    if (schema === true) return;
    if (schema === false) {
      faults.push({ path, message: 'is not allowed here' });
      return;
    }
    const s = schema;

    if (typeof s.$ref === 'string') this.#checkInto(this.#resolve(s.$ref), value, path, faults);

    if (typeof value === 'number' && !Number.isFinite(value)) {
      faults.push({ path, message: `${describe(value)} is not a finite number` });
    }
    if (typeof value === 'number' && Number.isInteger(value) && !Number.isSafeInteger(value)) {
      faults.push({
        path,
        message: `${describe(value)} is beyond the integers that can be written exactly (2^53 - 1)`,
      });
    }
    if (typeof value === 'string' && loneSurrogate.test(value)) {
      faults.push({ path, message: 'is not well-formed text (lone surrogate)' });
    }

    if (s.type !== undefined) {
      const fits = Array.isArray(s.type)
        ? (s.type as JsonType[]).some((type) => hasType(value, type))
        : hasType(value, s.type as JsonType);
      if (!fits) {
        const types = (Array.isArray(s.type) ? s.type : [s.type]) as JsonType[];
        faults.push({ path, message: `${describe(value)} is not of type ${types.join(' or ')}` });
      }
    }
    if ('const' in s && !deepEqual(value, s.const))
      faults.push({ path, message: `must be ${JSON.stringify(s.const)}` });
    if (Array.isArray(s.enum) && !s.enum.some((option) => deepEqual(value, option))) {
      const options = s.enum.map((option) => JSON.stringify(option)).join(', ');
      faults.push({ path, message: `must be one of ${options}` });
    }

    if (typeof value === 'number') {
      if (typeof s.minimum === 'number' && value < s.minimum) {
        faults.push({ path, message: `${value} is below ${s.minimum}` });
      }
      if (typeof s.maximum === 'number' && value > s.maximum) {
        faults.push({ path, message: `${value} is above ${s.maximum}` });
      }
      if (typeof s.exclusiveMinimum === 'number' && value <= s.exclusiveMinimum) {
        faults.push({ path, message: `${value} is not above ${s.exclusiveMinimum}` });
      }
      if (typeof s.exclusiveMaximum === 'number' && value >= s.exclusiveMaximum) {
        faults.push({ path, message: `${value} is not below ${s.exclusiveMaximum}` });
      }
    }

    if (
      typeof value === 'string' &&
      (s.minLength !== undefined || s.maxLength !== undefined || s.pattern !== undefined)
    ) {
      const length = [...value].length;
      if (typeof s.minLength === 'number' && length < s.minLength) {
        faults.push({ path, message: `is shorter than ${s.minLength}` });
      }
      if (typeof s.maxLength === 'number' && length > s.maxLength) {
        faults.push({ path, message: `is longer than ${s.maxLength}` });
      }
      if (typeof s.pattern === 'string' && !new RegExp(s.pattern, 'u').test(value)) {
        faults.push({ path, message: `does not match ${s.pattern}` });
      }
    }

    if (Array.isArray(value)) {
      const prefix = Array.isArray(s.prefixItems) ? (s.prefixItems as SchemaNode[]) : [];
      for (let index = 0; index < value.length; index += 1) {
        const itemSchema = index < prefix.length ? prefix[index] : (s.items as SchemaNode | undefined);
        if (itemSchema !== undefined) this.#checkInto(itemSchema, value[index], path + pointerSegment(index), faults);
      }
      if (typeof s.minItems === 'number' && value.length < s.minItems) {
        faults.push({ path, message: `has fewer than ${s.minItems} items` });
      }
      if (typeof s.maxItems === 'number' && value.length > s.maxItems) {
        faults.push({ path, message: `has more than ${s.maxItems} items` });
      }
    }

    if (typeOf(value) === 'object') {
      const object = value as Record<string, unknown>;
      const properties = (s.properties ?? {}) as Record<string, SchemaNode>;
      // A member holding undefined is left out by JSON.stringify, so it counts as absent.
      for (const name of (s.required ?? []) as string[]) {
        if (!Object.hasOwn(object, name) || object[name] === undefined) {
          faults.push({ path, message: `lacks the required member "${name}"` });
        }
      }
      for (const key of Object.keys(object)) {
        if (object[key] === undefined) continue;
        const known = Object.hasOwn(properties, key);
        const memberSchema = known ? properties[key] : (s.additionalProperties as SchemaNode | undefined);
        if (memberSchema === false && !known) {
          faults.push({ path: path + pointerSegment(key), message: `has the unknown member "${key}"` });
        } else if (memberSchema !== undefined) {
          this.#checkInto(memberSchema, object[key], path + pointerSegment(key), faults);
        }
      }
    }

    if (Array.isArray(s.allOf)) {
      for (const sub of s.allOf as SchemaNode[]) this.#checkInto(sub, value, path, faults);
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
      if (matching > 1) faults.push({ path, message: 'matches more than one of the allowed forms' });
    }
    if (s.not !== undefined && this.check(s.not as SchemaNode, value, path).length === 0) {
      faults.push({ path, message: 'is a form not allowed here' });
    }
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
    const known = this.#resolved.get(ref);
    if (known !== undefined) return known;
    if (!ref.startsWith('#')) throw new Error(`schema reference ${ref} points outside the schema`);
    let node: unknown = this.#root;
    for (const raw of ref.slice(1).split('/').slice(1)) {
      const key = decodeURIComponent(raw).replace(/~1/g, '/').replace(/~0/g, '~');
      node = typeof node === 'object' && node !== null ? (node as Record<string, unknown>)[key] : undefined;
    }
    if (node === undefined) throw new Error(`schema reference ${ref} names nothing`);
    this.#resolved.set(ref, node as SchemaNode);
    return node as SchemaNode;
  }
}
