#!/usr/bin/env bash
# Installs what is missing, builds, and runs the launcher against the local
# demo service (tools/demo): nginx on 127.0.0.1 serving a sample build, the
# launcher web site with a demo page, and stand-ins for the other services,
# so nothing leaves the machine. The sample build is made once and kept in
# the user's cache folder; the launcher gets folders of its own.
#
# With a display the window opens and you drive it (Ctrl-C ends the launcher
# the orderly way). Without one it runs under a virtual display: the demo page
# presses Play once the server is ready, the road is printed, and the exit
# status is 0 only when the whole road happened. Arguments go to the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/phases.sh
# What the package manager and CMake say goes to the log, one line a phase to
# the screen; a failed phase shows the end of the log.
phases_begin build/run-launcher.log
phase packages bash scripts/install-deps.sh
phase configure bash scripts/build.sh build --configure-only
# Only what the run needs: the launcher, the demo driver and the fake game
# client the demo's build carries; the tests are built by run-tests.sh.
phase_build build bash scripts/build.sh build --build-only --target vyrlauncher --target vyrdemo --target fakeclient
if [[ -n "${DISPLAY:-}" ]]; then
  phase_announce demo "the launcher opens against the local demo service (Ctrl-C ends it)"
  exec build/tools/demo/vyrdemo -- "$@"
fi
phase_announce demo "the launcher runs under a virtual display against the local demo service; its road follows"
exec xvfb-run -a -s "-screen 0 1280x1024x24" build/tools/demo/vyrdemo --headless -- "$@"
