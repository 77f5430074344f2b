#!/usr/bin/env bash
# Builds the driver and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zkr_kasb >/dev/null
./build/zkr_kasb /?
echo
