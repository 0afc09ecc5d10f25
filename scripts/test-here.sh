#!/usr/bin/env bash
# Runs the tests of an existing build folder (no install, no rebuild) inside a
# virtual display and a private D-Bus session with a fresh unlocked key ring,
# with a temporary HOME: the quick loop while working on one test binary.
#   bash scripts/test-here.sh build -R content
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
shift || true

session_home=$(mktemp -d /tmp/vyr-test-session-XXXXXX)
trap 'rm -rf "$session_home"' EXIT
export HOME="$session_home"
export XDG_CONFIG_HOME="$session_home/.config" XDG_DATA_HOME="$session_home/.local/share"
export XDG_CACHE_HOME="$session_home/.cache" XDG_RUNTIME_DIR="$session_home/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1

xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash scripts/test-session.sh "$build_dir" "$@"
