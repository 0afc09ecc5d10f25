#!/usr/bin/env bash
# Runs inside the test D-Bus session: unlocks a fresh key ring, runs CTest.
set -euo pipefail
build_dir="$1"
shift
# An empty password, ended by a newline, unlocks (and on first use creates)
# the login key ring. Without the newline the daemon reads no password at all,
# creates no key ring, and the first write waits for ever on a prompt.
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" "$@"
