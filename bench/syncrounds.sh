#!/usr/bin/env bash
# Measures the sync before a build is recorded both ways: one syncfs of the
# file systems concerned, or fdatasync of each copied file and fsync of each
# folder. Each round copies a sample client into an empty staging folder with
# vyrbench and prints the sync's own seconds; the two ways alternate their
# order from round to round. With --writer another program writes a large
# file meanwhile, as a desktop's other programs may.
#   bash bench/syncrounds.sh BUILD-FOLDER [--rounds N] [--files N] [--writer]
set -euo pipefail
build=${1:?build folder}; shift
rounds=3 files=10000 writer=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds=$2; shift ;;
    --files) files=$2; shift ;;
    --writer) writer=1 ;;
  esac
  shift
done
work=$(mktemp -d /var/tmp/vyrsync.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/bench/makesample" "$work/www" s.index 2000001 "$files" 1024 16384 7 >/dev/null
# The files live under their cached names: the content folder, linked, is a
# filled cache.
mkdir -p "$work/cache"
cp -al "$work/www" "$work/cache/ResFiles"

once() {
  rm -rf "$work/cache/bench"
  sync
  local writing=
  if [[ $writer -eq 1 ]]; then
    dd if=/dev/zero of="$work/other" bs=1M count=8192 status=none &
    writing=$!
    sleep 2
  fi
  local out
  out=$(VYR_BENCH_SYNC=$1 QT_QPA_PLATFORM=offscreen "$build/bench/vyrbench" copy "$work/www/s.index" "$work/cache" bench 2>&1 >/dev/null | grep '^sync=')
  if [[ -n $writing ]]; then kill "$writing"; wait "$writing" 2>/dev/null || true; rm -f "$work/other"; fi
  echo "${out#sync=}"
}

echo "load: $(uptime)"
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(syncfs perfile); else order=(perfile syncfs); fi
  for way in "${order[@]}"; do
    case $way in syncfs) env=1 ;; perfile) env=perfile ;; esac
    echo "round $r $way $(once $env)"
  done
done
echo "load: $(uptime)"
