#!/usr/bin/env python3
"""Where find_treemon looks, in order: the binary a platform wheel installed beside the module, $TREEMON_BINARY,
`treemon` on PATH. Each case runs a copy of the module laid out as an installation would be, with stand-in
binaries, so the real environment plays no part."""

from __future__ import annotations

import importlib.util
import os
import shutil
import tempfile
import unittest
from types import ModuleType
from typing import Dict, Optional
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))


def executable(path: str) -> str:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write("#!/bin/sh\n")
    os.chmod(path, 0o755)
    return path


class FindTreemonTest(unittest.TestCase):
    def setUp(self) -> None:
        self.root = tempfile.mkdtemp(prefix="treemon-find-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.site = os.path.join(self.root, "site-packages")
        os.makedirs(self.site)
        shutil.copy(os.path.join(HERE, "treemon_client.py"), self.site)

    def installed_module(self) -> ModuleType:
        module_spec = importlib.util.spec_from_file_location(
            "installed_treemon_client", os.path.join(self.site, "treemon_client.py"))
        assert module_spec is not None and module_spec.loader is not None
        module = importlib.util.module_from_spec(module_spec)
        module_spec.loader.exec_module(module)
        return module

    def test_lookup_order(self) -> None:
        packaged = os.path.join(self.site, "treemon_bin", "treemon")
        named = executable(os.path.join(self.root, "named", "treemon"))
        on_path = executable(os.path.join(self.root, "on-path", "treemon"))
        path = os.path.dirname(on_path)
        cases: list[tuple[str, bool, Dict[str, str], Optional[str]]] = [
            ("the wheel's binary before everything", True, {"TREEMON_BINARY": named, "PATH": path}, packaged),
            ("then TREEMON_BINARY", False, {"TREEMON_BINARY": named, "PATH": path}, named),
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


if __name__ == "__main__":
    unittest.main()
