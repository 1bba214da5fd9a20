#!/usr/bin/env bash
# The benchmark kit. Installs what it needs, builds the server and the benchmark programs in
# Release, seeds a store through the server's API, and then, several times over, drives the
# server with wrk on loopback beside this machine's ceilings: nginx answering the same bytes from
# memory, and the storage engine's own limits on the same schema; then the read and write
# scenarios once more on PostgreSQL (the test suite's throwaway cluster, as pg_* scenarios) beside
# pgbench's own rates on the same cluster. Prints a table per scenario and
# the table of ratios against the performance targets, and writes both as Markdown to
# bench/results/latest.md (the raw figures to bench/results/latest.tsv).
#
#   bench/run.sh [--quick] [--runs N] [--seconds S] [--wal-seconds S]
#
# --quick is a smoke run: one run, 1 s per scenario, 5 s of the WAL soak. Defaults: 3 runs, 5 s
# per scenario, 60 s of the WAL soak. BENCH_BUILD names the build directory (default
# build-bench), JOBS the build's parallelism.
#
# Every load goes to 127.0.0.1 and is bounded in time; the servers and load generators the kit
# starts are stopped on every path, and its working files are removed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${BENCH_BUILD:-$root/build-bench}"
jobs="${JOBS:-$(nproc)}"

runs=3
seconds=5
wal_seconds=60
while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) runs=1 seconds=1 wal_seconds=5 ;;
    --runs) runs="$2"; shift ;;
    --seconds) seconds="$2"; shift ;;
    --wal-seconds) wal_seconds="$2"; shift ;;
    *) echo "usage: bench/run.sh [--quick] [--runs N] [--seconds S] [--wal-seconds S]" >&2; exit 2 ;;
  esac
  shift
done

# The seeded store: one site of 1,000 items, a site of 100, and in a third site an item with
# 10 versions, one with 50 and one with 100,000.
readonly site=bench items=1000 site100=site100 hist=hist
readonly item10=hist-0000 item50=hist-0001 deep=hist-0002 deep_versions=100000
readonly deep_burst=5000 value_bytes=100 bulk_ids=20 startup_items=100000 idle_connections=1000
readonly concurrencies=(64 256)

# --- packages: the build's, then the kit's own (not part of the test command's lists) --------
"$root/scripts/install-deps.sh"
missing=()
for package in wrk nginx-light libbenchmark-dev postgresql openssl; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=()
  [[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- build ----------------------------------------------------------------------------------
echo "== building in $build"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON \
         -DCORVANE_BUILD_TESTS=OFF &&
       cmake --build "$build" -j "$jobs" --target corvane-server corvane-bench-client corvane-engine-bench \
         corvane-events-bench corvane-micro-bench; } >"$build/bench-build.log" 2>&1; then
  tail -n 40 "$build/bench-build.log" >&2
  exit 1
fi
server_bin="$build/corvane-server"
client="$build/bench/corvane-bench-client"
events="$build/bench/corvane-events-bench"
engine="$build/bench/corvane-engine-bench"

# --- processes: everything started is stopped on every path ---------------------------------
# The store lies beside the build, on the disk the server would use, never in a RAM-backed /tmp.
work="$(mktemp -d "$build/bench-work.XXXXXX")"
chmod 755 "$work"  # nginx's workers, when started by root, read its files as nobody
started=()
forget() {
  local kept=() pid
  for pid in "${started[@]}"; do [[ "$pid" == "$1" ]] || kept+=("$pid"); done
  started=("${kept[@]}")
}
stop() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}
pg_state=""  # the PostgreSQL cluster's state directory while it runs
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "$pg_state" ]]; then "$root/scripts/services/postgres.sh" stop "$pg_state" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# 1,000 idle connections, and 10,000 streams of changes, need more descriptors than the default.
descriptors="$(ulimit -Hn)"
[[ "$descriptors" == unlimited || "$descriptors" -gt 32768 ]] && descriptors=32768
ulimit -n "$descriptors" 2>/dev/null || true

# A port below the kernel's ephemeral range, where no outgoing connection can hold it, and on
# which nothing listens now.
free_port() {
  local low port
  low="$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range)"
  while :; do
    port=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# Starts the server on location; sets server_pid, server_port and started_ns (the wall-clock time
# just before the start) and answered_ns (the time of its first /health answer). A server that
# exits at once, as when another process took its port first, is started again on another port.
start_server() {
  local attempt
  for attempt in 1 2 3; do
    server_port="$(free_port)"
    started_ns="$(date +%s%N)"
    "$server_bin" -port "$server_port" -db "$1" >/dev/null 2> >(tail -n 5 >"$work/server.err") &
    server_pid=$!
    started+=("$server_pid")
    answered_ns="$("$client" wait --port "$server_port" --timeout-ms 10000)" && return
    kill -0 "$server_pid" 2>/dev/null && break
    wait "$server_pid" 2>/dev/null || true
    forget "$server_pid"
  done
  echo "the server on $1 did not answer; its last lines:" >&2
  cat "$work/server.err" >&2
  exit 1
}

start_nginx() {
  local dir="$work/nginx" name
  mkdir -p "$dir/temp"
  : >"$dir/locations.conf"
  # A return directive holds the answer itself; nginx takes at most 4 KiB there, so a longer
  # answer is served from a file, which open_file_cache keeps open and the page cache in memory.
  for name in health item site100; do
    local location body
    case "$name" in
      health) location="= /health" ;;
      item) location="/api/content/" ;;
      site100) location="= /api/content" ;;
    esac
    if [[ $(stat -c %s "$work/body-$name") -ge 4000 ]]; then
      cp "$work/body-$name" "$dir/$name.json"
      printf 'location %s { alias %s; }\n' "$location" "$dir/$name.json" >>"$dir/locations.conf"
      continue
    fi
    body="$(cat "$work/body-$name"; printf x)"  # the x keeps a trailing newline
    body="${body%x}"
    if [[ "$body" == *'$'* ]]; then echo "the $name answer holds a \$, which nginx would expand" >&2; exit 1; fi
    body="${body//\\/\\\\}"
    body="${body//\'/\\\'}"
    printf "location %s { return 200 '%s'; }\n" "$location" "$body" >>"$dir/locations.conf"
  done
  local attempt
  for attempt in 1 2 3; do
    nginx_port="$(free_port)"
    sed "s/@PORT@/$nginx_port/" "$here/nginx.conf.in" >"$dir/nginx.conf"
    nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
    nginx_pid=$!
    started+=("$nginx_pid")
    "$client" wait --port "$nginx_port" --timeout-ms 10000 >/dev/null && break
    if kill -0 "$nginx_pid" 2>/dev/null || [[ "$attempt" == 3 ]]; then
      echo "nginx did not start:" >&2
      cat "$dir/error.log" >&2
      exit 1
    fi
    wait "$nginx_pid" 2>/dev/null || true
    forget "$nginx_pid"
  done
  local target
  for name in health item site100; do
    case "$name" in
      health) target=/health ;;
      item) target="$(item_path item-0042 "$site")" ;;
      site100) target="/api/content?site_id=$site100" ;;
    esac
    "$client" get --port "$nginx_port" --target "$target" | cmp -s - "$work/body-$name" ||
      { echo "nginx does not answer $target with the server's bytes" >&2; exit 1; }
  done
}

# --- measuring ------------------------------------------------------------------------------
raw="$work/raw.tsv"
: >"$raw"
record() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$raw"; }

# shellcheck source=steal.bash
. "$here/steal.bash"

# VmHWM is the peak since the last reset; writing 5 to clear_refs resets it to the current size.
reset_peak() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }
peak_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
# Called in the main shell after each load, so that a server that died stops the kit.
check_alive() {
  kill -0 "$1" 2>/dev/null && return
  echo "the server stopped during the load; its last lines:" >&2
  cat "$work/server.err" >&2
  exit 1
}

wrk_args() {  # THREADS CONNECTIONS PORT -- scenario arguments
  local threads="$1" conns="$2" port="$3"
  shift 3
  echo -t"$threads" -c"$conns" -d"${seconds}s" --timeout 2s -s "$here/scenario.lua" "http://127.0.0.1:$port" -- "$@"
}

# Records the fields of a RESULT line of scenario.lua as metrics of a scenario.
record_result() {  # RUN SCENARIO CONNECTIONS LINE
  local field non2xx=0 socket=0
  for field in $4; do
    [[ "$field" == *=* ]] || continue
    record "$1" "$2" "$3" "${field%%=*}" "${field#*=}"
    case "$field" in non2xx=*) non2xx="${field#*=}" ;; socket_errors=*) socket="${field#*=}" ;; esac
  done
  record "$1" "$2" "$3" errors $((non2xx + socket))
  printf '  %-28s c%-4s %s\n' "$2" "$3" "$4"
}

# One wrk load against port; with the server's pid (not "-") also records its peak RSS.
measure() {  # RUN SCENARIO CONNECTIONS PID PORT scenario arguments...
  local run="$1" name="$2" conns="$3" pid="$4" port="$5" line ticks
  shift 5
  [[ "$pid" == - ]] || reset_peak "$pid"
  ticks="$(cpu_ticks)"
  # shellcheck disable=SC2046
  line="$(wrk $(wrk_args 8 "$conns" "$port" "$@") | grep '^RESULT')"
  record_result "$run" "$name" "$conns" "$line"
  record "$run" "$name" "$conns" stolen_pct "$(stolen_pct "$ticks")"
  [[ "$pid" == - ]] && return
  check_alive "$pid"
  record "$run" "$name" "$conns" rss_kib "$(peak_kib "$pid")"
}

# The 90/10 mix: the reads of the one-item scenario on all the connections given, and beside them
# PUTs of random items on a ninth as many more, so that a tenth of the connections write.
mix() {  # RUN NAME CONNECTIONS
  local run="$1" name="$2" conns="$3" writers=$(( ($3 * 10 / 9 + 5) / 10 )) reads writes ticks
  reset_peak "$server_pid"
  ticks="$(cpu_ticks)"
  # shellcheck disable=SC2046
  wrk $(wrk_args 8 "$conns" "$server_port" item "$site" item- "$items") >"$work/mix-reads" &
  reads=$!
  # shellcheck disable=SC2046
  wrk $(wrk_args 1 "$writers" "$server_port" put "$site" item- "$items" "$value_bytes") >"$work/mix-writes" &
  writes=$!
  started+=("$reads" "$writes")
  wait "$reads"
  wait "$writes"
  forget "$reads"
  forget "$writes"
  check_alive "$server_pid"
  local read_line write_line
  read_line="$(grep '^RESULT' "$work/mix-reads")"
  write_line="$(grep '^RESULT' "$work/mix-writes")"
  record_result "$run" "${name}_reads" "$conns" "$read_line"
  record_result "$run" "${name}_writes" "$conns" "$write_line"
  record "$run" "${name}_reads" "$conns" rss_kib "$(peak_kib "$server_pid")"
  record "$run" "${name}_reads" "$conns" stolen_pct "$(stolen_pct "$ticks")"
}

# The engine's own limits whose names start with PREFIX, measured now: the update rates right
# before the PUT loads they are compared with.
engine_limits() {  # RUN PREFIX
  "$engine" --dir "$work" --seconds "$seconds" --threads 8 --only "$2" | while read -r _ name rate; do
    record "$1" engine - "$name" "$rate"
    printf '  engine %-20s %s/s\n' "$name" "$rate"
  done
}

# Streams of changes of one site, on the running server: one-item reads with 1,000 idle streams
# open beside the same reads without; the time from a write to its event on the last of 1,000 and
# of 10,000 streams, at 100 writes a second; and the memory that 10,000 idle streams hold on a
# server just started (which it leaves running).
streams() {  # RUN
  local run="$1" holder n line field writes=0 delivered=0
  measure "$run" item_wal_quiet 64 "$server_pid" "$server_port" item "$site" item- "$items"
  rm -f "$work/streams-open"
  "$events" --port "$server_port" --site "$site" --id item-0001 --subscribers 1000 \
    --hold-ms $((seconds * 1000 + 5000)) --ready-file "$work/streams-open" >/dev/null &
  holder=$!
  started+=("$holder")
  for _ in $(seq 300); do [[ -e "$work/streams-open" ]] && break; sleep 0.1; done
  [[ -e "$work/streams-open" ]] || { echo "1,000 streams did not open" >&2; exit 1; }
  measure "$run" item_wal_streams 64 "$server_pid" "$server_port" item "$site" item- "$items"
  wait "$holder" || { echo "the idle streams failed" >&2; exit 1; }
  forget "$holder"
  for n in 1000 10000; do
    line="$("$events" --port "$server_port" --site "$site" --id item-0002 --subscribers "$n" \
      --writes-per-second 100 --seconds $((seconds * 2)) | grep '^RESULT')"
    for field in $line; do
      [[ "$field" == *=* ]] || continue
      record "$run" "streams_$n" - "${field%%=*}" "${field#*=}"
      case "$field" in writes=*) writes="${field#*=}" ;; delivered=*) delivered="${field#*=}" ;; esac
    done
    # An event that some stream did not get is an error of the scenario.
    record "$run" "streams_$n" - errors $((writes * n - delivered))
    printf '  %-28s %s\n' "streams_$n" "$line"
  done
  # On a server just started, so that what the loads before left in its heap does not count.
  stop "$server_pid"
  start_server "$work/run.db?_journal_mode=WAL"
  reset_peak "$server_pid"
  "$events" --port "$server_port" --site "$site" --id item-0002 --subscribers 10000 --hold-ms 1000 >/dev/null
  check_alive "$server_pid"
  record "$run" streams_10000_idle - rss_kib "$(peak_kib "$server_pid")"
}

item_path() { echo "/api/content/$1?site_id=$2"; }
history_path() { echo "/api/content/$1/versions?site_id=$hist&limit=${2:-10}"; }

# --- seeding, through the API ---------------------------------------------------------------
echo "== seeding"
seed_started="$(date +%s%N)"
master="$work/master.db"
# WAL with synchronous NORMAL commits without a flush, so that the seeding is fast.
start_server "$master?_journal_mode=WAL"
"$client" create --port "$server_port" --site "$site" --prefix item- --count "$items" --value-bytes "$value_bytes"
"$client" create --port "$server_port" --site "$site100" --prefix item- --count 100 --value-bytes "$value_bytes"
"$client" create --port "$server_port" --site "$hist" --prefix hist- --count 3 --value-bytes "$value_bytes"
"$client" update --port "$server_port" --site "$hist" --id "$item10" --count 10 --connections 1
"$client" update --port "$server_port" --site "$hist" --id "$item50" --count 50 --connections 1
# The deep item's newest versions are written within one fresh second, so that many of them share
# it: as many as the rate of the first part of its seeding writes in 0.6 s, at most deep_burst.
# How many do share it is recorded.
head_versions=$((deep_versions - 2 * deep_burst))
head_started="$(date +%s%N)"
"$client" update --port "$server_port" --site "$hist" --id "$deep" --count "$head_versions" --connections 4
burst=$(( head_versions * 600000000 / ($(date +%s%N) - head_started) ))
(( burst > deep_burst )) && burst=$deep_burst
(( burst < 100 )) && burst=100
"$client" update --port "$server_port" --site "$hist" --id "$deep" --count $((deep_versions - head_versions - burst)) \
  --connections 4
to_next_second=$((1000000000 - 10#$(date +%N)))
sleep "$((to_next_second / 1000000000)).$(printf '%09d' $((to_next_second % 1000000000)))"
"$client" update --port "$server_port" --site "$hist" --id "$deep" --count "$burst" --connections 4
newest_second="$("$client" get --port "$server_port" --target "$(history_path "$deep" "$deep_burst")" |
  grep -o '"created_at":"[^"]*"' | uniq -c | head -n 1 | awk '{ print $1 }')"
echo "$newest_second of the newest versions of $deep share one second"
"$client" get --port "$server_port" --target /health >"$work/body-health"
"$client" get --port "$server_port" --target "$(item_path item-0000 "$site")" >"$work/body-item"
"$client" get --port "$server_port" --target "/api/content?site_id=$site100" >"$work/body-site100"
stop "$server_pid"
# The start-up file is only opened, never served from, so the engine program fills it directly.
"$engine" --dir "$work" --startup-items "$startup_items"
echo "seeded in $(( ($(date +%s%N) - seed_started) / 1000000 )) ms"

# --- the runs -------------------------------------------------------------------------------
for run in $(seq "$runs"); do
  echo "== run $run of $runs"
  engine_limits "$run" select

  # nginx and the server run side by side and each load on nginx comes right before the same
  # load on the server, so that the machine's other work changes little between the two halves
  # of a ratio. Each run starts from the seeded store, so that every run measures the same state.
  start_nginx
  cp "$master" "$work/run.db"
  start_server "$work/run.db?_journal_mode=DELETE"
  for c in "${concurrencies[@]}"; do
    measure "$run" nginx_health "$c" - "$nginx_port" get /health
    measure "$run" health "$c" "$server_pid" "$server_port" get /health
    measure "$run" nginx_item "$c" - "$nginx_port" item "$site" item- "$items"
    measure "$run" item_delete "$c" "$server_pid" "$server_port" item "$site" item- "$items"
    measure "$run" nginx_site100 "$c" - "$nginx_port" get "/api/content?site_id=$site100"
    measure "$run" site100 "$c" "$server_pid" "$server_port" get "/api/content?site_id=$site100"
    measure "$run" site100_gzip "$c" "$server_pid" "$server_port" gzip "/api/content?site_id=$site100"
    measure "$run" bulk20 "$c" "$server_pid" "$server_port" bulk "$site" item- "$items" "$bulk_ids"
    measure "$run" history_10 "$c" "$server_pid" "$server_port" get "$(history_path "$item10")"
    measure "$run" history_50 "$c" "$server_pid" "$server_port" get "$(history_path "$item50")"
    # The seeding wrote thousands of versions a second, so the newest second holds thousands.
    measure "$run" history_deep_one_second "$c" "$server_pid" "$server_port" get "$(history_path "$deep")"
  done
  record "$run" history_deep_one_second - newest_second_versions "$newest_second"
  # Ten versions written one by one now lie in a later second than the seeded ones.
  "$client" update --port "$server_port" --site "$hist" --id "$deep" --count 10 --connections 1 --window 1
  for c in "${concurrencies[@]}"; do
    measure "$run" history_deep "$c" "$server_pid" "$server_port" get "$(history_path "$deep")"
  done
  engine_limits "$run" update_delete
  for c in "${concurrencies[@]}"; do
    measure "$run" put_delete "$c" "$server_pid" "$server_port" put "$site" item- "$items" "$value_bytes"
    mix "$run" mix_delete "$c"
  done
  reset_peak "$server_pid"
  "$client" idle --port "$server_port" --connections "$idle_connections" --hold-ms 500
  record "$run" "idle_$idle_connections" - rss_kib "$(peak_kib "$server_pid")"
  stop "$server_pid"

  cp "$master" "$work/run.db"
  start_server "$work/run.db?_journal_mode=WAL"
  engine_limits "$run" update_wal
  for c in "${concurrencies[@]}"; do
    measure "$run" nginx_item_wal "$c" - "$nginx_port" item "$site" item- "$items"
    measure "$run" item_wal "$c" "$server_pid" "$server_port" item "$site" item- "$items"
    measure "$run" nginx_site100_wal "$c" - "$nginx_port" get "/api/content?site_id=$site100"
    measure "$run" site100_wal "$c" "$server_pid" "$server_port" get "/api/content?site_id=$site100"
    measure "$run" put_wal "$c" "$server_pid" "$server_port" put "$site" item- "$items" "$value_bytes"
    mix "$run" mix_wal "$c"
  done
  streams "$run"
  stop "$server_pid"
  stop "$nginx_pid"

  start_server "$work/startup.db"
  record "$run" startup - ms "$(( (answered_ns - started_ns) / 1000 ))e-3"
  stop "$server_pid"
done

# --- PostgreSQL: the same scenarios on the test suite's throwaway cluster, beside pgbench --------
echo "== PostgreSQL"
pg_state="$work/postgres"
mkdir -p "$pg_state"
eval "$("$root/scripts/services/postgres.sh" start "$pg_state")"
start_server "$CORVANE_TEST_POSTGRES_URL"
"$client" create --port "$server_port" --site "$site" --prefix item- --count "$items" --value-bytes "$value_bytes"
"$client" create --port "$server_port" --site "$site100" --prefix item- --count 100 --value-bytes "$value_bytes"
"$client" create --port "$server_port" --site "$hist" --prefix hist- --count 3 --value-bytes "$value_bytes"
"$client" update --port "$server_port" --site "$hist" --id "$item10" --count 10 --connections 1
# The deep item as on SQLite, its versions written on four connections, thousands in a second.
"$client" update --port "$server_port" --site "$hist" --id "$deep" --count "$deep_versions" --connections 4
# pgbench's own tables for its select-only load, beside the server's in the same database.
pgbench -i -q -s 10 "$CORVANE_TEST_POSTGRES_URL" >"$work/pgbench-init.log" 2>&1
# The engine's rate in the same sitting, 64 clients on 8 threads, prepared statements: pgbench's
# one-row read (-S), and the statements of one PUT on the server's own data (pgbench_put.sql).
pgbench_rate() {  # RUN NAME pgbench arguments...
  local run="$1" name="$2" tps ticks
  shift 2
  ticks="$(cpu_ticks)"
  tps="$(pgbench -n -M prepared -c 64 -j 8 -T "$seconds" "$@" "$CORVANE_TEST_POSTGRES_URL" 2>"$work/pgbench.err" |
         awk '/^tps = / { print $3; exit }')"
  [[ -n "$tps" ]] || { echo "pgbench gave no rate:" >&2; cat "$work/pgbench.err" >&2; exit 1; }
  record "$run" "$name" - tps "$tps"
  record "$run" "$name" - stolen_pct "$(stolen_pct "$ticks")"
  printf '  %-28s c64   tps=%s\n' "$name" "$tps"
}
for run in $(seq "$runs"); do
  echo "== PostgreSQL, run $run of $runs"
  pgbench_rate "$run" pgbench_select -S
  pgbench_rate "$run" pgbench_put -f "$here/pgbench_put.sql"
  for c in "${concurrencies[@]}"; do
    measure "$run" pg_item "$c" "$server_pid" "$server_port" item "$site" item- "$items"
    measure "$run" pg_site100 "$c" "$server_pid" "$server_port" get "/api/content?site_id=$site100"
    measure "$run" pg_site100_gzip "$c" "$server_pid" "$server_port" gzip "/api/content?site_id=$site100"
    measure "$run" pg_bulk20 "$c" "$server_pid" "$server_port" bulk "$site" item- "$items" "$bulk_ids"
    measure "$run" pg_history_10 "$c" "$server_pid" "$server_port" get "$(history_path "$item10")"
    measure "$run" pg_history_deep "$c" "$server_pid" "$server_port" get "$(history_path "$deep")"
    measure "$run" pg_put "$c" "$server_pid" "$server_port" put "$site" item- "$items" "$value_bytes"
    mix "$run" pg_mix "$c"
  done
done
stop "$server_pid"

# Several instances over one database under the same load: 64 connections split evenly over 1, 2
# and 4 servers, each with its own wrk; the rates are summed, the latencies the worst instance's.
spread() {  # RUN NAME INSTANCES scenario arguments...
  local run="$1" name="$2" n="$3" i field rps=0 requests=0 non2xx=0 socket=0 p50=0 p99=0 ticks
  shift 3
  local loads=()
  ticks="$(cpu_ticks)"
  for ((i = 0; i < n; i++)); do
    # shellcheck disable=SC2046
    wrk $(wrk_args $((8 / n)) $((64 / n)) "${instance_ports[i]}" "$@") >"$work/spread-$i" &
    loads+=($!)
  done
  wait "${loads[@]}"
  for ((i = 0; i < n; i++)); do
    for field in $(grep '^RESULT' "$work/spread-$i"); do
      case "$field" in
        rps=*) rps="$(awk -v a="$rps" -v b="${field#rps=}" 'BEGIN { printf "%.1f", a + b }')" ;;
        requests=*) requests=$((requests + ${field#requests=})) ;;
        non2xx=*) non2xx=$((non2xx + ${field#non2xx=})) ;;
        socket_errors=*) socket=$((socket + ${field#socket_errors=})) ;;
        p50_us=*) (( ${field#p50_us=} > p50 )) && p50="${field#p50_us=}" ;;
        p99_us=*) (( ${field#p99_us=} > p99 )) && p99="${field#p99_us=}" ;;
      esac
    done
  done
  record_result "$run" "$name" 64 \
    "RESULT rps=$rps p50_us=$p50 p99_us=$p99 requests=$requests non2xx=$non2xx socket_errors=$socket"
  record "$run" "$name" 64 stolen_pct "$(stolen_pct "$ticks")"
}
for instances in 1 2 4; do
  instance_ports=()
  instance_pids=()
  for ((i = 0; i < instances; i++)); do
    start_server "$CORVANE_TEST_POSTGRES_URL"
    instance_ports+=("$server_port")
    instance_pids+=("$server_pid")
  done
  for run in $(seq "$runs"); do
    spread "$run" "pg_item_x$instances" "$instances" item "$site" item- "$items"
    spread "$run" "pg_put_x$instances" "$instances" put "$site" item- "$items" "$value_bytes"
  done
  for pid in "${instance_pids[@]}"; do stop "$pid"; done
done
"$root/scripts/services/postgres.sh" stop "$pg_state"
pg_state=""

# --- the WAL file under a long mix ----------------------------------------------------------
echo "== WAL file over ${wal_seconds} s of the mix"
cp "$master" "$work/soak.db"
start_server "$work/soak.db?_journal_mode=WAL"
(
  largest=0
  while kill -0 "$server_pid" 2>/dev/null; do
    size="$(stat -c %s "$work/soak.db-wal" 2>/dev/null || echo 0)"
    (( size > largest )) && largest="$size" && echo "$largest" >"$work/wal-largest"
    sleep 0.2
  done
) &
sampler=$!
started+=("$sampler")
saved_seconds="$seconds"
seconds="$wal_seconds"
mix 0 mix_soak 64
seconds="$saved_seconds"
stop "$server_pid"
wait "$sampler" 2>/dev/null || true
forget "$sampler"
record 0 wal_soak - wal_max_bytes "$(cat "$work/wal-largest" 2>/dev/null || echo 0)"

# --- report ---------------------------------------------------------------------------------
echo "== micro-benchmarks"
micro="$work/micro.txt"
"$build/bench/corvane-micro-bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_min_time="$( [[ "$seconds" -le 1 ]] && echo 0.05 || echo 0.5 )" 2>/dev/null | tee "$micro"

mkdir -p "$here/results"
report="$here/results/latest.md"
{
  awk -v title="Benchmark, $(date -u +%Y-%m-%d), $(nproc) cores, $runs runs of ${seconds} s" \
    -v walSeconds="$wal_seconds" -f "$here/report.awk" "$raw"
  echo ""
  echo "## Micro-benchmarks (Google Benchmark, $runs repetitions)"
  echo ""
  echo '```'
  # Of the aggregates of several repetitions, the median and the coefficient of variation.
  if (( runs > 1 )); then grep -E '^(Benchmark|-)|^BM_[^ ]*_(median|cv) ' "$micro"; else grep -E '^(BM_|Benchmark|-)' "$micro"; fi
  echo '```'
} >"$report"
cp "$raw" "$here/results/latest.tsv"
echo ""
cat "$report"
echo ""
echo "written to ${report#"$root"/}"
