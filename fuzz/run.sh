#!/usr/bin/env bash
# Builds the fuzz targets (clang, sanitizers on) and runs each one for a bounded time on a copy of its checked-in
# corpus, so that runs never grow the repository's corpus. Fails if any target finds a crash.
#   fuzz/run.sh [seconds per target, default 60]
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
artifacts="$root/build/fuzz/artifacts"
mkdir -p "$artifacts"

status=0
for source in fuzz/*_fuzz.cpp; do
  target="$(basename "$source" .cpp)"
  corpus="$work/$target"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$target" ]; then cp -R "fuzz/corpus/$target/." "$corpus/"; fi
  echo "== $target for ${seconds}s"
  if "build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$corpus" >"$work/$target.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$work/$target.log" || true
  else
    echo "!! $target failed; input kept under $artifacts"
    tail -n 40 "$work/$target.log"
    status=1
  fi
done
exit "$status"
