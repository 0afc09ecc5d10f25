#!/usr/bin/env bash
# Installs the launcher for the current user: one desktop entry in the
# user's own applications folder, shown in the applications menu under
# Games, that also opens "zeduredur://" login links (registered with
# xdg-mime as the handler of x-scheme-handler/zeduredur), and its icon.
# It writes only below the user's home; nothing is installed for other users.
# --uninstall removes what an install wrote and nothing else.
#   bash scripts/install-url-handler.sh [path of vyrlauncher]
#   bash scripts/install-url-handler.sh --uninstall
set -euo pipefail
cd "$(dirname "$0")/.."

# Under sudo the files would land in root's home, or be root's in the user's.
# A plain root login is a user like any other.
if [[ -n "${SUDO_USER:-}" ]]; then
  echo "Run this as the user who runs the launcher, not through sudo." >&2
  exit 1
fi

data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
config_home="${XDG_CONFIG_HOME:-$HOME/.config}"
applications="$data_home/applications"
icon="$data_home/icons/hicolor/64x64/apps/vyrlauncher.png"
entry=vyrlauncher.desktop
# Written by earlier versions of this script: a hidden handler entry.
old_entry=vyrlauncher-url-handler.desktop
scheme=x-scheme-handler/zeduredur

refresh_menu() {
  if command -v update-desktop-database >/dev/null; then
    update-desktop-database "$applications" 2>/dev/null || true
  fi
}

# Drops this launcher's entries as the scheme's handler from the user's
# mimeapps.list, leaving every other association as it was.
forget_handler() {
  local list="$config_home/mimeapps.list"
  [[ -f "$list" ]] || return 0
  sed -i -E "\#^${scheme}=(${entry}|${old_entry});?\$#d" "$list"
}

if [[ "${1:-}" == "--uninstall" ]]; then
  rm -f "$applications/$entry" "$applications/$old_entry" "$icon"
  forget_handler
  refresh_menu
  echo "The launcher's menu entry and link handler are removed."
  exit 0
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

mkdir -p "$applications" "$(dirname "$icon")"
install -m 0644 resources/images/icon.png "$icon"
sed "s|@LAUNCHER@|$launcher|" "resources/$entry" > "$applications/$entry.tmp"
chmod 0644 "$applications/$entry.tmp"
mv "$applications/$entry.tmp" "$applications/$entry"
rm -f "$applications/$old_entry"

xdg-mime default "$entry" "$scheme"
refresh_menu
echo "The launcher is in the applications menu (Games) and opens zeduredur:// links: $applications/$entry"
echo "Remove it with: bash scripts/install-url-handler.sh --uninstall"
