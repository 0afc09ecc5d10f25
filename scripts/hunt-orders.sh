#!/usr/bin/env bash
# Hunts for orders of events that break a rule of the launcher: runs many
# seeded sequences of the test of the orders (tests/orders) and prints how
# many ran and which rule each failing one broke, grouped by rule.
#   bash scripts/hunt-orders.sh [build folder] [seeds] [jobs]
#     seeds: a count N (N random seeds), a range a-b, a list a,b,c, or
#            random:N (default 200)
#     jobs:  sequences run at once (default 3)
# The report (one line per sequence) and the launcher log of every failing
# sequence are kept in a folder named at the end. Replay one sequence with
#   VYR_SEEDS=<seed> bash scripts/test-here.sh <build folder> -R '^orders$'
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
seeds="${2:-200}"
jobs="${3:-3}"
[[ "$seeds" =~ ^[0-9]+$ ]] && seeds="random:$seeds"

binary="$build_dir/tests/test_orders"
[[ -x "$binary" ]] || { echo "no $binary: build the target test_orders first" >&2; exit 2; }

out=$(mktemp -d /tmp/vyr-orders-hunt-XXXXXX)
session_home="$out/home"
mkdir -p "$session_home/.config" "$session_home/.local/share" "$session_home/.cache" "$session_home/run"
chmod 700 "$session_home/run"
[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1

start=$(date +%s)
HOME="$session_home" XDG_CONFIG_HOME="$session_home/.config" XDG_DATA_HOME="$session_home/.local/share" \
XDG_CACHE_HOME="$session_home/.cache" XDG_RUNTIME_DIR="$session_home/run" \
VYR_SEEDS="$seeds" VYR_ORDERS_JOBS="$jobs" VYR_ORDERS_REPORT="$out/report.txt" VYR_ORDERS_LOGS="$out/logs" \
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
  "$binary" --gtest_filter='Orders.FixedSeedsKeepTheRules' > "$out/output.txt" 2>&1 || true

ran=$(wc -l < "$out/report.txt" 2>/dev/null || echo 0)
failed=$(grep -vc $'\tPASS\t' "$out/report.txt" 2>/dev/null || true)
echo "$ran sequences in $(( $(date +%s) - start )) s, ${failed:-0} broke a rule"
if [[ -s "$out/report.txt" ]]; then
  # One line per rule: how many sequences broke it and the first seeds.
  awk -F'\t' '$2 != "PASS" { n = split($2, causes, ","); for (i = 1; i <= n; ++i) {
                 count[causes[i]]++; if (count[causes[i]] <= 12) seeds[causes[i]] = seeds[causes[i]] " " substr($1, 6) } }
              END { for (c in count) printf "  %-28s %5d  seeds%s\n", c, count[c], seeds[c] }' "$out/report.txt" | sort
fi
echo "report, output and the logs of failing sequences: $out"
