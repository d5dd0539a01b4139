#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests: trust authentication on 127.0.0.1 only, its socket,
# data and log under DIR, run as the current user (as root, as the `postgres` user, since
# PostgreSQL refuses to run as root). Where that user cannot reach DIR (a checkout in a home
# closed to others), the cluster lives in a folder of its own under /tmp that DIR/place
# names, and `stop` removes it.
#   tests/scaled/postgres.sh start DIR   starts it, creates a database and prints the `export`
#                                        line of its URL (also written to DIR/env)
#   tests/scaled/postgres.sh stop DIR    stops it; nothing of it keeps running
#   tests/scaled/postgres.sh restart DIR stops it (fast: open transactions are rolled back)
#                                        and starts it again on the same port
set -euo pipefail

usage() { echo "usage: $0 start|stop|restart DIR" >&2; exit 2; }
(($# == 2)) || usage
command=$1
dir=$2
user=kavro
database=kavro_test

fail() { echo "postgres.sh: $*" >&2; exit 1; }

# Debian's own binaries first, so a fresh Debian 12 finds them without wrappers on PATH.
bindir=
for candidate in /usr/lib/postgresql/*/bin; do
  [ -x "$candidate/initdb" ] && bindir=$candidate
done
if [ -z "$bindir" ]; then
  command -v initdb >/dev/null ||
    fail "PostgreSQL is not installed; scripts/setup installs it (Debian package postgresql)."
  bindir=$(dirname "$(command -v initdb)")
fi
for tool in initdb pg_ctl postgres createdb; do
  [ -x "$bindir/$tool" ] || fail "$bindir/$tool is missing; reinstall the postgresql package."
done

# Runs a PostgreSQL program as the owner of the cluster.
owner=
if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  getent passwd "$owner" >/dev/null || owner=nobody
fi
as_owner() {
  if [ -n "$owner" ]; then runuser -u "$owner" -- "$@"; else "$@"; fi
}

# Where the cluster of DIR lives: DIR itself, or the folder DIR/place names.
locate() {
  dir=$(cd "$dir" && pwd)
  place=$dir
  [ -f "$dir/place" ] && place=$(cat "$dir/place")
  data=$place/data
}

running() { [ -f "$data/postmaster.pid" ] && as_owner "$bindir/pg_ctl" -D "$data" status >/dev/null 2>&1; }

stop_cluster() {
  running || return 0
  as_owner "$bindir/pg_ctl" -D "$data" -m fast -t 30 stop >/dev/null 2>&1 && return 0
  # A postmaster that did not stop in time goes the hard way; its children notice that it
  # died and exit by themselves.
  local pid
  pid=$(head -n 1 "$data/postmaster.pid" 2>/dev/null) || return 0
  kill -9 "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
}

# Stops the cluster of DIR and removes a folder of its own it had elsewhere.
stop_and_remove() {
  stop_cluster
  running && fail "the cluster in $data is still running; see $place/postgres.log"
  if [ "$place" != "$dir" ]; then
    rm -rf "${place:?}" "$dir/place"
    place=$dir
    data=$dir/data
  fi
}

if [ "$command" = stop ]; then
  [ -d "$dir" ] || exit 0
  locate
  stop_and_remove
  exit 0
fi
if [ "$command" = restart ]; then
  locate
  running || fail "no cluster runs in $data"
  as_owner "$bindir/pg_ctl" -D "$data" -l "$place/postgres.log" -m fast -w -t 60 restart >>"$place/initdb.log" 2>&1 ||
    fail "PostgreSQL did not restart; see $place/postgres.log"
  exit 0
fi
[ "$command" = start ] || usage

mkdir -p "$dir" 2>/dev/null || fail "cannot create the folder $dir."
locate
# A cluster a killed test run left behind is stopped: the folder is throwaway.
if running; then
  echo "postgres.sh: stopping the cluster left running in $data" >&2
fi
stop_and_remove
rm -rf "${dir:?}"/{data,socket,env,postgres.log,initdb.log}
if [ -n "$owner" ]; then
  chmod a+x "$dir"
  if ! as_owner test -x "$dir"; then
    place=$(mktemp -d /tmp/kavro-postgres.XXXXXX) || fail "cannot create a folder under /tmp for the cluster."
    chmod 755 "$place"
    echo "$place" >"$dir/place"
    data=$place/data
  fi
fi
mkdir -p "$data" "$place/socket"
touch "$place/postgres.log" "$place/initdb.log"
if [ -n "$owner" ]; then
  chown "$owner" "$data" "$place/socket" "$place/postgres.log" "$place/initdb.log"
  as_owner test -w "$data" || fail "the user $owner cannot write to $data."
fi

log_failure() {
  echo "postgres.sh: $1; the end of $2:" >&2
  tail -n 30 "$2" >&2 || true
  stop_cluster
  exit 1
}

as_owner "$bindir/initdb" -D "$data" -U "$user" --auth=trust --encoding=UTF8 --locale=C.UTF-8 \
  --no-sync >"$place/initdb.log" 2>&1 || log_failure "initdb could not make the cluster" "$place/initdb.log"

# Nothing but this host's loopback and the socket in DIR reach it.
cat >"$data/pg_hba.conf" <<EOF
local all all trust
host all all 127.0.0.1/32 trust
EOF

. "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"

# Another process may take the port between asking and binding: then try the next one.
started=false
for _ in 1 2 3; do
  port=$(free_port)
  cat >"$data/postgresql.auto.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$place/socket'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
EOF
  if as_owner "$bindir/pg_ctl" -D "$data" -l "$place/postgres.log" -w -t 60 start >>"$place/initdb.log" 2>&1; then
    started=true
    break
  fi
  grep -q "could not bind" "$place/postgres.log" || break
done
$started || log_failure "PostgreSQL did not start" "$place/postgres.log"

as_owner "$bindir/createdb" -h "$place/socket" -p "$port" -U "$user" "$database" >>"$place/initdb.log" 2>&1 ||
  log_failure "could not create the database $database" "$place/initdb.log"

echo "export KAVRO_TEST_POSTGRES_URL=postgresql://$user@127.0.0.1:$port/$database" >"$dir/env"
cat "$dir/env"
