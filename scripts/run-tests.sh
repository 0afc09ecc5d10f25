#!/usr/bin/env bash
# Installs what is missing, builds from a clean folder and runs every test in
# a virtual display and a private D-Bus session with an unlocked key ring.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh --clean build-tests
exec bash scripts/test-here.sh build-tests
