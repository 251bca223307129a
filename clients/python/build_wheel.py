#!/usr/bin/env python3
"""Builds a wheel of treemon-client into OUTDIR, offline, with the build tools Debian ships (python3-build,
python3-setuptools, python3-wheel): with --binary, the platform wheel carrying that static treemon; without, the
client alone. The sources are staged in a scratch directory, so nothing is written into the source tree. Prints the
wheel's path.

    /usr/bin/python3 clients/python/build_wheel.py --binary build/static-x86_64/treemon dist/
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
LICENSE = os.path.join(HERE, "..", "..", "LICENSE")
# What the static binary contains besides treemon's own code, and their licences: carried by every platform wheel.
THIRD_PARTY_LICENSES = os.path.join(HERE, "..", "..", "packaging", "THIRD-PARTY-LICENSES")
SOURCES = ("pyproject.toml", "setup.py", "README.md")


def build_wheel(outdir: str, binary: str | None) -> str:
    os.makedirs(outdir, exist_ok=True)
    before = set(os.listdir(outdir))
    with tempfile.TemporaryDirectory(prefix="treemon-wheel-") as stage:
        for name in SOURCES:
            shutil.copy(os.path.join(HERE, name), stage)
        shutil.copy(LICENSE, stage)
        package = os.path.join(stage, "treemon_client")
        shutil.copytree(os.path.join(HERE, "treemon_client"), package,
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "bin"))
        if binary:
            shutil.copy(THIRD_PARTY_LICENSES, stage)
            os.mkdir(os.path.join(package, "bin"))
            shutil.copy(binary, os.path.join(package, "bin", "treemon"))
            os.chmod(os.path.join(package, "bin", "treemon"), 0o755)
        built = subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--wheel", "--outdir",
                                os.path.abspath(outdir), stage], capture_output=True, text=True)
        if built.returncode != 0:
            sys.stderr.write(built.stdout + built.stderr)
            raise SystemExit(f"building the wheel failed (exit status {built.returncode})")
    wheels = sorted(set(os.listdir(outdir)) - before)
    if len(wheels) != 1:
        raise SystemExit(f"expected one new wheel in {outdir}, found {wheels or 'none'}")
    return os.path.join(outdir, wheels[0])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", help="a static treemon to carry (makes a platform wheel)")
    parser.add_argument("outdir")
    arguments = parser.parse_args()
    print(build_wheel(arguments.outdir, arguments.binary))


if __name__ == "__main__":
    main()
