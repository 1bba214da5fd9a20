#!/usr/bin/env bash
# Two or more builds of the server side by side on PostgreSQL, in one sitting: for a change whose
# gain is smaller than the swings of a shared machine, which move single figures up to 2x. One
# throwaway cluster (scripts/services/postgres.sh) is seeded as bench/run.sh seeds it; then each
# round measures pgbench's rates, then every build in turn, the order reversed every other round,
# each build started afresh. Prints each figure as it comes and, at the end, per build and
# scenario the median rate, the lowest and the highest, the median p99, the median share of the
# machine's time that the host stole during the loads, and the median of the machine's busy time
# per answer (bench/steal.bash), which stays where the rates swing with the steal.
#
#   bench/compare.sh [--rounds N] [--seconds S] [--only SCENARIO] LABEL=SERVER_BINARY...
#
# Scenarios: item64, item256 (one-item reads at 64 and 256 connections), site100 (the 100-item
# site at 64), put64 (PUTs at 64). Defaults: 3 rounds, 3 s each. The bench client comes from
# BENCH_BUILD (default build-bench, as bench/run.sh builds it). Every load goes to 127.0.0.1 and
# is bounded in time; what the script starts is stopped on every path.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
client="${BENCH_BUILD:-$root/build-bench}/bench/corvane-bench-client"

rounds=3 seconds=3 only=""
builds=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rounds) rounds="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --only) only="$2"; shift ;;
    *=*) builds+=("$1") ;;
    *) echo "usage: bench/compare.sh [--rounds N] [--seconds S] [--only SCENARIO] LABEL=SERVER..." >&2; exit 2 ;;
  esac
  shift
done
[[ ${#builds[@]} -ge 1 && -x "$client" ]] || {
  echo "need LABEL=SERVER arguments and a built $client" >&2
  exit 2
}

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  "$root/scripts/services/postgres.sh" stop "$work/postgres" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ulimit -n 8192 2>/dev/null || true

mkdir -p "$work/postgres"
eval "$("$root/scripts/services/postgres.sh" start "$work/postgres")"

start() {  # SERVER_BINARY
  local _
  for _ in 1 2 3; do  # another process may have taken the port first
    port=$((10000 + RANDOM % 20000))
    "$1" -port "$port" -db "$CORVANE_TEST_POSTGRES_URL" >/dev/null 2>&1 &
    server_pid=$!
    "$client" wait --port "$port" --timeout-ms 10000 >/dev/null && return
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  done
  echo "$1 did not answer" >&2
  exit 1
}
stop() {
  kill -TERM "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}

start "${builds[0]#*=}"
"$client" create --port "$port" --site bench --prefix item- --count 1000 --value-bytes 100 >/dev/null
"$client" create --port "$port" --site site100 --prefix item- --count 100 --value-bytes 100 >/dev/null
stop
pgbench -i -q -s 10 "$CORVANE_TEST_POSTGRES_URL" >/dev/null 2>&1

results="$work/results"
: >"$results"
# shellcheck source=steal.bash
. "$here/steal.bash"
load() {  # ROUND LABEL SCENARIO CONNECTIONS scenario.lua arguments...
  local line ticks
  ticks="$(cpu_ticks)"
  line="$(wrk -t8 -c"$4" -d"${seconds}s" --timeout 2s -s "$here/scenario.lua" "http://127.0.0.1:$port" \
            -- "${@:5}" | grep '^RESULT')"
  local requests="${line##*requests=}"
  echo "round $1 $2 $3 $line stolen_pct=$(stolen_pct "$ticks") cpu_us=$(busy_us_per "$ticks" "${requests%% *}")" |
    tee -a "$results"
}
pgbench_rate() {  # ROUND NAME pgbench arguments...
  local tps ticks
  ticks="$(cpu_ticks)"
  tps="$(pgbench -n -M prepared -c 64 -j 8 -T "$seconds" "${@:3}" "$CORVANE_TEST_POSTGRES_URL" 2>/dev/null |
         awk '/^tps = / { print $3; exit }')"
  local transactions
  transactions="$(awk -v t="${tps:-0}" -v s="$seconds" 'BEGIN { printf "%d", t * s }')"
  echo "round $1 - $2 RESULT rps=${tps:-0} p99_us=0 stolen_pct=$(stolen_pct "$ticks") cpu_us=$(busy_us_per "$ticks" "$transactions")" |
    tee -a "$results"
}
wanted() { [[ -z "$only" || "$only" == "$1" ]]; }

for round in $(seq "$rounds"); do
  wanted put64 && pgbench_rate "$round" pgbench_put -f "$here/pgbench_put.sql"
  [[ -z "$only" || "$only" != put64 ]] && pgbench_rate "$round" pgbench_select -S
  order=("${builds[@]}")
  if ((round % 2 == 0)); then
    order=()
    for ((i = ${#builds[@]} - 1; i >= 0; i--)); do order+=("${builds[i]}"); done
  fi
  for build in "${order[@]}"; do
    label="${build%%=*}"
    start "${build#*=}"
    wanted item64 && load "$round" "$label" item64 64 item bench item- 1000
    wanted item256 && load "$round" "$label" item256 256 item bench item- 1000
    wanted site100 && load "$round" "$label" site100 64 get "/api/content?site_id=site100"
    wanted put64 && load "$round" "$label" put64 64 put bench item- 1000 100
    stop
  done
done

echo "== medians over $rounds rounds (rate: median [lowest, highest]; p99, steal and CPU: median)"
awk '
  function median(list, n,   sorted, i, j, t) {
    for (i = 1; i <= n; i++) sorted[i] = list[i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) {
      t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
    }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }
  {
    key = $3 " " $4
    for (f = 6; f <= NF; f++) {
      split($f, kv, "=")
      if (kv[1] == "rps") rate[key, ++n[key]] = kv[2] + 0
      if (kv[1] == "p99_us") p99[key, n[key]] = kv[2] + 0
      if (kv[1] == "stolen_pct") stolen[key, n[key]] = kv[2] + 0
      if (kv[1] == "cpu_us") cpu[key, n[key]] = kv[2] + 0
    }
    keys[key] = 1
  }
  END {
    for (key in keys) {
      lo = hi = rate[key, 1]
      for (i = 1; i <= n[key]; i++) {
        r[i] = rate[key, i]; q[i] = p99[key, i]; st[i] = stolen[key, i]; c[i] = cpu[key, i]
        if (r[i] < lo) lo = r[i]
        if (r[i] > hi) hi = r[i]
      }
      split(key, name, " ")
      printf "%-10s %-16s %9.0f/s [%.0f, %.0f]  p99 %.1f ms  stolen %.1f%%  CPU %.1f us/answer\n",
             name[1], name[2], median(r, n[key]), lo, hi, median(q, n[key]) / 1000,
             median(st, n[key]), median(c, n[key])
    }
  }' "$results" | sort
