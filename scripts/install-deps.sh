#!/usr/bin/env bash
# Installs the Debian packages the launcher needs to build, run and test.
# Idempotent: asks apt only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  nginx xdotool
  qtbase5-dev qtwebengine5-dev libqt5websockets5-dev libqt5svg5
  qt5keychain-dev libsecret-1-0 libcrypto++-dev libssl-dev libcurl4-openssl-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc zlib1g-dev
  libgtest-dev libgmock-dev
  xvfb xauth dbus gnome-keyring openssl ca-certificates
  xdg-utils desktop-file-utils
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libbenchmark-dev aria2 curl rsync python3)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
