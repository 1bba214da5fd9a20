# Shared by the sanitizer and fuzz stages (sourced, not a stage itself: the runner takes only
# *.sh): configuring a sanitized clang tree beside the main build, the sanitizers' run-time
# options, and the check that no process wrote a report.
#
# Every report goes to a file under a log directory instead of standard error, so that a report
# from a server that a test started (and whose output the test may never read) still fails the
# stage, and so that the servers' standard error keeps only their own lines.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
jobs="${JOBS:-$(nproc)}"

# sanitized_tree DIR SANITIZERS [CMAKE_ARG...]: configures DIR with clang and -fsanitize=SANITIZERS
# at -O1 with assertions on. CMAKE_FLAGS of the test command (e.g. -DCORVANE_WERROR=ON) apply too.
sanitized_tree() {
  local dir="$1" sanitizers="$2"
  shift 2
  # shellcheck disable=SC2086  # CMAKE_FLAGS holds several words
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
    -DCORVANE_SANITIZE="$sanitizers" ${CMAKE_FLAGS:-} "$@" >/dev/null
}

# The tree that both stages share: ASan + UBSan, with the fuzz targets as libFuzzer programs.
asan_tree() {
  sanitized_tree "$1" address,undefined -DCORVANE_FUZZ=ON
}

# sanitizer_env LOGDIR: exports the run-time options; every report lands in LOGDIR/report.<pid>.
# (The runtimes share one log path: the last of the three variables that sets it wins.)
sanitizer_env() {
  local logs="$1"
  mkdir -p "$logs"
  rm -f "$logs"/*
  local common="log_path=$logs/report:halt_on_error=1"
  export ASAN_OPTIONS="$common:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="$common:print_stacktrace=1"
  export TSAN_OPTIONS="$common:second_deadlock_stack=1"
}

# no_reports LOGDIR: prints every report and fails when there is one.
no_reports() {
  local logs="$1" report found=0
  for report in "$logs"/*; do
    [[ -e "$report" ]] || continue
    found=1
    echo "== sanitizer report $(basename "$report")"
    cat "$report"
  done
  return "$found"
}
