#!/usr/bin/env bash
# Builds the test binaries with a sanitizer into a folder of their own
# (build-asan, build-tsan) and runs them like scripts/test-here.sh.
#   bash scripts/run-sanitized-tests.sh asan|tsan [test folder ...]
# With test folders (content, game, ...) only their binaries are built and run.
# Every report of every process the tests start is written to
# <build folder>/sanitizer-logs; the run fails when any was written, also when
# the process that made it was a child whose failure its test expected.
set -euo pipefail
cd "$(dirname "$0")/.."

kind="${1:-}"
shift || true
case "$kind" in
  asan)
    # Undefined behaviour is checked beside the address errors: both are cheap
    # enough together, and the run stops at the first report of either. GCC
    # leaves the conversion of a double no integer can hold out of
    # "undefined", and numbers read from documents are exactly that case.
    flags="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -g1"
    ;;
  tsan)
    flags="-fsanitize=thread -g1"
    ;;
  *)
    echo "usage: $0 asan|tsan [test folder ...]" >&2
    exit 2
    ;;
esac

build_dir="build-$kind"
log_dir="$PWD/$build_dir/sanitizer-logs"
targets=()
names=()
for folder in "$@"; do
  targets+=(--target "test_$folder")
  names+=("$folder")
done

# -O1: instrumented code at -O3 takes several times as long to compile, and
# the reports' stacks keep more of their frames.
bash scripts/build.sh "$build_dir" "${targets[@]}" \
  "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  "-DCMAKE_C_FLAGS_RELEASE=-O1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG" \
  "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags"

rm -rf "$log_dir"
mkdir -p "$log_dir"
# The crash-reporting tests fault in children on purpose and check the report
# our own handler writes; the sanitizers leave those signals to it. A fault
# nobody meant still ends its test with a failure.
# Reports name their frames (symbolize=1), so that one seen once, on a thread
# of a library, still says where it came from.
common="log_path=$log_dir/$kind:log_exe_name=1:print_summary=1:symbolize=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0"
# Leaks are not looked for: the launcher and Qt keep their singletons until
# the process ends, and the question here is memory misuse.
export ASAN_OPTIONS="$common:detect_leaks=0"
export UBSAN_OPTIONS="$common:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="$common:suppressions=$PWD/scripts/tsan.supp:second_deadlock_stack=1"

ctest_args=()
if [[ ${#names[@]} -gt 0 ]]; then
  ctest_args=(-R "^($(IFS='|'; echo "${names[*]}"))\$")
fi
status=0
bash scripts/test-here.sh "$build_dir" "${ctest_args[@]}" || status=$?

reports=("$log_dir"/*)
if [[ -e "${reports[0]}" ]]; then
  echo "Sanitizer reports (${#reports[@]} files in $log_dir):" >&2
  for report in "${reports[@]}"; do
    echo "=== $report" >&2
    head -c 20000 "$report" >&2
  done
  [[ $status -eq 0 ]] && status=1
fi
exit $status
