#!/usr/bin/env bash
# Configures and builds the three trees of the test command, side by side,
# with warnings as errors: build/ (normal), build-asan/ (AddressSanitizer
# and UndefinedBehaviorSanitizer), build-fuzz/ (clang, the libFuzzer
# targets). Each build's output is in its build.log; on a failure the end
# of that log is printed and the script fails.
#   scripts/build.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The product's code is optimised as shipped, with line tables only (enough
# for a sanitizer's or a debugger's stack); the sanitizer build optimises a
# little, which speeds its tests more than it slows its build. The tests'
# own files are built without the optimiser (CMakeLists.txt). The sanitizer
# and fuzz builds are unity builds (a fifth to a third less to compile); the
# normal build compiles every file on its own, which checks that each holds
# its own includes and gives clang-tidy its compile commands.
# The normal build is GCC's, the sanitizer build clang's: every file passes
# both compilers' warnings, clang compiles the instrumented code in half the
# time, and its UndefinedBehaviorSanitizer checks more (such as a load of a
# value that its enumeration cannot hold).
# The compiler is given on the command line, not in CXX, so that a tree
# configured with another one is made again (CMake reads CXX only once).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZKR_WERROR=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake -S . -B build-asan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DZKR_SANITIZE=ON -DZKR_WERROR=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZKR_FUZZ=ON -DZKR_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_UNITY_BUILD=ON >/dev/null

# The three go side by side: each alone leaves processors idle in its links
# and its longest files.
jobs=$(nproc)
builds=()
for dir in build build-asan build-fuzz; do
  cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 &
  builds+=("$!:$dir")
done
failed=0
for entry in "${builds[@]}"; do
  if ! wait "${entry%%:*}"; then
    tail -n 60 "${entry#*:}/build.log"
    echo "the build in ${entry#*:} failed (${entry#*:}/build.log)" >&2
    failed=1
  fi
done
exit "$failed"
