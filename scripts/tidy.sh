#!/usr/bin/env bash
# Runs clang-tidy 14 (.clang-tidy at the root) with the compile commands of a
# build, all processors at once, and fails on any warning.
#   scripts/tidy.sh [BUILD_DIR]            src/, emulator/, and the files of
#                                          tests/ and bench/ that differ from
#                                          main (committed or not)
#   scripts/tidy.sh --all [BUILD_DIR]      every file of tests/ and bench/ too
# The sources are always checked whole (about 40 s of CPU); the tests cost
# about 130 s more, which is why a change checks only the test files it
# touches. (default BUILD_DIR: build)
set -euo pipefail
cd "$(dirname "$0")/.."
all=0
if [ "${1:-}" = "--all" ]; then
  all=1
  shift
fi
build=${1:-build}
[ -f "$build/compile_commands.json" ] || {
  echo "no $build/compile_commands.json: configure the build first" >&2
  exit 1
}
mapfile -t files < <(git ls-files 'src/*.cpp' 'emulator/*.cpp')
if [ "$all" = 1 ]; then
  mapfile -t -O "${#files[@]}" files < <(git ls-files 'tests/*.cpp' 'bench/*.cpp')
else
  # Test files changed since the branch left main, and those changed in the
  # working tree; a changed test header stands for the tests that include it.
  base=$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)
  mapfile -t changed < <({
    git diff --name-only "$base" -- 'tests/*' 'bench/*'
    git ls-files --others --exclude-standard 'tests/*' 'bench/*'
  } | sort -u)
  for f in "${changed[@]}"; do
    case "$f" in
      *.cpp) [ -f "$f" ] && files+=("$f") ;;
      *.h)
        [ -f "$f" ] || continue
        mapfile -t -O "${#files[@]}" files < <(git grep -l "#include \"$(basename "$f")\"" \
          -- 'tests/*.cpp' 'bench/*.cpp' || true)
        ;;
    esac
  done
  mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u)
fi
log=$(mktemp)
db=$(mktemp -d)
trap 'rm -rf "$log" "$db"' EXIT
# The build precompiles the tests' common headers with the compiler, whose
# precompiled header clang cannot read: the checks see the plain headers.
python3 - "$build/compile_commands.json" "$db/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
for e in entries:
    if "command" in e:
        e["command"] = re.sub(r" -include \S*cmake_pch\.hxx| -Winvalid-pch", "", e["command"])
json.dump(entries, open(sys.argv[2], "w"))
PY
if ! printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 1 clang-tidy-14 -p "$db" --quiet >"$log" 2>/dev/null; then
  grep -A4 -E 'warning:|error:' "$log" >&2 || cat "$log" >&2
  echo "clang-tidy found the above (.clang-tidy lists the checks)" >&2
  exit 1
fi
