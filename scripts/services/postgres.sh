#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: initdb into a private directory, loopback TCP only
# on a free port, TLS on with a self-signed certificate, scram-sha-256 password authentication,
# and one test role (with a random password) that owns one test database.
#
#   postgres.sh start DIR   start a new server; prints only `export NAME=value` lines
#   postgres.sh stop DIR    stop it and remove its files; nothing is left running
#   postgres.sh down DIR    stop the server but keep its files (a test's outage)
#   postgres.sh up DIR      start the kept server again, on the same port
#
# The server never runs as root: under root it runs as the `postgres` system user that Debian's
# package creates. Its files live in a directory of their own under TMPDIR, because DIR may sit in
# a parent that only root may enter; DIR records where. Everything but the exports goes to stderr.
set -euo pipefail

command="${1:-}"
dir="${2:-}"
if [[ -z "$command" || -z "$dir" ]]; then
  echo "usage: $0 start|stop|down|up DIR" >&2
  exit 2
fi

self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
log() { echo "postgres.sh: $*" >&2; }

bin="${CORVANE_POSTGRES_BIN:-}"
if [[ -z "$bin" ]]; then
  bin="/usr/lib/postgresql/15/bin"
  [[ -x "$bin/postgres" ]] || bin="$(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V | tail -n 1)"
fi
if [[ ! -x "$bin/postgres" ]]; then
  log "no PostgreSQL server binaries found (install the packages in scripts/packages/postgres.txt)"
  exit 1
fi

owner=()
if [[ "$(id -u)" -eq 0 ]]; then
  owner=(runuser -u postgres --)
fi
as_owner() { "${owner[@]}" "$@"; }

cluster_of() {
  [[ -f "$1/cluster" ]] && cat "$1/cluster"
}

pg_ctl_up() {
  local cluster="$1"
  as_owner "$bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w -t 60 start >&2 || {
    tail -n 20 "$cluster/server.log" >&2
    return 1
  }
}

pg_ctl_down() {
  local cluster="$1"
  if [[ -f "$cluster/data/postmaster.pid" ]]; then
    as_owner "$bin/pg_ctl" -D "$cluster/data" -m fast -w -t 60 stop >&2
  fi
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start() {
  mkdir -p "$dir"
  local cluster
  cluster="$(mktemp -d "${TMPDIR:-/tmp}/corvane-postgres.XXXXXX")"
  echo "$cluster" >"$dir/cluster"
  chmod 755 "$cluster"
  mkdir -p "$cluster/socket"
  [[ ${#owner[@]} -eq 0 ]] || chown postgres: "$cluster" "$cluster/socket"

  local password admin
  password="$(openssl rand -hex 16)"
  admin="$(openssl rand -hex 16)"
  # shellcheck disable=SC2016 # $1 is expanded by the inner shell
  as_owner sh -c 'umask 077 && cat >"$1"' sh "$cluster/admin-password" <<<"$admin"
  as_owner "$bin/initdb" -D "$cluster/data" -U postgres --pwfile="$cluster/admin-password" \
    -A scram-sha-256 -E UTF8 --no-locale --no-sync >"$cluster/initdb.log" 2>&1 ||
    { cat "$cluster/initdb.log" >&2; exit 1; }

  # A self-signed certificate that names the loopback address, and an unrelated one that a test
  # names as root certificate to see verification fail.
  local subject=(-subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1")
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 "${subject[@]}" \
    -keyout "$cluster/server.key" -out "$cluster/server.crt" 2>/dev/null
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 "${subject[@]}" \
    -keyout "$cluster/other.key" -out "$cluster/other.crt" 2>/dev/null
  rm -f "$cluster/other.key"
  chmod 644 "$cluster/server.crt" "$cluster/other.crt"
  chmod 600 "$cluster/server.key"
  [[ ${#owner[@]} -eq 0 ]] || chown postgres: "$cluster/server.key"

  as_owner tee -a "$cluster/data/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$cluster/socket'
unix_socket_permissions = 0700
ssl = on
ssl_cert_file = '$cluster/server.crt'
ssl_key_file = '$cluster/server.key'
max_connections = 300
fsync = off
synchronous_commit = off
full_page_writes = off
include_if_exists = 'port.conf'
EOF
  as_owner tee "$cluster/data/pg_hba.conf" >/dev/null <<EOF
local all all scram-sha-256
host  all all 127.0.0.1/32 scram-sha-256
EOF

  # The port comes from outside the ephemeral range: while the server is down (a test's outage),
  # a client's connect to a port inside it may be given that same port as its own and so hold it.
  local low high first last
  read -r low high </proc/sys/net/ipv4/ip_local_port_range
  if ((low > 11024)); then first=10000 last=$((low - 1)); else first=$((high + 1)) last=65535; fi
  local port="" attempt candidate
  for attempt in $(seq 1 20); do
    candidate=$((first + RANDOM % (last - first + 1)))
    port_in_use "$candidate" && continue
    echo "port = $candidate" | as_owner tee "$cluster/data/port.conf" >/dev/null
    if pg_ctl_up "$cluster"; then
      port="$candidate"
      break
    fi
    grep -q "could not bind\|could not create any TCP/IP sockets" "$cluster/server.log" || {
      cat "$cluster/server.log" >&2
      exit 1
    }
    log "port $candidate was taken (attempt $attempt); trying another"
  done
  if [[ -z "$port" ]]; then
    log "no free port found"
    exit 1
  fi

  as_owner env PGPASSWORD="$admin" "$bin/psql" -h "$cluster/socket" -p "$port" -U postgres -d postgres \
    -v ON_ERROR_STOP=1 -q -v password="$password" >&2 <<'EOF'
CREATE ROLE corvane_test LOGIN CREATEDB PASSWORD :'password';
CREATE DATABASE corvane_test OWNER corvane_test;
EOF
  log "PostgreSQL $("$bin/postgres" --version | awk '{print $3}') listening on 127.0.0.1:$port"

  printf 'export %s=%q\n' \
    CORVANE_TEST_POSTGRES_URL "postgres://corvane_test:$password@127.0.0.1:$port/corvane_test" \
    CORVANE_TEST_POSTGRES_SOCKET_DIR "$cluster/socket" \
    CORVANE_TEST_POSTGRES_CA "$cluster/server.crt" \
    CORVANE_TEST_POSTGRES_OTHER_CA "$cluster/other.crt" \
    CORVANE_TEST_POSTGRES_SERVICE "$self"
}

stop() {
  local cluster
  cluster="$(cluster_of "$dir")" || return 0
  pg_ctl_down "$cluster" || log "pg_ctl stop failed"
  rm -rf "$cluster"
  rm -f "$dir/cluster"
}

case "$command" in
  start) start ;;
  stop) stop ;;
  down) pg_ctl_down "$(cluster_of "$dir")" ;;
  up) pg_ctl_up "$(cluster_of "$dir")" ;;
  *)
    echo "usage: $0 start|stop|down|up DIR" >&2
    exit 2
    ;;
esac
