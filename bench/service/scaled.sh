#!/usr/bin/env bash
# A SIZE_MIB (2048) MiB `ferrow send` through the scaled-out service — two kavroferrow-server
# processes behind nginx, parts in a bucket of a throwaway Ceph (memstore OSD), records in a
# throwaway PostgreSQL — beside the same send to the default service (one process, parts
# on disk, SQLite), and beside curl putting the same sealed-size parts (8 MiB + 16 bytes)
# straight to presigned UploadPart URLs of the same bucket, four at a time. One run of each,
# ratios from it, the machine's load before each.
#
#   bench/service/scaled.sh [BUILD_DIR]   (ceph-mon ceph-osd radosgw postgresql nginx, from scripts/setup)
#
# Runs in a private Secret Service; prints figures and never fails on them. The OSD keeps
# objects in memory (tests/scaled/ceph.sh gives it 8 GiB): each run's objects are deleted
# before the next.
. "$(dirname "$0")/../whole_program.sh" service-scaled "$@"
[ "$parts" -le 256 ] || { echo "SIZE_MIB above 2048 needs more part URLs than a create hands out" >&2; exit 1; }

nginx_dir=
# Outside the work folder, which only its owner may enter: as root, PostgreSQL runs as postgres.
postgres_dir=$(mktemp -d /tmp/kavro-bench-postgres.XXXXXX)
service_pids=()
stop_scaled() {
  for pid in "${service_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  "$root/tests/scaled/ceph.sh" stop "$work/ceph" > /dev/null 2>&1 || true
  "$root/tests/scaled/postgres.sh" stop "$postgres_dir" > /dev/null 2>&1 || true
  rm -rf "$postgres_dir"
  [ -n "$nginx_dir" ] && rm -rf "$nginx_dir"
  cleanup
}
trap stop_scaled EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

"$root/tests/scaled/ceph.sh" start "$work/ceph" > /dev/null
"$root/tests/scaled/postgres.sh" start "$postgres_dir" > /dev/null
. "$work/ceph/env"
. "$postgres_dir/env"
bucket=kavro-bench
head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=' | install -m 0600 /dev/stdin "$work/signing.key"
chmod 600 "$work/signing.key"

proxy_port=$(free_port)
proxy=http://127.0.0.1:$proxy_port
upstreams=
for name in a b; do
  port=$(free_port)
  "$server" --listen "127.0.0.1:$port" --data-dir "$work/service-$name" --quiet \
    --public-url "$proxy" --trust-proxy 127.0.0.1 --max-connections-per-address 0 \
    --signing-key "$work/signing.key" --database "$KAVRO_TEST_POSTGRES_URL" \
    --storage s3 --s3-endpoint "$KAVRO_S3_ENDPOINT" --s3-region "$KAVRO_S3_REGION" --s3-bucket "$bucket" \
    > "$work/service-$name.out" 2>&1 &
  service_pids+=($!)
  for _ in $(seq 200); do grep -q 'listening on' "$work/service-$name.out" && break; sleep 0.05; done
  grep -q 'listening on' "$work/service-$name.out" || { cat "$work/service-$name.out" >&2; exit 1; }
  upstreams+="server 127.0.0.1:$port; "
done

# nginx with the repository's rules, as an ordinary user (nobody, as root) in a folder it owns.
nginx_dir=$(mktemp -d /tmp/kavro-bench-nginx.XXXXXX)
cp "$root/server/deploy/nginx/kavroferrow-zones.conf" "$root/server/deploy/nginx/kavroferrow-locations.conf" "$nginx_dir/"
cat > "$nginx_dir/nginx.conf" <<EOF
daemon off;
master_process off;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $nginx_dir/body;
  proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi;
  scgi_temp_path $nginx_dir/scgi;
  include $nginx_dir/kavroferrow-zones.conf;
  upstream kavroferrow_service { $upstreams keepalive 16; }
  server {
    listen 127.0.0.1:$proxy_port;
    include $nginx_dir/kavroferrow-locations.conf;
  }
}
EOF
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$nginx_dir"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)
"${as_user[@]}" "$nginx" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" > "$work/nginx.out" 2>&1 &
echo $! > "$work/nginx.pid"
for _ in $(seq 200); do curl -fs -o /dev/null "$proxy/v1/me" && break; sleep 0.05; done
curl -fs -o /dev/null "$proxy/v1/me" || { cat "$work/nginx.out" "$nginx_dir/error.log" >&2; exit 1; }

# ferrow send against the service at $1; sets send_s and the link.
send_to() {
  local start
  start=$(now)
  KAVRO_API_BASE=$1 KAVRO_PANEL_BASE=$1 KAVRO_PRODUCT_SITE=$1 "$ferrow" send "$file" > "$work/send.out" 2> "$work/send.err" ||
    { cat "$work/send.err" >&2; exit 1; }
  send_s=$(elapsed "$start" "$(now)")
  link=$(tail -n1 "$work/send.out")
}
revoke_last() {
  local id=${link##*/t/}
  KAVRO_API_BASE=$1 KAVRO_PANEL_BASE=$1 KAVRO_PRODUCT_SITE=$1 "$ferrow" revoke "${id:0:8}" > /dev/null 2>&1
}

echo "$((bytes >> 20)) MiB in $parts parts of 8 MiB, loopback, $(nproc) cores"
cat "$file" > /dev/null  # every run reads the payload from the page cache

echo "  load $(load)"
send_to "$base"
disk_s=$send_s
printf '  %-46s %7.2f s  %5s MiB/s\n' "ferrow send, disk + SQLite, one process" "$disk_s" "$(rate "$disk_s")"
revoke_last "$base"

echo "  load $(load)"
send_to "$proxy"
scaled_s=$send_s
printf '  %-46s %7.2f s  %5s MiB/s\n' "ferrow send, Ceph + PostgreSQL, 2 behind nginx" "$scaled_s" "$(rate "$scaled_s")"
revoke_last "$proxy"

# The same sizes the app puts: each part with its 16-byte tag, straight to the bucket's
# presigned UploadPart URLs of a transfer made through the API.
mkdir "$work/slices"
split -b $part -d -a 4 "$file" "$work/slices/"
for slice in "$work/slices/"*; do head -c 16 /dev/zero >> "$slice"; done
cat "$work/slices/"* > /dev/null
mapfile -t slices < <(ls "$work/slices/"* | sort)
base=$proxy create_transfer "bench-$(head -c 6 /dev/urandom | base64 | tr '+/' '-_')" "$work/urls.store"
grep -q "^$KAVRO_S3_ENDPOINT/$bucket/" "$work/urls.store" || { echo "the part URLs do not name the bucket:" >&2; head -n1 "$work/urls.store" >&2; exit 1; }
echo "  load $(load)"
put_all "$work/urls.store"
raw_s=$put_s
printf '  %-46s %7.2f s  %5s MiB/s\n' "curl PUTs to the bucket, 4 at a time" "$raw_s" "$(rate "$raw_s")"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cat <<EOF
scaled / disk send (time)      $(ratio "$scaled_s" "$disk_s")
scaled send / curl raw (time)  $(ratio "$scaled_s" "$raw_s")
disk send / curl raw (time)    $(ratio "$disk_s" "$raw_s")
EOF
