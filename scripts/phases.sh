# Runs a set-up in named phases with their output kept in one log file, one
# line on the screen per phase. Sourced by scripts/run-launcher.sh.
#
#   phases_begin <log file>        empties the log and names it
#   phase <name> <command...>      runs the command, its output into the log
#   phase_build <name> <command>   the same, counting ninja's steps as it goes
#   phase_announce <name> <text>   the line of a phase whose output is shown
#
# On a terminal a phase's line is rewritten in place as it goes; elsewhere it
# is printed when the phase ends, and a build prints its count every
# PHASES_PROGRESS_SECONDS (30 by default). A failed phase prints the last
# PHASES_TAIL_LINES (40) lines of the log and returns the command's status.

phases_log=""

phases_begin() { # log file
  phases_log="$1"
  mkdir -p "$(dirname "$phases_log")"
  : > "$phases_log"
  echo "The package manager's and CMake's output goes to $phases_log"
}

phases_on_terminal() {
  [[ -t 1 ]]
}

# Shows the phase's line as it stands: rewritten on a terminal, printed only
# when final elsewhere.
phases_show() { # final (0/1), text
  if phases_on_terminal; then
    printf '\r\033[K%s' "$2"
    [[ "$1" == 1 ]] && printf '\n'
  elif [[ "$1" == 1 ]]; then
    printf '%s\n' "$2"
  fi
  return 0
}

phases_elapsed() { # start in seconds since the epoch
  local seconds=$(($(date +%s) - $1))
  if ((seconds >= 60)); then
    printf '%d min %d s' $((seconds / 60)) $((seconds % 60))
  else
    printf '%d s' "$seconds"
  fi
}

phases_failed() { # name, status
  phases_show 1 "$1: failed (exit status $2)"
  echo "The last ${PHASES_TAIL_LINES:-40} lines of $phases_log:"
  tail -n "${PHASES_TAIL_LINES:-40}" "$phases_log"
  return "$2"
}

phase() { # name, command...
  local name="$1"
  shift
  local start
  start=$(date +%s)
  phases_show 0 "$name: running..."
  echo "=== $name: $*" >> "$phases_log"
  local status=0
  "$@" >> "$phases_log" 2>&1 < /dev/null || status=$?
  if ((status != 0)); then
    phases_failed "$name" "$status"
    return
  fi
  phases_show 1 "$name: done ($(phases_elapsed "$start"))"
}

# Ninja, when not writing to a terminal, starts each step's line with
# "[N/M] ". Before the build it may check CMake's globs and re-run CMake,
# counted apart ("[0/2] Re-checking globbed directories..."): not the build's
# steps.
phases_step_lines() {
  grep -E '^\[[0-9]+/[0-9]+\] ' | grep -vE '^\[[0-9]+/[0-9]+\] (Re-checking globbed directories|Re-running CMake)'
}

# The command runs in the foreground, piped through this reader, so that
# Ctrl-C reaches it as it would without the log.
phases_count_steps() { # name, start
  local name="$1" start="$2" line shown_at
  shown_at=$(date +%s)
  while IFS= read -r line; do
    printf '%s\n' "$line" >&3
    [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\ (.*) ]] || continue
    local count="${BASH_REMATCH[1]} of ${BASH_REMATCH[2]} steps" what="${BASH_REMATCH[3]}"
    [[ "$what" =~ ^(Re-checking\ globbed\ directories|Re-running\ CMake) ]] && continue
    if phases_on_terminal; then
      phases_show 0 "$name: $count ($(phases_elapsed "$start"))"
    elif (($(date +%s) - shown_at >= ${PHASES_PROGRESS_SECONDS:-30})); then
      printf '%s\n' "$name: $count ($(phases_elapsed "$start"))"
      shown_at=$(date +%s)
    fi
  done
}

phase_build() { # name, command...
  local name="$1"
  shift
  local start first_line status_file status
  start=$(date +%s)
  phases_show 0 "$name: starting..."
  echo "=== $name: $*" >> "$phases_log"
  first_line=$(($(wc -l < "$phases_log") + 1))
  status_file=$(mktemp)
  {
    local code=0
    "$@" < /dev/null 2>&1 || code=$?
    echo "$code" > "$status_file"
  } | phases_count_steps "$name" "$start" 3>> "$phases_log"
  status=$(cat "$status_file")
  rm -f "$status_file"
  # No status written: the command was stopped before it could end.
  status=${status:-1}
  if ((status != 0)); then
    phases_failed "$name" "$status"
    return
  fi
  local last
  last=$(tail -n "+$first_line" "$phases_log" | phases_step_lines | tail -n 1 | grep -oE '^\[[0-9]+/[0-9]+\]' || true)
  if [[ -z "$last" ]]; then
    phases_show 1 "$name: nothing to rebuild ($(phases_elapsed "$start"))"
  else
    last="${last#[}"
    last="${last%]}"
    phases_show 1 "$name: ${last%/*} of ${last#*/} steps, done ($(phases_elapsed "$start"))"
  fi
}

phase_announce() { # name, text
  phases_show 1 "$1: $2"
}
