#!/usr/bin/env bash
# Checks the formatting, builds everything with warnings as errors, runs
# clang-tidy and every test: once in a normal build, once in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/format.sh --check

jobs=$(nproc)
# Most tests spend their time waiting on a line or a time-out, not
# computing: four at once per processor, at least 8 and at most 24 per
# build (each build's tests hold about 800 s of waiting and 120 to 280 s of
# processor time; the longest start first, see CMakeLists.txt). On two
# processors more at once only queue for them: a test that starts an
# emulator or a driver then waits past its time-outs.
test_jobs=$((4 * jobs < 8 ? 8 : 4 * jobs > 24 ? 24 : 4 * jobs))

# The three builds (normal, sanitizer, fuzz targets), side by side. The
# tests start only once all are built, so no test runs beside a compiler.
scripts/build.sh

# clang-tidy on the compile commands of the normal build, beside the tests
# and below them in priority: the tests mostly wait on the line, and what
# they leave of the processors is tidy's (about 12 s on 15 processors).
nice -n 19 scripts/tidy.sh build >build/tidy.log 2>&1 &
tidy=$!

# Every in-process suite (build/zkr_tests; the tests that start the driver
# or the emulator as programs are in build/zkr_e2e_tests), in one process in
# a random order (the seed is in the log), beside the other tests: whatever
# a test leaves behind in the process must not change the outcome of another.
# (A job started with & ignores SIGINT and SIGQUIT; the test binaries set
# them back to their defaults themselves.)
build/zkr_tests --gtest_shuffle >build/one-process.log 2>&1 &
one_process=$!

# The sanitizer build's tests run beside the normal ones: most of a test's
# time is spent waiting on the line, not computing. Their output comes after.
tests_started=$SECONDS
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan -j "$test_jobs" --output-on-failure >build-asan/ctest.log 2>&1 &
sanitized=$!

normal_ok=0
ctest --test-dir build -j "$test_jobs" --output-on-failure || normal_ok=$?
sanitized_ok=0
wait "$sanitized" || sanitized_ok=$?
tests_took=$((SECONDS - tests_started))
echo
echo "The tests of the sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer):"
cat build-asan/ctest.log
if [ "$normal_ok" -ne 0 ] || [ "$sanitized_ok" -ne 0 ]; then
  echo "tests failed: normal build $normal_ok, sanitizer build $sanitized_ok" >&2
  exit 1
fi

# A short run of every fuzz target (bench/fuzz runs them longer), as soon as
# the tests are done: beside what is left of clang-tidy and the one-process
# run, not after them.
scripts/fuzz.sh 10 >build-fuzz/fuzz.log 2>&1 &
fuzzing=$!

if ! wait "$one_process"; then
  cat build/one-process.log
  echo "the tests run in one process failed (build/one-process.log)" >&2
  exit 1
fi

if ! wait "$tidy"; then
  cat build/tidy.log
  exit 1
fi

fuzz_ok=0
wait "$fuzzing" || fuzz_ok=$?
cat build-fuzz/fuzz.log
[ "$fuzz_ok" -eq 0 ] || exit 1
echo "wall time: ${tests_started} s to the first test, ${tests_took} s of tests," \
  "$((SECONDS - tests_started)) s of tests, clang-tidy and fuzzing"
