#!/usr/bin/env python3
"""Where find_treemon looks, in order: $TREEMON_BINARY, the binary a platform wheel installed inside the package,
`treemon` on PATH. Each case runs a copy of the package laid out as an installation would be, with stand-in
binaries, so the real environment plays no part. And a binary of another architecture is reported as one."""

from __future__ import annotations

import importlib.util
import os
import platform
import shutil
import struct
import sys
import tempfile
import unittest
from types import ModuleType
from typing import Dict, Optional
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from treemon_client import Treemon, TreemonBinaryError  # noqa: E402


def executable(path: str, content: bytes = b"#!/bin/sh\n") -> str:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(content)
    os.chmod(path, 0o755)
    return path


def elf_header(machine: int) -> bytes:
    """The first 64 bytes of a little-endian 64-bit ELF executable for `machine`: enough for the kernel to refuse it."""
    return b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HHI", 2, machine, 1) + bytes(40)


class FindTreemonTest(unittest.TestCase):
    def setUp(self) -> None:
        self.root = tempfile.mkdtemp(prefix="treemon-find-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.site = os.path.join(self.root, "site-packages")
        shutil.copytree(os.path.join(HERE, "treemon_client"), os.path.join(self.site, "treemon_client"),
                        ignore=shutil.ignore_patterns("__pycache__", "bin"))

    def installed_module(self) -> ModuleType:
        module_spec = importlib.util.spec_from_file_location(
            "installed_treemon_client", os.path.join(self.site, "treemon_client", "__init__.py"),
            submodule_search_locations=[os.path.join(self.site, "treemon_client")])
        assert module_spec is not None and module_spec.loader is not None
        module = importlib.util.module_from_spec(module_spec)
        sys.modules["installed_treemon_client"] = module
        self.addCleanup(lambda: sys.modules.pop("installed_treemon_client", None))
        module_spec.loader.exec_module(module)
        return module

    def test_lookup_order(self) -> None:
        packaged = os.path.join(self.site, "treemon_client", "bin", "treemon")
        named = executable(os.path.join(self.root, "named", "treemon"))
        on_path = executable(os.path.join(self.root, "on-path", "treemon"))
        path = os.path.dirname(on_path)
        cases: list[tuple[str, bool, Dict[str, str], Optional[str]]] = [
            ("TREEMON_BINARY before everything", True, {"TREEMON_BINARY": named, "PATH": path}, named),
            ("then the wheel's binary", True, {"TREEMON_BINARY": "", "PATH": path}, packaged),
            ("then PATH", False, {"TREEMON_BINARY": "", "PATH": path}, on_path),
            ("none anywhere", False, {"TREEMON_BINARY": "", "PATH": self.root}, None),
        ]
        for name, has_packaged, environment, expected in cases:
            with self.subTest(name):
                if has_packaged:
                    executable(packaged)
                elif os.path.exists(packaged):
                    os.remove(packaged)
                with mock.patch.dict(os.environ, environment):
                    module = self.installed_module()
                    if expected is None:
                        with self.assertRaisesRegex(FileNotFoundError, "platform wheel"):
                            module.find_treemon()
                    else:
                        self.assertEqual(module.find_treemon(), expected)

    def test_a_binary_of_another_architecture_is_reported_with_both_architectures(self) -> None:
        machine = platform.machine()
        other = (183, "aarch64") if machine != "aarch64" else (62, "x86_64")
        cases = [(f"built for {other[1]}", elf_header(other[0])),
                 ("not an executable this system can start", b"\x00\x01 no format the kernel knows\n")]
        for index, (what, content) in enumerate(cases):
            with self.subTest(what):
                binary = executable(os.path.join(self.root, f"foreign-{index}", "treemon"), content)
                with self.assertRaises(TreemonBinaryError) as raised:
                    Treemon(binary)
                self.assertEqual(str(raised.exception),
                                 f"[Errno 8] {binary} is {what}; this machine is {machine}: '{binary}'")


if __name__ == "__main__":
    unittest.main()
