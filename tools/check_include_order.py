#!/usr/bin/env python3
"""Fails when a quoted include crosses source folders against their one-way order.

The folders of src/ depend on each other in one direction only:

    main -> control -> history -> protocol -> sampling -> base

A file may include any header of its own folder. From another folder it may include only that folder's chief
header (the one named after the folder, e.g. "sampling/sampling.h"), and only when that folder lies below its own
in the order above. Test files under tests/<folder>/ are held to the rules of src/<folder>/, so they may use their
own folder's private headers and nothing private of any other; tests/support/ helpers may include any folder's chief
header. bench/ and fuzz/ are left out on purpose: each measures the inside of one folder and may include its private
headers.

Usage: check_include_order.py [repository root]
"""

import re
import sys
from pathlib import Path

ORDER = ["main", "control", "history", "protocol", "sampling", "base"]
RANK = {folder: rank for rank, folder in enumerate(ORDER)}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".cpp"}


def chief_header(folder: str) -> str:
    return f"{folder}/{folder}.h"


def problem(including_folder: str | None, included: str) -> str | None:
    """Why the include breaks the rules, or None when it keeps them. None as folder means any order is allowed."""
    target = included.split("/", 1)[0] if "/" in included else None
    if target not in RANK:
        return None if including_folder is None or target is not None else "includes must name their folder"
    if target == including_folder:
        return None
    if including_folder is not None and RANK[target] <= RANK[including_folder]:
        return f"{including_folder} may not depend on {target} (order: {' -> '.join(ORDER)})"
    if included != chief_header(target):
        return f"reaches a private header of {target}; include \"{chief_header(target)}\" instead"
    return None


def checked_files(root: Path) -> list[tuple[Path, str | None]]:
    """Every checked file with the folder whose rules apply to it (None: only the chief-header rule)."""
    files: list[tuple[Path, str | None]] = []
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


def main() -> int:
    root = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
    failures: list[str] = []
    for folder in ORDER:
        if not (root / "src" / chief_header(folder)).is_file():
            failures.append(f"src/{chief_header(folder)}: missing chief header of {folder}")
    for path, folder in checked_files(root):
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            reason = problem(folder, match.group(1))
            if reason is not None:
                failures.append(f'{path.relative_to(root)}:{number}: "{match.group(1)}": {reason}')
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
