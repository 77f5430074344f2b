#!/usr/bin/env bash
# Runs clang-tidy 14 (.clang-tidy at the root) over the driver's and the
# emulator's sources with the compile commands of a build, all processors at
# once, and fails on any warning.
#   scripts/tidy.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || {
  echo "no $build/compile_commands.json: configure the build first" >&2
  exit 1
}
mapfile -t files < <(git ls-files 'src/*.cpp' 'emulator/*.cpp')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy-14 -p "$build" --quiet >"$log" 2>/dev/null; then
  grep -A4 -E 'warning:|error:' "$log" >&2 || cat "$log" >&2
  echo "clang-tidy found the above (.clang-tidy lists the checks)" >&2
  exit 1
fi
