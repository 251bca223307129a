#!/usr/bin/env python3
"""tools/release.sh packs the same bytes every time: run twice (a second apart) from the static binaries already
built, its two dist/ folders hold the same artifacts, byte for byte. And every time stamp inside the wheels and the
.debs is the commit's, not the clock's or the checkout's, so a clean clone of the same commit gives the same bytes
too (the npm tarballs carry a fixed time stamp of npm's own). Packing alone takes seconds; rebuilding the binaries,
which the static build already makes reproducible, is left out.

Needs build/static-x86_64 and build/static-aarch64 with their treemon built; skipped otherwise.
"""

from __future__ import annotations

import filecmp
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from release_test import expected_files  # noqa: E402
from static_binary_test import run_tests  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def pack(destination: str) -> None:
    environment = {key: value for key, value in os.environ.items() if key != "SOURCE_DATE_EPOCH"}
    packed = subprocess.run([os.path.join(ROOT, "tools", "release.sh"), "--package-only", destination],
                            cwd=ROOT, env=environment, capture_output=True, text=True, timeout=600)
    if packed.returncode != 0:
        raise AssertionError(f"release.sh --package-only failed:\n{packed.stdout}\n{packed.stderr}")


def deb_times(deb: str) -> set[int]:
    """The time stamps of every member of a .deb: its ar members, and the files of its two tar archives."""
    times = set()
    with open(deb, "rb") as file:
        image = file.read()
    offset = len(b"!<arch>\n")
    while offset < len(image):
        # An ar member header: name (16 bytes), mtime (12, decimal), owner, group, mode, size (10), "`\n".
        header = image[offset:offset + 60]
        times.add(int(header[16:28]))
        offset += 60 + int(header[48:58]) + int(header[48:58]) % 2
    for part in ("--fsys-tarfile", "--ctrl-tarfile"):
        data = subprocess.run(["dpkg-deb", part, deb], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(data)) as archive:
            times.update(member.mtime for member in archive.getmembers())
    return times


class ReproducibleTest(unittest.TestCase):
    def test_two_packings_give_the_same_bytes_stamped_with_the_commit_time(self) -> None:
        for arch in ("x86_64", "aarch64"):
            if not os.path.isfile(os.path.join(ROOT, "build", f"static-{arch}", "treemon")):
                self.skipTest(f"no build/static-{arch}/treemon: cmake --preset static-{arch} && "
                              f"cmake --build --preset static-{arch} --target treemon")
        work = tempfile.mkdtemp(prefix="treemon-reproducible-")
        self.addCleanup(shutil.rmtree, work, True)
        first, second = os.path.join(work, "first"), os.path.join(work, "second")
        pack(first)
        time.sleep(1.1)  # so that a time stamp taken from the clock would differ
        pack(second)

        names = sorted(os.listdir(first))
        self.assertEqual(names, sorted(expected_files()))
        self.assertEqual(sorted(os.listdir(second)), names)
        differing = [name for name in names
                     if not filecmp.cmp(os.path.join(first, name), os.path.join(second, name), shallow=False)]
        self.assertEqual(differing, [])

        commit = int(subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT, capture_output=True, text=True,
                                    check=True).stdout)
        for name in names:
            path = os.path.join(first, name)
            with self.subTest(name):
                if name.endswith(".whl"):
                    with zipfile.ZipFile(path) as wheel:
                        stamps = {info.date_time for info in wheel.infolist()}
                    # Zip keeps local time in 2-second steps; the wheel writer takes it in UTC.
                    expected = datetime.fromtimestamp(commit - commit % 2, timezone.utc).timetuple()[:6]
                    self.assertEqual(stamps, {expected})
                elif name.endswith(".deb"):
                    self.assertEqual(deb_times(path), {commit})


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
