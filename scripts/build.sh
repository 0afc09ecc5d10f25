#!/usr/bin/env bash
# Configures and builds into the given folder (default: build).
# --clean starts from an empty folder.
set -euo pipefail
cd "$(dirname "$0")/.."

clean=0
build_dir=build
for arg in "$@"; do
  case "$arg" in
    --clean) clean=1 ;;
    *) build_dir="$arg" ;;
  esac
done

[[ $clean -eq 1 ]] && rm -rf "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
# VYR_BUILD_JOBS limits the parallel compilers on a shared machine.
cmake --build "$build_dir" -j "${VYR_BUILD_JOBS:-$(nproc)}"
