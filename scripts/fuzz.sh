#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS seconds, all at once.
# Prints executions, coverage and findings per target; fails on any finding.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZKR_FUZZ=ON -DZKR_WERROR=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" >build-fuzz/build.log 2>&1 \
  || { tail -n 40 build-fuzz/build.log; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
targets=()
for source in fuzz/Fuzz*.cpp; do
  name=$(basename "$source" .cpp)
  # FuzzCommandLine -> command_line: the corpus and dictionary of the target.
  key=$(echo "${name#Fuzz}" | sed -E 's/([a-z0-9])([A-Z])/\1_\2/g' | tr 'A-Z' 'a-z')
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
        -artifact_prefix="$work/$name/artifacts/")
  [ -f "fuzz/dict/$key.dict" ] && args+=(-dict="$PWD/fuzz/dict/$key.dict")
  seeds=()
  [ -d "fuzz/corpus/$key" ] && seeds=("fuzz/corpus/$key")
  (cd "$work/$name" && rc=0 && "$OLDPWD/build-fuzz/$name" "${args[@]}" corpus \
     "${seeds[@]/#/$OLDPWD/}" >log 2>&1 || rc=$?; echo "$rc" >rc) &
  targets+=("$name")
done
wait

failed=0
printf '%-22s %12s %8s %9s\n' target executions coverage findings
for name in "${targets[@]}"; do
  log="$work/$name/log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*' || echo 0)
  findings=$(find "$work/$name/artifacts" -type f | wc -l)
  rc=$(cat "$work/$name/rc")
  [ "$rc" -ne 0 ] && [ "$findings" -eq 0 ] && findings=1
  printf '%-22s %12s %8s %9s\n' "$name" "$runs" "$cov" "$findings"
  if [ "$findings" -ne 0 ]; then
    failed=1
    tail -n 40 "$log"
    for f in "$work/$name"/artifacts/*; do [ -f "$f" ] && { echo "input $f:"; od -c "$f" | head; }; done
  fi
done
exit $failed
