#!/usr/bin/env bash
# The set-up's phases, run with stand-in commands: one line a phase and the
# log's name on the screen, everything the commands say in the log, a build's
# step count as it goes, and a failed phase's log tail with its status.
#   bash tests/scripts/phases_test.sh
set -euo pipefail
phases="$(cd "$(dirname "$0")/../.." && pwd)/scripts/phases.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
log="$work/build/run-launcher.log"

failures=0
check() { # description, command...
  local what="$1"
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
# The whole of a file's lines, each matched against a pattern in turn.
lines_match() { # file, pattern...
  local file="$1"
  shift
  local count
  count=$(wc -l < "$file")
  if ((count != $#)); then
    echo "  $count lines where $# were expected:"
    sed 's/^/  | /' "$file"
    return 1
  fi
  local number=0 line
  for pattern in "$@"; do
    number=$((number + 1))
    line=$(sed -n "${number}p" "$file")
    if [[ ! "$line" =~ ^$pattern$ ]]; then
      echo "  line $number: '$line' does not match '$pattern'"
      return 1
    fi
  done
}

# Stand-ins: a chatty package manager, a configure step, ninja's progress.
cat > "$work/chatty.sh" << 'EOF'
for i in $(seq 1 "$1"); do echo "package line $i"; done
echo "a warning on stderr" >&2
exit "${2:-0}"
EOF
cat > "$work/ninja.sh" << 'EOF'
echo "[0/2] Re-checking globbed directories..."
echo "-- configure noise"
for i in 1 2 3; do echo "[$i/3] Building step$i.o"; sleep "${STEP_SECONDS:-0}"; done
[[ -n "${FAIL_AFTER:-}" ]] && { echo "step3.cpp:1: error: broken"; exit "$FAIL_AFTER"; }
exit 0
EOF

run_phases() { # output file, then the phases as a script
  local output="$1"
  shift
  local status=0
  bash -c "set -euo pipefail; source '$phases'; phases_begin '$log'; $*" > "$output" 2>&1 || status=$?
  echo "$status" > "$output.status"
}
status_of() { cat "$1.status"; }

# A passing run: the log's name, then one line a phase.
run_phases "$work/pass.out" "phase packages bash '$work/chatty.sh' 600
  phase configure bash '$work/chatty.sh' 20
  phase_build build bash '$work/ninja.sh'
  phase_announce demo 'the road follows'"
check "a passing run ends with status 0" test "$(status_of "$work/pass.out")" = 0
check "a passing run prints the log's name and one line a phase" lines_match "$work/pass.out" \
  "The package manager's and CMake's output goes to $log" \
  'packages: done \([0-9]+ s\)' \
  'configure: done \([0-9]+ s\)' \
  'build: 3 of 3 steps, done \([0-9]+ s\)' \
  'demo: the road follows'
check "the commands' output is in the log" grep -qx "package line 600" "$log"
check "their errors are in the log too" grep -qx "a warning on stderr" "$log"
check "the build's lines are in the log" grep -qx "\[2/3\] Building step2.o" "$log"
check "nothing of it reaches the screen" bash -c '! grep -q "package line\|warning\|Building" "$0"' "$work/pass.out"

# A new run starts a new log.
run_phases "$work/again.out" "phase configure bash '$work/chatty.sh' 1"
check "a new run empties the log" bash -c '! grep -q "package line 600" "$0"' "$log"

# A failed phase: its status, the last 40 lines of the log, no later phase.
run_phases "$work/fail.out" "phase packages bash '$work/chatty.sh' 100 7
  phase configure bash '$work/chatty.sh' 1
  phase_announce demo 'the road follows'"
check "a failed phase ends the run with its status" test "$(status_of "$work/fail.out")" = 7
check "the failure is named" grep -qx "packages: failed (exit status 7)" "$work/fail.out"
check "the log's tail is announced" grep -qxF "The last 40 lines of $log:" "$work/fail.out"
check "the tail holds the last lines" grep -qx "package line 100" "$work/fail.out"
check "the tail holds the error" grep -qx "a warning on stderr" "$work/fail.out"
check "the tail is 40 lines long" grep -qx "package line 62" "$work/fail.out"
check "and no longer" bash -c '! grep -qx "package line 61" "$0"' "$work/fail.out"
check "no phase runs after a failure" bash -c '! grep -q "^configure\|^demo" "$0"' "$work/fail.out"

# A failed build: the compiler's status through the step counter.
run_phases "$work/buildfail.out" "FAIL_AFTER=5 phase_build build bash '$work/ninja.sh'
  phase_announce demo 'the road follows'"
check "a failed build ends the run with its status" test "$(status_of "$work/buildfail.out")" = 5
check "the failed build is named" grep -qx "build: failed (exit status 5)" "$work/buildfail.out"
check "its tail shows the error" grep -qx "step3.cpp:1: error: broken" "$work/buildfail.out"
check "no demo after a failed build" bash -c '! grep -q "^demo" "$0"' "$work/buildfail.out"

# Not on a terminal, a long build prints its count every so often.
run_phases "$work/slow.out" "STEP_SECONDS=1 PHASES_PROGRESS_SECONDS=1 phase_build build bash '$work/ninja.sh'"
check "a slow build tells its count as it goes" grep -qE '^build: [12] of 3 steps \([0-9]+ s\)$' "$work/slow.out"
check "and ends with its total" grep -qE '^build: 3 of 3 steps, done \([0-9]+ s\)$' "$work/slow.out"

# Nothing to build; CMake's own checks are no steps of the build.
cat > "$work/uptodate.sh" << 'EOF'
echo "[0/2] Re-checking globbed directories..."
echo "[1/2] Re-running CMake..."
echo "ninja: no work to do."
EOF
run_phases "$work/uptodate.out" "phase_build build bash '$work/uptodate.sh'"
check "a build with nothing to do says so" grep -qE '^build: nothing to rebuild \([0-9]+ s\)$' "$work/uptodate.out"

# On a terminal the line is rewritten in place as the steps go.
if command -v script > /dev/null; then
  STEP_SECONDS=0 script -qec "bash -c \"set -euo pipefail; source '$phases'; phases_begin '$log'; \
    phase packages bash '$work/chatty.sh' 5; phase_build build bash '$work/ninja.sh'\"" /dev/null \
    > "$work/terminal.out" 2>&1 < /dev/null || true
  check "on a terminal the count is updated in place" grep -qF $'\r\033[Kbuild: 2 of 3 steps' "$work/terminal.out"
  check "on a terminal each phase ends its line" grep -qE 'build: 3 of 3 steps, done \([0-9]+ s\)'$'\r?$' "$work/terminal.out"
  check "on a terminal the log stays off the screen" bash -c '! grep -q "package line" "$0"' "$work/terminal.out"
fi

if ((failures > 0)); then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
