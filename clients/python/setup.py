"""What pyproject.toml cannot say: the wheel's contents and tags depend on whether treemon_client/bin/treemon holds a
binary.

Without one, the wheel is the client alone, py3-none-any. With one (build_wheel.py stages it), the wheel carries it
and is tagged for the binary's architecture, py3-none with the platform tags of a static Linux executable: it needs
no C library, only a kernel of its architecture as old as the one the oldest tagged distribution runs.
"""

import os
import struct

from setuptools import Distribution, setup

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70 takes it from the wheel package
    from wheel.bdist_wheel import bdist_wheel

BINARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "treemon_client", "bin", "treemon")

# By ELF machine. glibc 2.36 linked in needs Linux 3.2 on x86_64 and 3.7 on aarch64: manylinux2014's CentOS 7 runs
# 3.10, while manylinux1's CentOS 5 (2.6.18) would be too old. musllinux_1_1 covers Alpine and other musl systems,
# where a static binary runs as well.
PLATFORM_TAGS = {
    62: "manylinux_2_17_x86_64.manylinux2014_x86_64.musllinux_1_1_x86_64",
    183: "manylinux_2_17_aarch64.manylinux2014_aarch64.musllinux_1_1_aarch64",
}
PT_INTERP = 3


def platform_tag(path: str) -> str:
    """The wheel's platform tags for the treemon at `path`; refuses anything but a static 64-bit Linux executable."""
    with open(path, "rb") as file:
        image = file.read()
    if image[:6] != b"\x7fELF\x02\x01":
        raise SystemExit(f"{path} is not a little-endian 64-bit ELF executable")
    (machine,) = struct.unpack_from("<H", image, 18)
    if machine not in PLATFORM_TAGS:
        raise SystemExit(f"{path} is built for ELF machine {machine}, for which treemon ships no wheel")
    (header_offset,) = struct.unpack_from("<Q", image, 32)
    entry_size, entry_count = struct.unpack_from("<HH", image, 54)
    for index in range(entry_count):
        (kind,) = struct.unpack_from("<I", image, header_offset + index * entry_size)
        if kind == PT_INTERP:
            raise SystemExit(f"{path} is linked dynamically; a wheel carries the static treemon "
                             "(cmake --preset static-x86_64 or static-aarch64)")
    return PLATFORM_TAGS[machine]


class DistributionWithBinary(Distribution):
    """Platform code, though no Python extension: installed into platlib, and its wheel is not pure."""

    def has_ext_modules(self) -> bool:
        return True


class PlatformWheel(bdist_wheel):
    """Tagged for the binary's architecture, and for any Python 3, since the client is pure Python."""

    def get_tag(self) -> tuple:
        return "py3", "none", platform_tag(BINARY)


# py.typed tells type checkers that the package carries its own types (PEP 561).
if os.path.isfile(BINARY):
    setup(packages=["treemon_client"], package_data={"treemon_client": ["py.typed", "bin/treemon"]},
          distclass=DistributionWithBinary, cmdclass={"bdist_wheel": PlatformWheel})
else:
    setup(packages=["treemon_client"], package_data={"treemon_client": ["py.typed"]})
