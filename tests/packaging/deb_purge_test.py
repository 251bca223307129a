#!/usr/bin/env python3
"""The Debian package leaves nothing behind: installed with dpkg, its tools run (as root, so that Python could write
byte-code caches under /usr), then purged, the system holds not one file or folder more than before.

It runs on a copy-on-write view of this very system: an overlay whose lower layer is / and whose upper layer, a
scratch tmpfs, collects every change, mounted in a private mount namespace and entered with chroot. So dpkg's real
maintainer-script machinery runs (py3compile, py3clean) without a root file system to build, and what is left after
the purge is exactly the upper layer's contents. Needs root and overlayfs; skipped otherwise.

Environment: TREEMON_BUILD_DIR (a configured build whose CPackConfig.cmake makes the package).
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from static_binary_test import run_tests  # noqa: E402

# What dpkg and the system's own triggers may change wherever a package comes and goes: dpkg's database and log,
# man-db's caches, and the scratch room the test itself uses.
ALLOWED_CHANGES = ("var/lib/dpkg", "var/log", "var/cache", "tmp", "dev", "proc", "root")

SCRIPT = r"""
set -e
mount -t tmpfs tmpfs "$SCRATCH"
mkdir "$SCRATCH/upper" "$SCRATCH/work" "$SCRATCH/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$SCRATCH/upper,workdir=$SCRATCH/work" "$SCRATCH/root"
mount -t proc proc "$SCRATCH/root/proc"
cp "$DEB" "$SCRATCH/root/tmp/treemon.deb"
chroot "$SCRATCH/root" dpkg -i /tmp/treemon.deb >/dev/null
echo "compiled: $(find "$SCRATCH/upper/usr" -name '*.pyc' | wc -l)"
chroot "$SCRATCH/root" sh -c 'cd /tmp && treemon-run -- true >/dev/null && treemon-top --version >/dev/null'
chroot "$SCRATCH/root" dpkg -P treemon >/dev/null
umount "$SCRATCH/root/proc"
cd "$SCRATCH/upper"
find . -mindepth 1 -printf '%y %P\n'
"""


class DebPurgeTest(unittest.TestCase):
    def test_purge_after_running_the_tools_leaves_nothing(self) -> None:
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("cpack"):
            self.skipTest("needs root, unshare and cpack")
        build = os.environ["TREEMON_BUILD_DIR"]
        work = tempfile.mkdtemp(prefix="treemon-purge-")
        self.addCleanup(shutil.rmtree, work, True)
        packed = subprocess.run(["cpack", "-G", "DEB", "-B", os.path.join(work, "deb"), "--config",
                                 os.path.join(build, "CPackConfig.cmake")], cwd=build, capture_output=True, text=True)
        self.assertEqual(packed.returncode, 0, packed.stdout + packed.stderr)
        debs = [name for name in os.listdir(os.path.join(work, "deb")) if name.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        scratch = os.path.join(work, "scratch")
        os.mkdir(scratch)
        environment = {**os.environ, "SCRATCH": scratch, "DEB": os.path.join(work, "deb", debs[0])}
        ran = subprocess.run(["unshare", "--mount", "sh", "-c", SCRIPT], env=environment, capture_output=True,
                             text=True, timeout=300)
        if ran.returncode != 0 and "overlay" in ran.stderr and "mount" in ran.stderr:
            self.skipTest(f"no overlay mount here: {ran.stderr.strip()}")
        self.assertEqual(ran.returncode, 0, ran.stderr)
        lines = ran.stdout.splitlines()
        # postinst compiled the package's Python files: the purge below had something to remove.
        self.assertRegex(lines[0], r"^compiled: [1-9]")
        left = []
        for line in lines[1:]:
            kind, path = line.split(" ", 1)
            if any(path == allowed or path.startswith(allowed + "/") for allowed in ALLOWED_CHANGES):
                continue
            # A folder of the lower layer is copied up when dpkg touches it; one that / lacks was left behind. A
            # character device is the overlay's mark of something removed from the lower layer.
            if kind == "d" and os.path.isdir(os.path.join("/", path)) or kind == "c":
                continue
            left.append(f"{kind} /{path}")
        self.assertEqual(left, [])


if __name__ == "__main__":
    sys.exit(run_tests(__name__))
