#!/usr/bin/env bash
# Runs every libFuzzer target of fuzz/ for a bounded time, from its committed corpus (which keeps
# every crash found so far, so each run replays them first), in the ASan + UBSan tree beside the
# main build (BUILD_DIR-asan, shared with 10-sanitizers.sh). Targets run side by side, as many at
# once as there are cores; FUZZ_SECONDS sets the time of each (default: 60 when all run at once,
# else 30). New inputs are kept in the tree's fuzz-work/ directory, never in the committed corpus.
# Fails when any target crashes, leaks or trips a sanitizer; the input that did so is saved and
# the command that replays it is printed.
#
# Usage: 20-fuzz.sh BUILD_DIR
set -euo pipefail
build="${1:?usage: 20-fuzz.sh BUILD_DIR}"
# shellcheck source=sanitized-tree.bash
source "$(dirname "$0")/sanitized-tree.bash"

tree="$build-asan"
asan_tree "$tree"
cmake --build "$tree" -j "$jobs" --target corvane-fuzzers

targets=()
for corpus in "$root"/fuzz/corpus/*/; do
  targets+=("$(basename "$corpus")")
done
parallel=$((jobs < ${#targets[@]} ? jobs : ${#targets[@]}))
seconds="${FUZZ_SECONDS:-$((parallel == ${#targets[@]} ? 60 : 30))}"
work="$tree/fuzz-work"
mkdir -p "$work/artifacts"
sanitizer_env "$work/reports"

fuzz_one() {
  local name="$1"
  mkdir -p "$work/$name"
  # -max_len keeps mutation on small inputs; the few long regression cases are cut to it here, and
  # replayed whole by the FuzzCorpus tests of every build.
  local options=(-max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048
                 -print_final_stats=1 -artifact_prefix="$work/artifacts/$name-")
  # The request fuzzer logs one line per request; its target's standard error is closed, while
  # libFuzzer and the sanitizers keep reporting.
  [[ "$name" == http_request ]] && options+=(-close_fd_mask=2)
  "$tree/fuzz/fuzz_$name" "${options[@]}" "$work/$name" "$root/fuzz/corpus/$name" >"$work/$name.log" 2>&1
}

echo "-- fuzzing ${#targets[@]} targets for ${seconds} s each, $parallel at a time"
failed=()
running=()
names=()
finish_oldest() {
  if ! wait "${running[0]}"; then failed+=("${names[0]}"); fi
  local runs
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/${names[0]}.log")"
  echo "   fuzz_${names[0]}: ${runs:-?} executions"
  running=("${running[@]:1}")
  names=("${names[@]:1}")
}
for name in "${targets[@]}"; do
  fuzz_one "$name" &
  running+=("$!")
  names+=("$name")
  if ((${#running[@]} >= parallel)); then finish_oldest; fi
done
while ((${#running[@]} > 0)); do finish_oldest; done

status=0
no_reports "$work/reports" || status=1
for name in "${failed[@]}"; do
  status=1
  echo "== fuzz_$name failed; its log:"
  tail -n 60 "$work/$name.log"
  for artifact in "$work/artifacts/$name-"*; do
    [[ -e "$artifact" ]] || continue
    echo "== replay with: $tree/fuzz/fuzz_$name $artifact"
    echo "   (then minimize it into fuzz/corpus/$name/ as a regression case)"
  done
done
exit "$status"
