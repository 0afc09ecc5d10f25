#!/usr/bin/env bash
# The per-user install script: one valid, visible menu entry that handles
# the login links, removed again by --uninstall, and refused under sudo.
#   bash tests/scripts/installscript_test.sh <path of vyrlauncher>
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/install-url-handler.sh"
launcher="$1"

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config"
unset SUDO_USER
applications="$XDG_DATA_HOME/applications"
entry="$applications/vyrlauncher.desktop"
icon="$XDG_DATA_HOME/icons/hicolor/64x64/apps/vyrlauncher.png"

failures=0
check() { # description, command...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# What an earlier version left, and another program's association.
mkdir -p "$applications" "$XDG_CONFIG_HOME"
printf '[Desktop Entry]\nType=Application\nName=old\nExec=true\nNoDisplay=true\n' > "$applications/vyrlauncher-url-handler.desktop"
printf '[Default Applications]\nx-scheme-handler/zeduredur=vyrlauncher-url-handler.desktop\ntext/plain=other.desktop\n' \
  > "$XDG_CONFIG_HOME/mimeapps.list"

# Under sudo nothing is written.
check "refused under sudo" bash -c '! SUDO_USER=someone bash "$0" "$1" >/dev/null 2>&1' "$script" "$launcher"
check "nothing written under sudo" test ! -e "$entry"

check "installs" bash "$script" "$launcher"
check "entry is a valid desktop entry" desktop-file-validate "$entry"
check "entry shows in the menu" bash -c '! grep -q "^NoDisplay=true" "$0" && ! grep -q "^Hidden=true" "$0"' "$entry"
for line in "Name=Vyr Launcher" "Icon=vyrlauncher" "Categories=Game;" "MimeType=x-scheme-handler/zeduredur;" \
            "Exec=$(realpath "$launcher") %u"; do
  check "entry has $line" grep -qxF "$line" "$entry"
done
check "icon installed" test -s "$icon"
check "old hidden entry gone" test ! -e "$applications/vyrlauncher-url-handler.desktop"
check "one entry of the launcher" test "$(ls "$applications" | grep -c '^vyrlauncher')" -eq 1
check "handles the links" test "$(xdg-mime query default x-scheme-handler/zeduredur)" = "vyrlauncher.desktop"

check "uninstalls" bash "$script" --uninstall
check "entry removed" test ! -e "$entry"
check "icon removed" test ! -e "$icon"
check "no longer the links' handler" bash -c '! grep -q "vyrlauncher" "$0"' "$XDG_CONFIG_HOME/mimeapps.list"
check "other associations kept" grep -qxF "text/plain=other.desktop" "$XDG_CONFIG_HOME/mimeapps.list"
check "uninstalling twice is fine" bash "$script" --uninstall

exit $((failures > 0))
