#!/usr/bin/env bash
# Makes every artifact of a release into dist/, from the sources as they are (a clean clone needs nothing else: the
# build tools come from tools/install-deps.sh), then checks them with tests/packaging/release_test.py:
#
#   treemon-VERSION-linux-x86_64, treemon-VERSION-linux-aarch64     the static binaries, for any Linux of the arch
#   treemon-client-VERSION.tgz, treemon-linux-x64-VERSION.tgz,
#   treemon-linux-arm64-VERSION.tgz                                 the npm packages: the client, and the binary of
#                                                                   each platform, which npm picks by os and cpu
#   treemon_client-VERSION-py3-none-*_x86_64.whl, ..._aarch64.whl   the Python client's platform wheels
#   treemon_VERSION-1_amd64.deb, treemon_VERSION-1_arm64.deb        treemon and its tools for Debian and Ubuntu
#   THIRD-PARTY-LICENSES                                            the licences of what the static binaries
#                                                                   contain (each package above carries it too)
#   SHA256SUMS                                                      sha256sum -c SHA256SUMS checks them all
#
# The binaries are the static-x86_64 and static-aarch64 presets' builds (build/static-*), built here if need be.
# Every time stamp in the packages is the commit's (SOURCE_DATE_EPOCH), so two clones of one commit give the same
# bytes.
#
#   tools/release.sh                      install the tools, build, pack into dist/, check
#   tools/release.sh --package-only DIR   pack into DIR from the binaries already built: the presets are configured
#                                         again (so the packaging reads the sources as they are), nothing is built,
#                                         installed or checked
set -euo pipefail
cd "$(dirname "$0")/.."

dist=dist
package_only=false
if [ "${1:-}" = --package-only ]; then
  package_only=true
  dist=${2:?usage: tools/release.sh [--package-only DIR]}
fi

version=$(sed -n 's/^project(treemon VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "warning: the work tree has uncommitted changes; $dist/ is built from them" >&2
fi
# The packagers (npm pack, the wheel builder, CPack's deb writer) take their time stamps from here.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH

$package_only || tools/install-deps.sh
for preset in static-x86_64 static-aarch64; do
  cmake --preset "$preset" >/dev/null
  if ! $package_only; then
    echo "== treemon, $preset"
    cmake --build --preset "$preset" --target treemon
  fi
done

rm -rf "$dist"
mkdir -p "$dist"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

echo "== static binaries"
cp build/static-x86_64/treemon "$dist/treemon-$version-linux-x86_64"
cp build/static-aarch64/treemon "$dist/treemon-$version-linux-aarch64"
cp packaging/THIRD-PARTY-LICENSES "$dist/THIRD-PARTY-LICENSES"

echo "== npm packages"
node clients/typescript/scripts/pack.mjs "$dist" linux-x64=build/static-x86_64/treemon \
  linux-arm64=build/static-aarch64/treemon

echo "== Python wheels"
# Debian's build tools belong to the system interpreter, whatever python3 PATH finds first.
for arch in x86_64 aarch64; do
  /usr/bin/python3 clients/python/build_wheel.py --binary "build/static-$arch/treemon" "$dist"
done

echo "== Debian packages"
for arch in x86_64 aarch64; do
  cpack -G DEB --config "build/static-$arch/CPackConfig.cmake" -B "$scratch/deb-$arch" >/dev/null
  for deb in "$scratch/deb-$arch"/*.deb; do
    mv "$deb" "$dist/"
    echo "$dist/$(basename "$deb")"
  done
done

(cd "$dist" && sha256sum -- * >SHA256SUMS)
if $package_only; then
  exit 0
fi

echo "== checking dist/"
# Status 77: everything checked passed, and what needs root (the empty-root sessions) was skipped.
status=0
TREEMON_DIST="$PWD/dist" /usr/bin/python3 tests/packaging/release_test.py || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
  exit "$status"
fi
echo "dist/:"
cat dist/SHA256SUMS
