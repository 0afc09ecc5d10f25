#!/usr/bin/env bash
# Builds the benchmark binaries and runs every row (bench/README.md).
#   bash bench/run.sh [build-folder] [run.py options]     VYR_BENCH_REPS=5 VYR_BENCH_KEEP=0
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
# What the build needs is required; the other tools are peers of some rows,
# and a row leaves out a peer that is not installed (run.py says which).
bash "$root/scripts/install-deps.sh"
if ! bash "$root/scripts/install-deps.sh" --bench; then
  echo "Could not install the benchmark's peers (curl, aria2, rsync): the rows that use them leave them out."
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j3 --target vyrbench vyrfetch zlibunpack makesample
exec python3 "$root/bench/run.py" --build "$build" "${@:2}"
