#!/usr/bin/env bash
# The whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build, then
# against a ThreadSanitizer build (which is what the concurrency tests are there for), both with
# clang beside the main build: BUILD_DIR-asan and BUILD_DIR-tsan. The end-to-end tests start the
# server binary of the same tree, so the server runs sanitized as well. Fails when a test fails or
# when any process wrote a sanitizer report.
#
# Usage: 10-sanitizers.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: 10-sanitizers.sh BUILD_DIR}"
# shellcheck source=sanitized-tree.bash
source "$(dirname "$0")/sanitized-tree.bash"

run_suite() {
  local tree="$1" logs="$1/sanitizer-reports"
  echo "-- $(basename "$tree"): build"
  cmake --build "$tree" -j "$jobs" || return 1
  echo "-- $(basename "$tree"): tests"
  sanitizer_env "$logs"
  local status=0
  ctest --test-dir "$tree" --output-on-failure -j "$jobs" --timeout 600 || status=$?
  no_reports "$logs" || status=1
  return "$status"
}

# Both suites run even when the first fails, so that one run shows every finding.
status=0
asan_tree "$build-asan"
run_suite "$build-asan" || status=1
sanitized_tree "$build-tsan" thread
run_suite "$build-tsan" || status=1
exit "$status"
