#!/usr/bin/env python3
"""Writes schema/messages.host.schema.json, the profile a host validates received messages against, from
schema/messages.schema.json, the exact description of what this treemon writes.

The exact schema closes every object and every enumeration, so a message from a later treemon that adds a member or
an error code fails it. A host must take such messages (the guide asks hosts to ignore members and codes they do
not know), so the host profile is the exact schema with five things opened, and nothing else:

- a message of a type it does not name is taken (a version 3 object whose type is another string), as a host
  ignores it; a message of a known type is still checked exactly;
- objects accept members they do not name (every named member keeps its type, range and whether it is required),
  but for `requestId` in a history snapshot, which treemon never writes there, so that a host can rely on it;
- an error `code` may be any string (the three known codes are listed in its description);
- a process `status` may be any string (a host treats a status it does not know as unknown);
- each capability may be true or false (a later treemon, or one for another system, may lack a measurement).

Deriving the profile keeps the two from drifting apart: every other check, from the protocol version to the range
of every count, is the exact schema's own.

Usage: generate_host_schema.py [--check] [--schema DIR]
--check writes nothing and exits with 1 when the committed profile differs from what the exact schema gives now.
"""

from __future__ import annotations

import argparse
import copy
import json
import os
import sys
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SCHEMA_DIR = os.path.join(HERE, "..", "schema")
EXACT_NAME = "messages.schema.json"
HOST_NAME = "messages.host.schema.json"

Json = Any


def open_objects(node: Json) -> None:
    """Drops `additionalProperties: false` everywhere below node, in place."""
    if isinstance(node, dict):
        if node.get("additionalProperties") is False:
            del node["additionalProperties"]
        for value in node.values():
            open_objects(value)
    elif isinstance(node, list):
        for value in node:
            open_objects(value)


def any_string(node: Json, known: str) -> Json:
    return {"description": f"{node['description']} {known}", "type": "string"}


def host_profile(exact: Json) -> Json:
    profile = copy.deepcopy(exact)
    profile["title"] = "TreemonMessageForHosts"
    profile["description"] = (
        "What a host validates the lines treemon writes against: the exact message schema (messages.schema.json) "
        "with room for what a later treemon may add. A message of an unknown type is taken (the host ignores it), "
        "objects accept members they do not name (but a history snapshot no requestId), an error code and a process "
        "status may be any string, and a capability may be true or false; everything else is checked exactly as in "
        "messages.schema.json. Generated from it by tools/generate_host_schema.py.")
    defs = profile["$defs"]
    open_objects(profile)
    known_types = [defs[ref["$ref"].rsplit("/", 1)[1]]["properties"]["type"]["const"] for ref in profile["oneOf"]]
    defs["UnknownMessage"] = {
        "description": "A message of a type this treemon does not write, which a later one may: the host ignores it "
                       "(the guide's rule 5.10). Only its version and that its type is text are checked.",
        "type": "object",
        "properties": {
            "version": {"description": "Protocol version, always 3.", "type": "integer", "const": 3},
            "type": {"description": f"Any type but the known ones: {', '.join(known_types)}.", "type": "string",
                     "not": {"enum": known_types}},
        },
        "required": ["version", "type"],
    }
    profile["oneOf"].append({"$ref": "#/$defs/UnknownMessage"})
    # Open as it is, a history snapshot would take a requestId; treemon never writes one there, and a host tells a
    # sampleNow answer by it, so the profile keeps refusing it.
    defs["Snapshot"]["properties"]["requestId"] = False
    defs["ErrorCode"] = any_string(
        defs["ErrorCode"], "A later treemon may add codes: a code the host does not know is still an error.")
    defs["ProcessStatus"] = any_string(
        defs["ProcessStatus"], "Any other text is a state the host does not know; it is not an error.")
    for capability in defs["Capabilities"]["properties"].values():
        del capability["const"]
        capability["description"] = capability["description"].replace(
            " Always true.", " True from this treemon. A later treemon, or one for another system, may write false: "
            "the host then does not rely on the members the flag names.")
    return profile


def render(schema_dir: str) -> str:
    with open(os.path.join(schema_dir, EXACT_NAME), encoding="utf-8") as file:
        exact = json.load(file)
    return json.dumps(host_profile(exact), indent=2, ensure_ascii=False) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    parser.add_argument("--schema", default=DEFAULT_SCHEMA_DIR, help="the directory of the schema files")
    arguments = parser.parse_args()

    wanted = render(arguments.schema)
    target = os.path.join(arguments.schema, HOST_NAME)
    try:
        with open(target, encoding="utf-8") as file:
            current = file.read()
    except FileNotFoundError:
        current = None
    if arguments.check:
        if wanted != current:
            print(f"{target} differs from what {EXACT_NAME} gives; run {sys.argv[0]}", file=sys.stderr)
            return 1
        return 0
    if wanted != current:
        with open(target, "w", encoding="utf-8") as file:
            file.write(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
