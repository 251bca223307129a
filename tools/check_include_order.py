#!/usr/bin/env python3
"""Fails when a quoted include crosses source folders against their one-way order, or a chief header re-exports
what no other folder uses.

The folders of src/ stand in layers, and a folder depends only on the layers below its own:

    main -> control -> history | protocol | sampling -> procfs -> values -> base

Folders of one layer are siblings and do not include each other. A file may include any header of its own folder.
From another folder it may include only that folder's chief header (the one named after the folder, e.g.
"sampling/sampling.h"), and only when that folder lies in a lower layer. Test files under tests/<folder>/ are held
to the rules of src/<folder>/, so they may use their own folder's private headers and nothing private of any other;
tests/support/ helpers may include any folder's chief header. bench/ and fuzz/ are left out on purpose: each
measures the inside of one folder and may include its private headers.

A chief header says what it hands to other folders on each include line it re-exports ("// re-exports Sampler,
Snapshot"). Every name listed there must be used by a file of another folder (sources, or tests outside the
folder's own), so the contract does not grow past what the house needs.

Usage: check_include_order.py [repository root]
"""

from __future__ import annotations

import re
import sys
from pathlib import Path
from typing import Dict, List, Optional, Tuple

LAYERS = [["main"], ["control"], ["history", "protocol", "sampling"], ["procfs"], ["values"], ["base"]]
RANK = {folder: rank for rank, layer in enumerate(LAYERS) for folder in layer}
ORDER_TEXT = " -> ".join(" | ".join(layer) for layer in LAYERS)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
REEXPORT = re.compile(r'^\s*#\s*include\s*"[^"]+"\s*//\s*re-exports\s+(.*)$')
CONTINUATION = re.compile(r"^\s*//\s*(.*)$")
# A name the contract hands out: a type (Sampler), a function or variable in camel case (readProcessTable), or a
# constant (kMaxNameBytes). Plain lower-case words in the comment are prose.
EXPORTED_NAME = re.compile(r"\b(?:[A-Z][A-Za-z0-9_]*|[a-z][a-z0-9]*[A-Z][A-Za-z0-9_]*)\b")
SOURCE_SUFFIXES = {".h", ".cpp"}


def chief_header(folder: str) -> str:
    return f"{folder}/{folder}.h"


def problem(including_folder: Optional[str], included: str) -> Optional[str]:
    """Why the include breaks the rules, or None when it keeps them. None as folder means any order is allowed."""
    target = included.split("/", 1)[0] if "/" in included else None
    if target not in RANK:
        return None if including_folder is None or target is not None else "includes must name their folder"
    if target == including_folder:
        return None
    if including_folder is not None and RANK[target] == RANK[including_folder]:
        return f"{including_folder} and {target} are siblings and may not include each other (order: {ORDER_TEXT})"
    if including_folder is not None and RANK[target] < RANK[including_folder]:
        return f"{including_folder} may not depend on {target} (order: {ORDER_TEXT})"
    if included != chief_header(target):
        return f"reaches a private header of {target}; include \"{chief_header(target)}\" instead"
    return None


def checked_files(root: Path) -> List[Tuple[Path, Optional[str]]]:
    """Every checked file with the folder whose rules apply to it (None: only the chief-header rule)."""
    files: List[Tuple[Path, Optional[str]]] = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix in SOURCE_SUFFIXES:
            files.append((path, path.relative_to(root / "src").parts[0]))
    for path in sorted((root / "tests").rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES:
            continue
        folder = path.relative_to(root / "tests").parts[0]
        if folder in RANK:
            files.append((path, folder))
        elif folder == "support":
            files.append((path, None))
    return files


def reexported_names(chief: Path) -> List[Tuple[int, str]]:
    """The names a chief header lists after "re-exports", with the line each stands on."""
    names: List[Tuple[int, str]] = []
    in_list = False
    for number, line in enumerate(chief.read_text(encoding="utf-8").splitlines(), start=1):
        match = REEXPORT.match(line)
        if match:
            in_list = True
            text = match.group(1)
        elif in_list and CONTINUATION.match(line) and not line.lstrip().startswith("#"):
            text = CONTINUATION.match(line).group(1)  # type: ignore[union-attr]
        else:
            in_list = False
            continue
        names.extend((number, name) for name in EXPORTED_NAME.findall(text))
    return names


def unused_reexports(root: Path, files: List[Tuple[Path, Optional[str]]]) -> List[str]:
    texts: Dict[Path, str] = {path: path.read_text(encoding="utf-8") for path, _ in files}
    failures: List[str] = []
    # No folder lies above the top one: its chief header serves the entry point and the folder's own tests.
    for layer in LAYERS[1:]:
        for folder in layer:
            chief = root / "src" / chief_header(folder)
            if not chief.is_file():
                continue
            outside = [text for path, owner in files if owner != folder for text in [texts[path]]]
            for number, name in reexported_names(chief):
                word = re.compile(rf"\b{re.escape(name)}\b")
                if not any(word.search(text) for text in outside):
                    failures.append(f"src/{chief_header(folder)}:{number}: re-exports {name}, which no other folder uses")
    return failures


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    failures: List[str] = []
    for folder in RANK:
        if not (root / "src" / chief_header(folder)).is_file():
            failures.append(f"src/{chief_header(folder)}: missing chief header of {folder}")
    files = checked_files(root)
    for path, owner in files:
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            reason = problem(owner, match.group(1))
            if reason is not None:
                failures.append(f'{path.relative_to(root)}:{number}: "{match.group(1)}": {reason}')
    failures.extend(unused_reexports(root, files))
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
