#!/usr/bin/env bash
# The whole test suite: starts the services the tests need (scripts/services/*.sh), builds and
# runs the CTest suite, then every further stage (scripts/stages/*.sh: sanitizer builds, fuzzing,
# browser tests), and stops the services again on every path. Fails when any step fails.
#
# A service script is called as `NAME.sh start DIR`, prints `export VAR=value` lines for the
# tests, and is called as `NAME.sh stop DIR` at the end. A stage is called with the build
# directory as its argument and the services' variables in its environment.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${BUILD:-$root/build}"
jobs="${JOBS:-$(nproc)}"

state="$(mktemp -d)"
started=()
stop_services() {
  local service
  for service in "${started[@]}"; do
    "$service" stop "$state/$(basename "$service" .sh)" || true
  done
  rm -rf "$state"
}
trap stop_services EXIT

for service in "$here"/services/*.sh; do
  [[ -e "$service" ]] || continue
  mkdir -p "$state/$(basename "$service" .sh)"
  started+=("$service")
  eval "$("$service" start "$state/$(basename "$service" .sh)")"
done

cmake -S "$root" -B "$build" -G Ninja ${CMAKE_FLAGS:-}
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600

for stage in "$here"/stages/*.sh; do
  [[ -e "$stage" ]] || continue
  echo "== stage $(basename "$stage" .sh)"
  "$stage" "$build"
done
