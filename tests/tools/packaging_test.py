#!/usr/bin/env python3
"""The installed layout and the Debian package. InstallTest installs the build into a temporary prefix and runs the
installed treemon and treemon-run from there, away from the source tree; DebTest builds the .deb with cpack, checks
its files and dependencies, runs the unpacked binary and has lintian check the package. Needs $TREEMON_BUILD_DIR (a
configured and built tree)."""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("TREEMON_BUILD_DIR", "build/release")
VERSION_LINE = "treemon 0.1.0 (protocol 3)\n"


def run(command: list[str], **options) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **options)


def clean_environment(path: str) -> dict[str, str]:
    """No TREEMON_BINARY and no PYTHONPATH: the installed tools must find treemon and their modules themselves."""
    environment = {k: v for k, v in os.environ.items() if k not in ("TREEMON_BINARY", "PYTHONPATH")}
    environment["PATH"] = path
    return environment


class InstallTest(unittest.TestCase):
    def test_installed_layout_runs_from_its_prefix(self) -> None:
        prefix = tempfile.mkdtemp(prefix="treemon-install-test-")
        self.addCleanup(shutil.rmtree, prefix, True)
        installed = run(["cmake", "--install", BUILD, "--prefix", prefix])
        self.assertEqual(installed.returncode, 0, installed.stderr)
        for path in ("bin/treemon", "bin/treemon-top", "bin/treemon-run",
                     "lib/python3/dist-packages/treemon_client/__init__.py", "lib/treemon/treemon_top_view.py",
                     "lib/treemon/treemon_run_report.py", "lib/treemon/treemon_chart.py",
                     "lib/treemon/treemon_launch.py", "lib/treemon/treemon_machine.py",
                     "share/man/man1/treemon.1.gz", "share/man/man1/treemon-top.1.gz",
                     "share/man/man1/treemon-run.1.gz", "share/doc/treemon/copyright"):
            self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path)
        for tool in ("treemon", "treemon-top", "treemon-run"):
            self.assertTrue(os.access(os.path.join(prefix, "bin", tool), os.X_OK), tool)
        # The guide, the licence and the schema go to share/doc/treemon wherever the checkout has them.
        documents = {"docs/protocol.md": "protocol.md", "LICENSE": "LICENSE"}
        schema = os.path.join(ROOT, "schema")
        if os.path.isdir(schema):
            documents.update({f"schema/{name}": f"schema/{name}" for name in os.listdir(schema)
                              if name.endswith(".json")})
        for source, target in documents.items():
            if os.path.exists(os.path.join(ROOT, source)):
                self.assertTrue(os.path.isfile(os.path.join(prefix, "share/doc/treemon", target)), target)

        version = run([os.path.join(prefix, "bin", "treemon"), "--version"], stdin=subprocess.DEVNULL)
        self.assertEqual((version.returncode, version.stdout), (0, VERSION_LINE))

        # A session through the installed treemon-run, started from elsewhere, with only the system on PATH and
        # the Python that PATH gives.
        work = tempfile.mkdtemp(prefix="treemon-install-run-")
        self.addCleanup(shutil.rmtree, work, True)
        python_dir = os.path.dirname(sys.executable)
        session = run([os.path.join(prefix, "bin", "treemon-run"), "--report", "out", "--", "/bin/sh", "-c",
                       "sleep 0.6; exit 4"], cwd=work, env=clean_environment(f"{python_dir}:/usr/bin:/bin"))
        self.assertEqual(session.returncode, 4, session.stderr)
        self.assertIn("exited with status 4", session.stderr)
        self.assertRegex(session.stderr, r"processes seen\s+[1-9]\d* in [1-9]\d* samples")
        self.assertTrue(os.path.isfile(os.path.join(work, "out", "samples.csv")))
        for name in ("chart.svg", "summary.txt", "summary.json"):
            self.assertTrue(os.path.isfile(os.path.join(work, "out", name)), name)

        top_help = run([os.path.join(prefix, "bin", "treemon-top"), "--help"], cwd=work,
                       env=clean_environment(f"{python_dir}:/usr/bin:/bin"))
        self.assertEqual(top_help.returncode, 0, top_help.stderr)
        self.assertIn("--pid", top_help.stdout)


def build_setting(name: str) -> str:
    """A variable's value in the build's CMake cache, or empty."""
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


@unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("cpack"), "dpkg-deb or cpack missing")
class DebTest(unittest.TestCase):
    def test_package_files_dependencies_and_binary(self) -> None:
        out = tempfile.mkdtemp(prefix="treemon-deb-test-")
        self.addCleanup(shutil.rmtree, out, True)
        packed = run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                     cwd=BUILD)
        self.assertEqual(packed.returncode, 0, packed.stdout + packed.stderr)
        debs = [name for name in os.listdir(out) if name.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = os.path.join(out, debs[0])
        self.assertTrue(debs[0].startswith("treemon_0.1.0-1_"), debs[0])

        listing = run(["dpkg-deb", "-c", deb]).stdout
        files = {line.split()[-1] for line in listing.splitlines()}
        for path in ("./usr/bin/treemon", "./usr/bin/treemon-top", "./usr/bin/treemon-run",
                     "./usr/lib/python3/dist-packages/treemon_client/__init__.py", "./usr/lib/treemon/treemon_format.py",
                     "./usr/share/man/man1/treemon.1.gz", "./usr/share/man/man1/treemon-top.1.gz",
                     "./usr/share/man/man1/treemon-run.1.gz", "./usr/share/doc/treemon/copyright",
                     "./usr/share/doc/treemon/changelog.Debian.gz", "./usr/share/doc/treemon/changelog.gz"):
            self.assertIn(path, files)
        self.assertFalse([f for f in files if not f.startswith("./usr/")], files)

        fields = {name: run(["dpkg-deb", "-f", deb, name]).stdout.strip()
                  for name in ("Package", "Version", "Depends", "Maintainer", "Description", "Architecture")}
        self.assertEqual(fields["Package"], "treemon")
        self.assertEqual(fields["Version"], "0.1.0-1")
        self.assertEqual(fields["Maintainer"], "treemon developers <developers@treemon.dev>")
        self.assertIn("process-tree", fields["Description"])
        if build_setting("TREEMON_STATIC") == "ON":
            # The static binary asks for no library: the tools' interpreter is all the package needs.
            self.assertEqual(fields["Depends"], "python3 (>= 3.9)")
        else:
            self.assertIn("libc6 (>= ", fields["Depends"])
            self.assertIn("python3 (>= 3.9)", fields["Depends"])
            if os.environ.get("TREEMON_CXX_RUNTIME", "linked-in") == "linked-in":
                # The C++ runtime is linked in, so the package does not ask for it.
                self.assertNotIn("libstdc++", fields["Depends"])
                self.assertNotIn("libgcc", fields["Depends"])
            else:
                # A sanitizer build loads the shared C++ runtime, so its package asks for it.
                self.assertIn("libstdc++6 (>= ", fields["Depends"])

        unpacked = os.path.join(out, "root")
        self.assertEqual(run(["dpkg-deb", "-x", deb, unpacked]).returncode, 0)
        version = run([os.path.join(unpacked, "usr", "bin", "treemon"), "--version"], stdin=subprocess.DEVNULL)
        self.assertEqual((version.returncode, version.stdout), (0, VERSION_LINE))
        sections = run(["readelf", "--section-headers", "--wide", os.path.join(unpacked, "usr", "bin", "treemon")])
        self.assertNotIn(" .symtab ", sections.stdout, "the packaged treemon is not stripped")
        with open(os.path.join(unpacked, "usr", "share", "doc", "treemon", "copyright")) as copyright_file:
            copyright_text = copyright_file.read()
        for licence in ("License: Expat", "License: LGPL-2.1+", "GCC RUNTIME LIBRARY EXCEPTION"):
            self.assertIn(licence, copyright_text)

    @unittest.skipUnless(shutil.which("lintian"), "lintian missing (tools/install-deps.sh installs it)")
    def test_lintian_finds_no_error_or_warning(self) -> None:
        out = tempfile.mkdtemp(prefix="treemon-lintian-test-")
        self.addCleanup(shutil.rmtree, out, True)
        packed = run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                     cwd=BUILD)
        self.assertEqual(packed.returncode, 0, packed.stdout + packed.stderr)
        self.assertEqual(lintian_complaints(glob.glob(os.path.join(out, "*.deb"))[0]), [])


def lintian_complaints(deb: str) -> list[str]:
    """lintian's errors and warnings about a package (informational tags are left aside)."""
    checked = run(["lintian", "--no-tag-display-limit", deb])
    return [line for line in checked.stdout.splitlines() if line.startswith(("E:", "W:"))]


class BinaryPresetTest(unittest.TestCase):
    def test_binary_preset_configures_without_test_or_benchmark_packages(self) -> None:
        build = tempfile.mkdtemp(prefix="treemon-binary-preset-")
        self.addCleanup(shutil.rmtree, build, True)
        # As on a machine that has none of them: asking for any of these packages is an error.
        configured = run(["cmake", "--preset", "binary", "-B", build, "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                          "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON",
                          "-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON"], cwd=ROOT)
        self.assertEqual(configured.returncode, 0, configured.stdout + configured.stderr)
        with open(os.path.join(build, "CMakeCache.txt")) as cache:
            settings = cache.read()
        for setting in ("TREEMON_TESTS:BOOL=OFF", "TREEMON_BENCH:BOOL=OFF", "CMAKE_BUILD_TYPE:STRING=Release"):
            self.assertIn(setting, settings)


if __name__ == "__main__":
    unittest.main()
