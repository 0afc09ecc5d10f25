#!/usr/bin/env bash
# Configures and builds into the given folder (default: build).
#   --clean          starts from an empty folder
#   -D<VAR>=<VALUE>  passes a cache setting to CMake (compiler flags, options)
#   --target <name>  builds only that target (repeatable; default: everything)
#   --configure-only runs CMake's configure step and stops
#   --build-only     builds a folder configured before, without configuring
set -euo pipefail
cd "$(dirname "$0")/.."

clean=0
configure=1
build=1
build_dir=build
settings=()
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --clean) clean=1 ;;
    --target) targets+=(--target "$2"); shift ;;
    --configure-only) build=0 ;;
    --build-only) configure=0 ;;
    -D*) settings+=("$1") ;;
    *) build_dir="$1" ;;
  esac
  shift
done

[[ $clean -eq 1 ]] && rm -rf "$build_dir"
if [[ $configure -eq 1 ]]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${settings[@]}"
fi
if [[ $build -eq 1 ]]; then
  # VYR_BUILD_JOBS limits the parallel compilers on a shared machine.
  cmake --build "$build_dir" -j "${VYR_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
fi
