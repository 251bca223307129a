#!/usr/bin/env python3
"""Writes packaging/THIRD-PARTY-LICENSES, the licences of what the static treemon contains, for every artifact
that carries that binary outside a .deb (the npm platform packages, the platform wheels, dist/).

The static binary holds, besides treemon's own code, parts of the GNU C Library and of GCC's C++ runtime and support
library. The Debian package's copyright file (packaging/debian/copyright) names each with its licence; on a Debian
system it may refer to the full text of the GPL-3, the LGPL-2.1 and the Apache-2.0 in /usr/share/common-licenses,
which an npm package or a wheel cannot. So this file is that copyright file followed by those full texts, read
from /usr/share/common-licenses of the Debian machine that writes it.

Usage: third_party_licenses.py [--check]
--check writes nothing and exits with 1 when the committed file differs from what the sources give now.
"""

from __future__ import annotations

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
COPYRIGHT = os.path.join(HERE, "debian", "copyright")
TARGET = os.path.join(HERE, "THIRD-PARTY-LICENSES")
COMMON_LICENSES = "/usr/share/common-licenses"

PREAMBLE = """\
Licences of what the treemon executable contains

The treemon executable is linked statically, so that it runs on any Linux of its architecture. Besides treemon's
own code (LICENSE: the Expat licence, also known as the MIT licence) it contains parts of the GNU C Library and of
GCC's C++ runtime and support library. Below is the notice that names each with its copyright holders and licence
(in Debian's copyright format, where usr/bin/treemon is the treemon executable), then the complete text of each
licence it names by reference only.
"""


def referenced_licences(copyright_text: str) -> list[str]:
    """The licences the copyright file gives by a path under /usr/share/common-licenses, in order of appearance."""
    names = re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+-]+?)'", copyright_text)
    return list(dict.fromkeys(names))


def render() -> str:
    with open(COPYRIGHT, encoding="utf-8") as file:
        copyright_text = file.read()
    parts = [PREAMBLE, "=" * 79, copyright_text.rstrip("\n")]
    for name in referenced_licences(copyright_text):
        with open(os.path.join(COMMON_LICENSES, name), encoding="utf-8") as file:
            text = file.read()
        parts += ["", "=" * 79, f"The complete text of {name} (/usr/share/common-licenses/{name} above)", "",
                  text.rstrip("\n")]
    return "\n".join(parts) + "\n"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    arguments = parser.parse_args()
    wanted = render()
    try:
        with open(TARGET, encoding="utf-8") as file:
            current: str | None = file.read()
    except FileNotFoundError:
        current = None
    if arguments.check:
        if wanted != current:
            print(f"{TARGET} differs from what {COPYRIGHT} gives; run {sys.argv[0]}", file=sys.stderr)
            return 1
        return 0
    if wanted != current:
        with open(TARGET, "w", encoding="utf-8") as file:
            file.write(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main())
