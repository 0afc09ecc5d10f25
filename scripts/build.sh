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
cmake --build "$build_dir" -j "$(nproc)"
