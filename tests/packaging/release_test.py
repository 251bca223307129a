#!/usr/bin/env python3
"""What tools/release.sh wrote into dist/ ($TREEMON_DIST, else the repository's dist/): every artifact of the
version, each carrying the same static binary of its architecture, and SHA256SUMS covering them all.

Per architecture: the binary is static and answers a session in an empty root (aarch64 under qemu-user); the npm
platform package holds only that binary, a README, the LICENSE and the licences of what the binary contains, with
os, cpu, engines, homepage, repository and bugs; the wheel is tagged for the architecture and carries the binary and
those licences; lintian finds no error or warning in the .deb, which asks for python3 alone, carries the binary and
compiles and removes its Python files in its maintainer scripts. The client's npm package carries no binary and
depends optionally on both platform packages.
Skipped when dist/ has not been made.
"""

from __future__ import annotations

import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import unittest
import zipfile
from typing import Dict, List

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from static_binary_test import StaticSessionChecks, run_tests  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DIST = os.environ.get("TREEMON_DIST") or os.path.join(ROOT, "dist")
QEMU = "/usr/bin/qemu-aarch64-static"


def project_version() -> str:
    with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake_lists:
        match = re.search(r"^project\(treemon VERSION ([0-9.]+)", cmake_lists.read(), re.MULTILINE)
    assert match, "no project version in CMakeLists.txt"
    return match.group(1)


VERSION = project_version()
# What each architecture is called by the kernel, npm, Debian and the wheel tags.
ARCHITECTURES = [
    {"kernel": "x86_64", "npm": "x64", "deb": "amd64", "emulator": None},
    {"kernel": "aarch64", "npm": "arm64", "deb": "arm64", "emulator": QEMU},
]


def wheel_name(kernel_arch: str) -> str:
    tags = f"manylinux_2_17_{kernel_arch}.manylinux2014_{kernel_arch}.musllinux_1_1_{kernel_arch}"
    return f"treemon_client-{VERSION}-py3-none-{tags}.whl"


def expected_files() -> Dict[str, str]:
    """Every file dist/ must hold, and what it is."""
    files = {"SHA256SUMS": "checksums", f"treemon-client-{VERSION}.tgz": "npm client",
             "THIRD-PARTY-LICENSES": "licences of what the binaries contain"}
    for arch in ARCHITECTURES:
        files[f"treemon-{VERSION}-linux-{arch['kernel']}"] = "binary"
        files[f"treemon-linux-{arch['npm']}-{VERSION}.tgz"] = "npm platform package"
        files[wheel_name(arch["kernel"])] = "wheel"
        files[f"treemon_{VERSION}-1_{arch['deb']}.deb"] = "Debian package"
    return files


def dist_path(name: str) -> str:
    return os.path.join(DIST, name)


def read_binary(arch: Dict[str, str]) -> bytes:
    return read_dist(f"treemon-{VERSION}-linux-{arch['kernel']}")


def read_dist(name: str) -> bytes:
    with open(dist_path(name), "rb") as artifact:
        return artifact.read()


def tar_members(path: str) -> Dict[str, tarfile.TarInfo]:
    with tarfile.open(path) as archive:
        return {member.name: member for member in archive.getmembers() if member.isfile()}


def tar_read(path: str, name: str) -> bytes:
    with tarfile.open(path) as archive:
        extracted = archive.extractfile(name)
        assert extracted is not None, name
        return extracted.read()


def deb_file(deb: str, path: str) -> bytes:
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        extracted = archive.extractfile(path)
        assert extracted is not None, path
        return extracted.read()


def lintian_complaints(deb: str) -> List[str]:
    checked = subprocess.run(["lintian", "--no-tag-display-limit", deb], capture_output=True, text=True)
    return [line for line in checked.stdout.splitlines() if line.startswith(("E:", "W:"))]


class ReleaseTest(StaticSessionChecks):
    def setUp(self) -> None:
        if not os.path.isfile(dist_path("SHA256SUMS")):
            self.skipTest(f"no release in {DIST}: make one with tools/release.sh")

    def test_dist_holds_every_artifact_and_the_checksums_of_all(self) -> None:
        self.assertEqual(sorted(os.listdir(DIST)), sorted(expected_files()))
        with open(dist_path("SHA256SUMS")) as sums:
            listed = dict(reversed(line.rstrip("\n").split("  ", 1)) for line in sums)
        self.assertEqual(sorted(listed), sorted(name for name in expected_files() if name != "SHA256SUMS"))
        for name, digest in listed.items():
            with open(dist_path(name), "rb") as artifact:
                self.assertEqual(hashlib.sha256(artifact.read()).hexdigest(), digest, name)

    def test_binaries_are_static_and_answer_alone(self) -> None:
        for arch in ARCHITECTURES:
            with self.subTest(arch["kernel"]):
                binary = dist_path(f"treemon-{VERSION}-linux-{arch['kernel']}")
                self.check_static(binary)
                emulator = arch["emulator"]
                if emulator and not os.path.exists(emulator):
                    self.skipTest(f"{emulator} missing (tools/install-deps.sh installs qemu-user-static)")
                self.check_runs_alone(binary, arch["kernel"], emulator)

    def test_npm_packages(self) -> None:
        client = dist_path(f"treemon-client-{VERSION}.tgz")
        client_files = tar_members(client)
        self.assertFalse([name for name in client_files if "/bin/" in name], "the client carries no binary")
        self.assertIn("package/LICENSE", client_files)
        manifest = json.loads(tar_read(client, "package/package.json"))
        self.assertEqual(manifest["version"], VERSION)
        self.assertEqual(manifest["optionalDependencies"],
                         {f"@treemon/linux-{arch['npm']}": VERSION for arch in ARCHITECTURES})
        self.assertNotIn("private", manifest)
        for arch in ARCHITECTURES:
            with self.subTest(arch["npm"]):
                package = dist_path(f"treemon-linux-{arch['npm']}-{VERSION}.tgz")
                files = tar_members(package)
                self.assertEqual(sorted(files), ["package/LICENSE", "package/README.md", "package/THIRD-PARTY-LICENSES",
                                                 "package/bin/treemon", "package/package.json"])
                self.assertEqual(tar_read(package, "package/THIRD-PARTY-LICENSES"), read_dist("THIRD-PARTY-LICENSES"))
                self.assertTrue(files["package/bin/treemon"].mode & 0o111, "bin/treemon is executable")
                self.assertEqual(tar_read(package, "package/bin/treemon"), read_binary(arch))
                platform_manifest = json.loads(tar_read(package, "package/package.json"))
                self.assertEqual((platform_manifest["name"], platform_manifest["version"]),
                                 (f"@treemon/linux-{arch['npm']}", VERSION))
                self.assertEqual((platform_manifest["os"], platform_manifest["cpu"]), (["linux"], [arch["npm"]]))
                for field in ("engines", "homepage", "bugs"):
                    self.assertEqual(platform_manifest[field], manifest[field], field)
                self.assertEqual(platform_manifest["repository"]["url"], manifest["repository"]["url"])

    def test_wheels(self) -> None:
        for arch in ARCHITECTURES:
            with self.subTest(arch["kernel"]), zipfile.ZipFile(dist_path(wheel_name(arch["kernel"]))) as wheel:
                metadata = wheel.read(f"treemon_client-{VERSION}.dist-info/WHEEL").decode()
                self.assertIn("Root-Is-Purelib: false", metadata)
                self.assertIn(f"Tag: py3-none-musllinux_1_1_{arch['kernel']}", metadata)
                self.assertEqual(wheel.read("treemon_client/bin/treemon"), read_binary(arch))
                self.assertTrue((wheel.getinfo("treemon_client/bin/treemon").external_attr >> 16) & 0o111)
                self.assertLessEqual({"treemon_client/__init__.py", "treemon_client/py.typed"}, set(wheel.namelist()))
                licences = wheel.read(f"treemon_client-{VERSION}.dist-info/THIRD-PARTY-LICENSES")
                self.assertEqual(licences, read_dist("THIRD-PARTY-LICENSES"))

    @unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("lintian"), "dpkg-deb or lintian missing")
    def test_debian_packages(self) -> None:
        for arch in ARCHITECTURES:
            with self.subTest(arch["deb"]):
                deb = dist_path(f"treemon_{VERSION}-1_{arch['deb']}.deb")
                fields = {name: subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                                               check=True).stdout.strip()
                          for name in ("Architecture", "Version", "Depends", "Maintainer")}
                self.assertEqual(fields, {"Architecture": arch["deb"], "Version": f"{VERSION}-1",
                                          "Depends": "python3 (>= 3.9)",
                                          "Maintainer": "treemon developers <developers@treemon.dev>"})
                self.assertEqual(deb_file(deb, "./usr/bin/treemon"), read_binary(arch))
                scripts = subprocess.run(["dpkg-deb", "-I", deb, "postinst", "prerm"], capture_output=True,
                                         text=True, check=True).stdout
                self.assertIn("py3compile -p treemon", scripts)
                self.assertIn("py3clean -p treemon", scripts)
                self.assertEqual(lintian_complaints(deb), [])


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
