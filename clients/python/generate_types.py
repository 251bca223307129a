#!/usr/bin/env python3
"""Writes treemon_client/protocol.py, the typed half of the Python client, from treemon's JSON Schema.

From schema/messages.schema.json and schema/commands.schema.json it writes a Literal alias per string enum, a
TypedDict per object (members the schema does not require go into a total=False class, which Python 3.9
understands), and COMMAND_RULES, the table the client checks every command against before writing it, so the client
needs no schema library at run time. Only the object forms of the commands are typed: they are what the client
writes. The module is plain Python that type checkers and typing.get_type_hints read as they read any other.

Usage: generate_types.py [--check] [--schema DIR] [--module FILE]
--check writes nothing and exits with 1 when the module differs from what the schema gives now.
"""

from __future__ import annotations

import argparse
import json
import os
import pprint
import sys
import textwrap
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SCHEMA_DIR = os.path.join(HERE, "..", "..", "schema")
DEFAULT_MODULE = os.path.join(HERE, "treemon_client", "protocol.py")
WIDTH = 120

Json = Any
# Keywords that only document or that the wire format already guarantees; every other keyword must be understood,
# so that a new constraint in the schema cannot be dropped from the checks unnoticed.
IGNORED_KEYWORDS = {"description", "title", "$schema", "$comment", "examples"}


class SchemaError(Exception):
    pass


def ref_name(ref: str) -> str:
    prefix = "#/$defs/"
    if not ref.startswith(prefix):
        raise SchemaError(f"unsupported $ref {ref!r}")
    return ref[len(prefix):]


def subscript(head: str, items: List[str]) -> str:
    return f"{head}[{', '.join(items)}]"


def wrapped(prefix: str, expression: str, indent: str = "") -> List[str]:
    """`prefix + expression` as lines of at most WIDTH, broken after the commas of subscripts."""
    text = indent + prefix + expression
    if len(text) <= WIDTH or "[" not in text:
        return [text]
    opening = text.index("[") + 1
    head, body = text[:opening], text[opening:-1]
    inner = indent + "    "
    lines = [head]
    for part in [item.strip() + "," for item in split_top_level(body)]:
        if lines[-1] != head and len(lines[-1]) + 1 + len(part) <= WIDTH:
            lines[-1] += " " + part
        elif len(inner + part) <= WIDTH:
            lines.append(inner + part)
        else:
            lines += wrapped("", part[:-1], inner)
            lines[-1] += ","
    lines[-1] = lines[-1].rstrip(",")
    lines.append(indent + text[-1])
    return lines


def split_top_level(body: str) -> List[str]:
    parts, depth, start, quoted = [], 0, 0, False
    for index, char in enumerate(body):
        if char == '"':
            quoted = not quoted
        elif not quoted and char in "[(":
            depth += 1
        elif not quoted and char in "])":
            depth -= 1
        elif not quoted and char == "," and depth == 0:
            parts.append(body[start:index])
            start = index + 1
    parts.append(body[start:])
    return parts


def literal(value: Json) -> str:
    """A JSON value as a Python literal: true is True, not a name; strings keep their double quotes."""
    if isinstance(value, str):
        return json.dumps(value)
    if value is None or isinstance(value, (bool, int)):
        return repr(value)
    raise SchemaError(f"no Literal for {value!r}")


def python_type(node: Json, defs: Dict[str, Json]) -> str:
    """The annotation for a schema node, as text."""
    if "$ref" in node:
        return ref_name(node["$ref"])
    if "const" in node:
        return subscript("Literal", [literal(node["const"])])
    if "enum" in node:
        return subscript("Literal", [literal(value) for value in node["enum"]])
    if "anyOf" in node:
        return subscript("Union", [python_type(branch, defs) for branch in node["anyOf"]])
    kinds = node.get("type")
    if isinstance(kinds, list):
        names = [python_type(dict(node, type=kind), defs) for kind in kinds if kind != "null"]
        joined = names[0] if len(names) == 1 else subscript("Union", names)
        return f"Optional[{joined}]" if "null" in kinds else joined
    if kinds == "array" and "prefixItems" in node:
        # A fixed-order array of minItems to maxItems elements: one tuple type per length.
        elements = [python_type(item, defs) for item in node["prefixItems"]]
        lengths = range(node.get("minItems", 0), node.get("maxItems", len(elements)) + 1)
        tuples = [subscript("Tuple", elements[:length]) if length else "Tuple[()]" for length in lengths]
        return tuples[0] if len(tuples) == 1 else subscript("Union", tuples)
    if kinds == "array":
        return f"List[{python_type(node.get('items', {}), defs)}]"
    simple = {"integer": "int", "number": "float", "string": "str", "boolean": "bool", "null": "None"}
    if kinds in simple:
        return simple[kinds]
    raise SchemaError(f"no Python type for {node!r}")


def docstring(text: str, indent: str) -> List[str]:
    lines = textwrap.wrap(text, WIDTH - len(indent) - 6, break_on_hyphens=False)
    if len(lines) == 1:
        return [f'{indent}"""{lines[0]}"""']
    return [f'{indent}"""{lines[0]}'] + [f"{indent}{line}" for line in lines[1:]] + [f'{indent}"""']


def typed_dict(name: str, node: Json, defs: Dict[str, Json]) -> List[str]:
    if node.get("type") != "object":
        raise SchemaError(f"{name} is not an object")
    members = node.get("properties", {})
    required = set(node.get("required", ()))
    mandatory = [member for member in members if member in required]
    optional = [member for member in members if member not in required]
    lines: List[str] = []
    if optional:
        # Python 3.9 has no NotRequired: the optional members go into a subclass with total=False.
        base = f"_{name}Required"
        lines += [f"class {base}(TypedDict):"]
        lines += [f"    {member}: {python_type(members[member], defs)}" for member in mandatory] or ["    pass"]
        lines += ["", "", f"class {name}({base}, total=False):"]
        lines += docstring(node.get("description", name), "    ")
        lines += [f"    {member}: {python_type(members[member], defs)}" for member in optional]
    else:
        lines += [f"class {name}(TypedDict):"]
        lines += docstring(node.get("description", name), "    ")
        lines += [f"    {member}: {python_type(members[member], defs)}" for member in mandatory]
    return lines


def references(node: Json) -> List[str]:
    if isinstance(node, dict):
        found = [ref_name(node["$ref"])] if "$ref" in node else []
        for value in node.values():
            found += references(value)
        return found
    if isinstance(node, list):
        return [name for value in node for name in references(value)]
    return []


def dependency_order(names: List[str], defs: Dict[str, Json]) -> List[str]:
    """Every definition after the ones it refers to; otherwise in schema order."""
    ordered: List[str] = []

    def visit(name: str, path: Tuple[str, ...]) -> None:
        if name in ordered:
            return
        if name in path:
            raise SchemaError(f"recursive definition {name}")
        for used in references(defs[name]):
            visit(used, path + (name,))
        ordered.append(name)

    for name in names:
        visit(name, ())
    return ordered


def check_keywords(node: Json, understood: set[str], where: str) -> None:
    unknown = set(node) - understood - IGNORED_KEYWORDS
    if unknown:
        raise SchemaError(f"{where}: keywords the command check does not know: {sorted(unknown)}")


def optional_tail(branches: List[Json]) -> Optional[Json]:
    """A fixed-order array whose last elements may be left out is written as one exact tuple per length (strict
    validators refuse a tuple whose minItems differs from its length); as a check it is one tuple of minItems to
    maxItems elements. None when the branches are not such tuples, each the one before with one element more."""
    tuples = [branch for branch in branches if branch.get("type") == "array" and "prefixItems" in branch
              and branch.get("items") is False and branch.get("minItems") == branch.get("maxItems")
              == len(branch["prefixItems"])]
    if len(tuples) < 2 or len(tuples) != len(branches):
        return None
    longest = tuples[-1]["prefixItems"]
    for shorter, longer in zip(tuples, tuples[1:]):
        if shorter["prefixItems"] != longer["prefixItems"][:len(shorter["prefixItems"])] \
                or len(longer["prefixItems"]) != len(shorter["prefixItems"]) + 1:
            return None
    return {"type": "array", "prefixItems": longest, "minItems": len(tuples[0]["prefixItems"]),
            "maxItems": len(longest), "items": False}


def rule(node: Json, defs: Dict[str, Json], where: str) -> Tuple[Any, ...]:
    """The client's check for one schema node; see _check in treemon_client/__init__.py for what each form means."""
    if "$ref" in node:
        check_keywords(node, {"$ref"}, where)
        name = ref_name(node["$ref"])
        return rule(defs[name], defs, name)
    if "anyOf" in node:
        check_keywords(node, {"anyOf"}, where)
        folded = optional_tail(node["anyOf"])
        if folded is not None:
            return rule(folded, defs, where)
        return ("anyOf", tuple(rule(branch, defs, where) for branch in node["anyOf"]))
    if "const" in node:
        check_keywords(node, {"const", "type"}, where)
        return ("const", node["const"])
    if "enum" in node:
        check_keywords(node, {"enum", "type"}, where)
        return ("enum", tuple(node["enum"]))
    kinds = node.get("type")
    if isinstance(kinds, list):
        if len(kinds) != 2 or "null" not in kinds:
            raise SchemaError(f"{where}: only one type or one type and null is supported, not {kinds}")
        return ("nullable", rule(dict(node, type=next(kind for kind in kinds if kind != "null")), defs, where))
    if kinds == "integer":
        check_keywords(node, {"type", "minimum", "maximum"}, where)
        if "minimum" not in node or "maximum" not in node:
            raise SchemaError(f"{where}: an integer without both bounds")
        return ("integer", node["minimum"], node["maximum"])
    if kinds in ("boolean", "string"):
        check_keywords(node, {"type"}, where)
        return (kinds,)
    if kinds == "array" and "prefixItems" in node:
        check_keywords(node, {"type", "prefixItems", "items", "minItems", "maxItems"}, where)
        if node.get("items") is not False:
            raise SchemaError(f"{where}: a fixed-order array must allow no further elements")
        elements = tuple(rule(item, defs, f"{where}[{index}]") for index, item in enumerate(node["prefixItems"]))
        return ("tuple", where, elements, node.get("minItems", 0), node.get("maxItems", len(elements)))
    if kinds == "array":
        check_keywords(node, {"type", "items"}, where)
        return ("array", rule(node["items"], defs, f"{where}[]"))
    if kinds == "object":
        check_keywords(node, {"type", "properties", "required", "additionalProperties"}, where)
        members = {member: rule(value, defs, f"{where}.{member}") for member, value in node["properties"].items()}
        closed = node.get("additionalProperties", True) is False
        return ("object", where, tuple(node.get("required", ())), members, closed)
    raise SchemaError(f"{where}: no check for {node!r}")


def command_rules(commands: Json) -> Dict[str, Any]:
    defs = commands["$defs"]
    table: Dict[str, Any] = {}
    for branch in commands["oneOf"]:
        name = ref_name(branch["$ref"])
        node = defs[name]
        if node.get("type") != "object":
            continue  # array forms: the client writes object forms only
        tag = node["properties"]["type"]["const"]
        _, _, required, members, closed = rule(node, defs, name)
        if not closed:
            raise SchemaError(f"{name}: the client writes only the members it knows, so the command must be closed")
        table[tag] = (required, members)
    return table


def sample_now_snapshot(defs: Dict[str, Json]) -> List[str]:
    """The answer of sampleNow, which always carries its requestId: a history Snapshot with requestId required. The
    schema's SnapshotMessage leaves requestId optional, as a timed snapshot has none, so a host that asked would have
    to test for it; this type needs no test."""
    with_request = set(defs["SnapshotMessage"]["properties"])
    if with_request != set(defs["Snapshot"]["properties"]) | {"requestId"}:
        raise SchemaError("Snapshot is no longer SnapshotMessage without requestId; SampleNowSnapshot needs a rule")
    return ["class SampleNowSnapshot(Snapshot):",
            '    """The snapshot that answers a sampleNow: the members of a Snapshot and the request\'s requestId."""',
            "    requestId: str"]


HEADER = '''"""The protocol's types and the command checks, generated from treemon's JSON Schema.

Written by generate_types.py from schema/messages.schema.json and schema/commands.schema.json: edit the schema and
run the generator instead of editing here. treemon_client re-exports every name.
"""

from typing import Any, Dict, Final, List, Literal, Optional, Tuple, TypedDict, Union
'''


def render(schema_dir: str) -> str:
    with open(os.path.join(schema_dir, "messages.schema.json"), encoding="utf-8") as file:
        messages = json.load(file)
    with open(os.path.join(schema_dir, "commands.schema.json"), encoding="utf-8") as file:
        commands = json.load(file)

    names: List[str] = []
    lines: List[str] = []
    for schema, union in ((messages, "Message"), (commands, "Command")):
        defs = schema["$defs"]
        aliases = [name for name, node in defs.items() if node.get("type") != "object"
                   and not name.endswith("Array")]
        for name in aliases:
            lines += [""] + ["# " + line for line in textwrap.wrap(defs[name].get("description", ""), WIDTH - 2)]
            lines += wrapped(f"{name} = ", python_type(defs[name], defs))
        roots = [ref_name(branch["$ref"]) for branch in schema["oneOf"]]
        objects = [name for name in dependency_order(roots, defs)
                   if defs[name].get("type") == "object" and name not in aliases]
        objects += [name for name, node in defs.items()
                    if node.get("type") == "object" and name not in objects]  # defined but used by no root
        for name in objects:
            lines += ["", ""] + typed_dict(name, defs[name], defs)
        members = [name for name in roots if defs[name].get("type") == "object"]
        lines += ["", ""] + wrapped(f"{union} = ", subscript("Union", members))
        names += aliases + objects + [union]
        if union == "Message":
            lines += ["", ""] + sample_now_snapshot(defs)
            names.append("SampleNowSnapshot")

    lines += ["", "", "# Per command tag: the members it must carry, and the check of every member it may carry.",
              "COMMAND_RULES: Final[Dict[str, Tuple[Tuple[str, ...], Dict[str, Any]]]] = {"]
    for tag, entry in command_rules(commands).items():
        prefix = f"    {json.dumps(tag)}: "
        text = pprint.pformat(entry, width=WIDTH - len(prefix) - 1, sort_dicts=False)
        lines += [prefix + text.replace("\n", "\n" + " " * len(prefix)) + ","]
    lines += ["}"]
    names.append("COMMAND_RULES")

    exported = wrapped("__all__ = ", "[" + ", ".join(json.dumps(name) for name in names) + "]")
    return HEADER + "\n" + "\n".join(exported + lines) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--schema", default=DEFAULT_SCHEMA_DIR, help="directory of the two schema files")
    parser.add_argument("--module", default=DEFAULT_MODULE, help="the module to write")
    arguments = parser.parse_args()

    wanted = render(arguments.schema)
    try:
        with open(arguments.module, encoding="utf-8") as file:
            current: Optional[str] = file.read()
    except FileNotFoundError:
        current = None
    if arguments.check:
        if wanted != current:
            print(f"{arguments.module}: the generated types differ from the schema; run {sys.argv[0]}",
                  file=sys.stderr)
            return 1
        return 0
    if wanted != current:
        with open(arguments.module, "w", encoding="utf-8") as file:
            file.write(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
