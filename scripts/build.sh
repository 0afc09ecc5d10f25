#!/usr/bin/env bash
# Configures and builds into the given folder (default: build).
#   --clean          starts from an empty folder
#   -D<VAR>=<VALUE>  passes a cache setting to CMake (compiler flags, options)
#   --target <name>  builds only that target (repeatable; default: everything)
set -euo pipefail
cd "$(dirname "$0")/.."

clean=0
build_dir=build
settings=()
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --clean) clean=1 ;;
    --target) targets+=(--target "$2"); shift ;;
    -D*) settings+=("$1") ;;
    *) build_dir="$1" ;;
  esac
  shift
done

[[ $clean -eq 1 ]] && rm -rf "$build_dir"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${settings[@]}"
# VYR_BUILD_JOBS limits the parallel compilers on a shared machine.
cmake --build "$build_dir" -j "${VYR_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
