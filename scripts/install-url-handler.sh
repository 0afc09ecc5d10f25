#!/usr/bin/env bash
# Makes this user's desktop hand "zeduredur://" login links to the launcher:
# a desktop entry in the user's own applications folder, registered with
# xdg-mime as the handler of x-scheme-handler/zeduredur. It writes only below
# the user's home; nothing is installed for other users.
#   bash scripts/install-url-handler.sh [path of vyrlauncher]
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -n "${SUDO_USER:-}" ]]; then
  echo "Run this as the user who runs the launcher, not through sudo." >&2
  exit 1
fi
command -v xdg-mime >/dev/null || { echo "xdg-mime is missing (Debian package xdg-utils)." >&2; exit 1; }

launcher="${1:-build/vyrlauncher}"
[[ -x "$launcher" && -f "$launcher" ]] || { echo "No launcher at $launcher: build it first or name it." >&2; exit 1; }
launcher=$(realpath "$launcher")
# The path goes into the entry's command line unquoted.
if [[ ! "$launcher" =~ ^[A-Za-z0-9._/+-]+$ ]]; then
  echo "The launcher's path holds characters a desktop entry would have to quote: $launcher" >&2
  exit 1
fi

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
applications="$data_home/applications"
icons="$data_home/icons/hicolor/64x64/apps"
entry=vyrlauncher-url-handler.desktop
mkdir -p "$applications" "$icons"
install -m 0644 resources/images/icon.png "$icons/vyrlauncher.png"
sed "s|@LAUNCHER@|$launcher|" "resources/$entry" > "$applications/$entry.tmp"
chmod 0644 "$applications/$entry.tmp"
mv "$applications/$entry.tmp" "$applications/$entry"

xdg-mime default "$entry" x-scheme-handler/zeduredur
if command -v update-desktop-database >/dev/null; then
  update-desktop-database "$applications" 2>/dev/null || true
fi
echo "zeduredur:// links now open $launcher (entry $applications/$entry)"
