#!/usr/bin/env bash
# Installs with apt-get whatever this Debian 12 machine lacks to build, test, fuzz and benchmark treemon.
# Safe to run again: it installs only what is missing.
set -euo pipefail

# The second line is for the shipped builds: the aarch64 cross compiler and qemu-user to run its tests, lintian for
# the Debian packages, and the offline build of the Python wheels with a virtual environment to install one into.
packages=(cmake ninja-build make g++ clang clang-format libclang-rt-14-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
          nlohmann-json3-dev python3 python3-jsonschema mypy tmux dpkg-dev file time
          g++-aarch64-linux-gnu qemu-user-static lintian python3-build python3-setuptools python3-wheel python3-venv)
# Installs those of the packages named after the apt-get options (up to "--") that are not installed yet.
install_missing() {
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  ((${#missing[@]} > 0)) || return 0
  echo "installing: ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${options[@]}" "${missing[@]}" >/dev/null
}
install_missing -- "${packages[@]}"

# treemon-exporter's library, and the Prometheus server and promtool its test scrapes and lints it with. Without the
# packages they recommend: the server's test runs its own instance on a free port and needs nothing else.
install_missing --no-install-recommends -- python3-prometheus-client prometheus

# Node.js and npm for the TypeScript client; the machine image usually brings them, Debian's packages otherwise.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq nodejs npm >/dev/null
fi

# The TypeScript client's build and test tools, exactly as its lock file pins them; installed again whenever the lock
# file is newer than what is installed.
ts_client_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/clients/typescript"
if [ ! -d "$ts_client_dir/node_modules" ] || [ "$ts_client_dir/package-lock.json" -nt "$ts_client_dir/node_modules" ]; then
  echo "installing the TypeScript client's build tools"
  (cd "$ts_client_dir" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$ts_client_dir/node_modules"
fi
