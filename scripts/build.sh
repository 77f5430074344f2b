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
# A tree configured earlier with another compiler is configured afresh: its
# cache is deleted here and every option given again. (Told of a new
# compiler, CMake would wipe the cache itself and keep only the options of
# that one call, not those the tree was first made with.)
configure() {
  local dir=$1 compiler=$2
  shift 2
  local wanted cached
  wanted=$(command -v "$compiler")
  if [ -f "$dir/CMakeCache.txt" ]; then
    cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
    if [ -n "$cached" ] && [ "$(readlink -f "$cached")" = "$(readlink -f "$wanted")" ]; then
      wanted=$cached # the same compiler under the name the cache knows it by
    else
      rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$wanted" -DZKR_WERROR=ON "$@" >/dev/null
}
configure build g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
configure build-asan clang++ -DCMAKE_BUILD_TYPE=Debug -DZKR_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_UNITY_BUILD=ON
configure build-fuzz clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZKR_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_UNITY_BUILD=ON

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
