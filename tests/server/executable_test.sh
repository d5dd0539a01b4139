#!/usr/bin/env bash
# kavroferrow-server as it is started: a second one on an address in use exits non-zero
# with its sentence, and what the service writes (records and their journals elsewhere
# too, sessions, the signing key) is readable by its own user only, whatever umask it
# was started with.
#   executable_test.sh KAVROFERROW-SERVER
set -euo pipefail
server=$1
[ -x "$server" ] || { echo "$server is not built in this tree"; exit 77; }
work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$(dirname "$0")/../support/service_url.sh"

umask 022
mkdir "$work/elsewhere"
"$server" --listen 127.0.0.1:0 --data-dir "$work/one" --database "sqlite:$work/elsewhere/records.sqlite3" \
  >"$work/one.out" 2>&1 &
pid=$!
url=$(service_url "$work/one.out") || fail "the first service did not start: $(cat "$work/one.out")"
port=${url##*:}

set +e
timeout 20 "$server" --listen "127.0.0.1:$port" --data-dir "$work/two" >"$work/two.out" 2>&1
status=$?
set -e
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "a second service on port $port exited with $status"
expected="kavroferrow-server: Cannot listen on 127.0.0.1:$port: the address is in use (is another kavroferrow-server running there?)"
grep -qxF "$expected" "$work/two.out" || fail "the second service said: $(cat "$work/two.out")"

# A request that writes the records, so the database's journals exist.
curl -s -o /dev/null -X POST -H 'Content-Type: application/json' --data '{}' "http://127.0.0.1:$port/v1/transfers"
open=$(find "$work/elsewhere" "$work/one" -mindepth 1 -perm /077 -printf '%m %p\n')
[ -z "$open" ] || fail "readable or writable by others: $open"
[ -e "$work/elsewhere/records.sqlite3" ] || fail "no records in $work/elsewhere"
[ -e "$work/one/signing.key" ] || fail "no signing key in $work/one"
echo "ok: refused on port $port; $(find "$work/elsewhere" "$work/one" -mindepth 1 | wc -l) files, all private"
