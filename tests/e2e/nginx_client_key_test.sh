#!/usr/bin/env bash
# Whom the shipped nginx zones count a connection or sign-in against: an IPv4 address, or
# an IPv6 address's /64 whatever form nginx prints it in. The zones file is run by Debian's
# nginx with the address read from a request header instead of the peer, since every test
# client is on loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || fail "nginx is not installed; scripts/setup installs it"

work=$(mktemp -d)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  [ -z "$pid" ] || wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
sed 's/\$remote_addr/$http_x_address/g' "$here/../../server/deploy/nginx/kavroferrow-zones.conf" >"$work/zones.conf"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  include $work/zones.conf;
  server { listen unix:$work/nginx.sock; location / { return 200 "\$kavroferrow_client"; } }
}
CONF
run=("$nginx")
if [ "$(id -u)" -eq 0 ]; then  # as nobody, in a folder it owns
  chown -R 65534:65534 "$work"
  chmod 755 "$work"
  run=(setpriv --reuid=65534 --regid=65534 --clear-groups "$nginx")
fi
"${run[@]}" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
pid=$!
# On a socket of its own rather than a port another test may take meanwhile.
for _ in $(seq 50); do
  curl -s -o /dev/null --unix-socket "$work/nginx.sock" http://nginx/ && break
  kill -0 "$pid" 2>/dev/null || fail "nginx did not start: $(cat "$work/error.log" 2>/dev/null)"
  sleep 0.1
done

failures=0
while read -r address key; do
  got=$(curl -s --unix-socket "$work/nginx.sock" -H "X-Address: $address" http://nginx/)
  if [ "$got" != "$key" ]; then
    echo "FAIL: $address counted as $got, not $key" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
198.51.100.7 198.51.100.7
::ffff:198.51.100.7 198.51.100.7
2001:db8:1:2:3:4:5:6 2001:db8:1:2::/64
2001:db8:1:2::6 2001:db8:1:2::/64
2001:db8:1:2:: 2001:db8:1:2::/64
2001:db8:1::5 2001:db8:1:0::/64
2001:db8::5 2001:db8:0:0::/64
2001:db8::4:5:6:7:8 2001:db8:0:4::/64
2001::5 2001:0:0:0::/64
2001::3:4:5:6:7 2001:0:0:3::/64
2001::2:3:4:5:6:7 2001:0:2:3::/64
::1 ::/64
::2:3:4:5:6 0:0:0:2::/64
::2:3:4:5:6:7 0:0:2:3::/64
::2:3:4:5:6:7:8 0:2:3:4::/64
CASES
[ "$failures" -eq 0 ] || exit 1
echo "ok: every address counted by its /64 (IPv6) or itself (IPv4)"
