#!/usr/bin/env bash
# Builds the benchmark binaries and runs every row (bench/README.md).
#   bash bench/run.sh [build-folder]      VYR_BENCH_REPS=3 VYR_BENCH_KEEP=0
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bash "$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target vyrbench zlibunpack makesample
exec python3 "$root/bench/run.py" --build "$build" "${@:2}"
