#!/usr/bin/env bash
# Export and import rates of corvane-admin: makes an export of ITEMS items with VERSIONS versions
# (10 a item by default, 100-byte values), then times its import into a fresh SQLite file (WAL
# mode) and the export of that, and, when a PostgreSQL server is named, the import into a fresh
# database of it and the export of that. Prints rows a second and peak memory of each run.
#
#   bench/transfer.sh BUILD_DIR [ITEMS [VERSIONS]]
#
# PostgreSQL: source the environment of scripts/services/postgres.sh first (CORVANE_TEST_POSTGRES_URL);
# its database for the run is created and dropped again. Working files go to a temporary directory
# that is removed on every path.
set -euo pipefail
build="$(cd "$1" && pwd)"
items="${2:-100000}"
versions="${3:-$((items * 10))}"
admin="$build/corvane-admin"
work="$(mktemp -d)"
pg_db=""
cleanup() {
  if [[ -n "$pg_db" ]]; then psql -q "$CORVANE_TEST_POSTGRES_URL" -c "DROP DATABASE IF EXISTS $pg_db" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

awk -v items="$items" -v versions="$versions" 'BEGIN {
  value = sprintf("%0100d", 0)
  per_site = int((items + 9) / 10)  # items go in the order of site and id
  print "{\"kind\":\"header\",\"format\":\"corvane-export\",\"version\":1}"
  for (i = 0; i < items; i++) {
    printf "{\"kind\":\"item\",\"site_id\":\"site%02d\",\"id\":\"item%07d\",\"type\":\"text\",\"created_at\":1797800000,\"updated_at\":1797800100,\"last_edited_by\":\"bench\",\"value\":\"%s\"}\n", int(i / per_site), i, value
  }
  for (v = 1; v <= versions; v++) {
    i = (v - 1) % items
    printf "{\"kind\":\"version\",\"version_id\":%d,\"site_id\":\"site%02d\",\"content_id\":\"item%07d\",\"type\":\"text\",\"created_at\":1797800000,\"created_by\":\"bench\",\"value\":\"%s\"}\n", v, int(i / per_site), i, value
  }
  printf "{\"kind\":\"end\",\"items\":%d,\"versions\":%d}\n", items, versions
}' > "$work/input.jsonl"
echo "input: $items items, $versions versions, $(du -h "$work/input.jsonl" | cut -f1)"

# run NAME COMMAND...: the wall time, rows a second and peak RSS of one run.
run() {
  local name="$1"; shift
  local start end
  start=$(date +%s.%N)
  if ! /usr/bin/time -f "%M" -o "$work/rss" "$@" 2> "$work/err"; then
    cat "$work/err" >&2
    return 1
  fi
  end=$(date +%s.%N)
  awk -v name="$name" -v s="$start" -v e="$end" -v rows=$((items + versions)) -v rss="$(tail -1 "$work/rss")" \
    'BEGIN { t = e - s; printf "%-20s %7.2f s %9.0f rows/s  peak RSS %6.0f MB\n", name, t, rows / t, rss / 1024 }'
}

sqlite="$work/store.db?_journal_mode=WAL"
run "sqlite import" sh -c "\"$admin\" -db '$sqlite' import < '$work/input.jsonl'"
run "sqlite export" sh -c "\"$admin\" -db '$sqlite' export > '$work/sqlite.jsonl'"
cmp -s "$work/input.jsonl" "$work/sqlite.jsonl" && echo "sqlite export equals the input"

if [[ -n "${CORVANE_TEST_POSTGRES_URL:-}" ]]; then
  pg_db="corvane_transfer_bench_$$"
  psql -q "$CORVANE_TEST_POSTGRES_URL" -c "CREATE DATABASE $pg_db"
  pg="${CORVANE_TEST_POSTGRES_URL%/*}/$pg_db"
  run "postgresql import" sh -c "\"$admin\" -db '$pg' import < '$work/input.jsonl'"
  run "postgresql export" sh -c "\"$admin\" -db '$pg' export > '$work/pg.jsonl'"
  cmp -s "$work/input.jsonl" "$work/pg.jsonl" && echo "postgresql export equals the input"
fi
