#!/usr/bin/env bash
# A SIZE_MIB (2048) MiB `ferrow send` and `ferrow get` through the scaled-out service — two
# kavroferrow-server processes behind nginx, parts in a bucket of a throwaway Ceph (memstore
# OSD), records in a throwaway PostgreSQL — beside:
#   - the same send to the default service (one process, parts on disk, SQLite);
#   - curl putting the same sealed-size parts (8 MiB + 16 bytes) straight to presigned
#     UploadPart URLs of the same bucket, four at a time (the upload pass's bound);
#   - rclone into and out of a crypt remote on the same bucket, and `aws s3 cp` of the
#     plain file (no encryption), where installed (Debian's rclone and awscli);
#   - curl fetching the sealed parts as ranges straight from the bucket, four at a time,
#     plus openssl's SHA-256 over the file (the get's bound), and the same parts relayed by
#     the service through nginx (the route of clients that do not read the bucket).
# ROUNDS (3) rounds with the machine's load before each, then min and median of each figure
# and the ratios of the medians.
#
#   bench/service/scaled.sh [BUILD_DIR]   (ceph-mon ceph-osd radosgw postgresql nginx, from scripts/setup)
#   taskset -c 2,3 bench/service/scaled.sh   every process on two cores
#   PEERS=no bench/service/scaled.sh         without rclone and aws (the slow rows)
#
# Runs in a private Secret Service; prints figures and never fails on them. The OSD keeps
# objects in memory (tests/scaled/ceph.sh gives it 8 GiB): each run's objects are deleted
# once measured.
. "$(dirname "$0")/../whole_program.sh" service-scaled "$@"
[ "$parts" -le 256 ] || { echo "SIZE_MIB above 2048 needs more part URLs than a create hands out" >&2; exit 1; }

nginx_dirs=()
# Outside the work folder, which only its owner may enter: as root, PostgreSQL runs as postgres.
postgres_dir=$(mktemp -d /tmp/kavro-bench-postgres.XXXXXX)
service_pids=()
stop_scaled() {
  for pid in "${service_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for dir in "${nginx_dirs[@]}"; do [ -f "$dir/started.pid" ] && kill "$(cat "$dir/started.pid")" 2>/dev/null || true; done
  "$root/tests/scaled/ceph.sh" stop "$work/ceph" > /dev/null 2>&1 || true
  "$root/tests/scaled/postgres.sh" stop "$postgres_dir" > /dev/null 2>&1 || true
  rm -rf "$postgres_dir"
  for dir in "${nginx_dirs[@]}"; do rm -rf "$dir"; done
  cleanup
}
trap stop_scaled EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

"$root/tests/scaled/ceph.sh" start "$work/ceph" > /dev/null
"$root/tests/scaled/postgres.sh" start "$postgres_dir" > /dev/null
. "$work/ceph/env"
. "$postgres_dir/env"
bucket=kavro-bench
head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=' | install -m 0600 /dev/stdin "$work/signing.key"
chmod 600 "$work/signing.key"

proxy_port=$(free_port)
proxy=http://127.0.0.1:$proxy_port
# Starts service process NAME with links under the address $2, on a free port; sets port.
start_service() {
  local name=$1 public=$2
  port=$(free_port)
  "$server" --listen "127.0.0.1:$port" --data-dir "$work/service-$name" --quiet \
    --public-url "$public" --trust-proxy 127.0.0.1 --max-connections-per-address 0 \
    --create-limit 100000 --active-per-address 100000 \
    --signing-key "$work/signing.key" --database "$KAVRO_TEST_POSTGRES_URL" \
    --storage s3 --s3-endpoint "$KAVRO_S3_ENDPOINT" --s3-region "$KAVRO_S3_REGION" --s3-bucket "$bucket" \
    > "$work/service-$name.out" 2>&1 &
  service_pids+=($!)
  for _ in $(seq 200); do grep -q 'listening on' "$work/service-$name.out" && break; sleep 0.05; done
  grep -q 'listening on' "$work/service-$name.out" || { cat "$work/service-$name.out" >&2; exit 1; }
}
upstreams=
for name in a b; do
  start_service "$name" "$proxy"
  upstreams+="server 127.0.0.1:$port; "
done

# nginx with the repository's rules on port $1 with the upstream servers $2, as an ordinary
# user (nobody, as root) in a folder it owns; returns once it answers.
start_nginx() {
  local listen_port=$1 upstreams=$2 nginx_dir
  nginx_dir=$(mktemp -d /tmp/kavro-bench-nginx.XXXXXX)
  nginx_dirs+=("$nginx_dir")
  cp "$root/server/deploy/nginx/kavroferrow-zones.conf" "$root/server/deploy/nginx/kavroferrow-locations.conf" "$nginx_dir/"
  cat > "$nginx_dir/nginx.conf" <<EOF
daemon off;
master_process off;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
# Room for the load below: each client holds a connection, and nginx one more to a process.
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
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
    listen 127.0.0.1:$listen_port;
    include $nginx_dir/kavroferrow-locations.conf;
  }
}
EOF
  local as_user=() nginx at=http://127.0.0.1:$listen_port
  if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$nginx_dir"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  "${as_user[@]}" "$nginx" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log" > "$nginx_dir/nginx.out" 2>&1 &
  echo $! > "$nginx_dir/started.pid"
  for _ in $(seq 200); do curl -fs -o /dev/null "$at/v1/me" && break; sleep 0.05; done
  curl -fs -o /dev/null "$at/v1/me" || { cat "$nginx_dir/nginx.out" "$nginx_dir/error.log" >&2; exit 1; }
}
start_nginx "$proxy_port" "$upstreams"

# ferrow send against the service at $1; sets send_s, upload_pass_s and the link.
send_to() {
  KAVRO_API_BASE=$1 KAVRO_PANEL_BASE=$1 KAVRO_PRODUCT_SITE=$1 time_ferrow send "$file"
  send_s=$ferrow_s upload_pass_s=$upload_s
  link=$(tail -n1 "$work/ferrow.out")
}
revoke_last() {
  local id=${link%%#*}
  id=${id##*/t/}
  KAVRO_API_BASE=$1 KAVRO_PANEL_BASE=$1 KAVRO_PRODUCT_SITE=$1 "$ferrow" revoke "${id:0:8}" > /dev/null 2>&1 ||
    { echo "the revoke failed" >&2; exit 1; }
}
# Ends the transfer create_transfer made last (its upload is never completed).
drop_created() {
  node -e '
    const c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    console.log(`${c.id} ${c.ownerToken}`);' "$work/created.json" | {
    read -r id token
    curl -fsS -o /dev/null -X DELETE -H "X-Owner-Token: $token" "$proxy/v1/transfers/$id"
  }
}

# The same sizes the app puts: each part with its 16-byte tag, straight to the bucket's
# presigned UploadPart URLs of a transfer made through the API.
mkdir "$work/slices" "$work/in"
split -b $part -d -a 4 "$file" "$work/slices/"
for slice in "$work/slices/"*; do head -c 16 /dev/zero >> "$slice"; done
cat "$file" "$work/slices/"* > /dev/null  # every run reads from the page cache
mapfile -t slices < <(ls "$work/slices/"* | sort)

# rclone and aws on the same bucket, with the store's keys, from the environment only.
have_rclone=false have_aws=false
# The store is plain HTTP on loopback: a CA bundle named for other tools only gets in the way.
rclone() { env -u AWS_CA_BUNDLE /usr/bin/rclone "$@"; }
if [ -x /usr/bin/rclone ] && [ "${PEERS:-yes}" != no ]; then
  have_rclone=true
  export RCLONE_CONFIG=$work/rclone.conf RCLONE_CONFIG_STORE_TYPE=s3 RCLONE_CONFIG_STORE_PROVIDER=Ceph \
    RCLONE_CONFIG_STORE_ENDPOINT=$KAVRO_S3_ENDPOINT RCLONE_CONFIG_STORE_ACCESS_KEY_ID=$AWS_ACCESS_KEY_ID \
    RCLONE_CONFIG_STORE_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY RCLONE_CONFIG_STORE_REGION=$KAVRO_S3_REGION \
    RCLONE_CONFIG_SEALED_TYPE=crypt RCLONE_CONFIG_SEALED_REMOTE=store:$bucket/rclone
  RCLONE_CONFIG_SEALED_PASSWORD=$(rclone obscure "$(head -c 24 /dev/urandom | base64)")
  export RCLONE_CONFIG_SEALED_PASSWORD
  touch "$RCLONE_CONFIG"
fi
[ -x /usr/bin/aws ] && [ "${PEERS:-yes}" != no ] && have_aws=true
aws_s3() {
  env -u AWS_CA_BUNDLE AWS_CONFIG_FILE=/dev/null AWS_DEFAULT_REGION=$KAVRO_S3_REGION \
    /usr/bin/aws --endpoint-url "$KAVRO_S3_ENDPOINT" s3 "$@"
}

rounds=${ROUNDS:-3}
declare -A runs
keep() { runs[$1]+="$2 "; }
row() { printf '  %-48s %7.3f s  %5s MiB/s\n' "$1" "$2" "$(rate "$2")"; }
service_cpu_all() {
  local total=0 pid
  for pid in "${service_pids[@]}"; do total=$(awk -v t="$total" '{ printf "%.2f", t + ($14 + $15) / 100 }' "/proc/$pid/stat"); done
  echo "$total"
}

echo "$((bytes >> 20)) MiB in $parts parts of 8 MiB, loopback, $(nproc) cores"
for ((round = 1; round <= rounds; round++)); do
  echo "round $round (load $(load))"
  send_to "$base"
  keep disk "$send_s"; row "ferrow send, disk + SQLite, one process" "$send_s"
  revoke_last "$base"

  send_to "$proxy"
  keep scaled "$send_s"; keep pass "$upload_pass_s"
  row "ferrow send, Ceph + PostgreSQL, 2 behind nginx" "$send_s"
  row "  its upload pass" "$upload_pass_s"
  rm -f "$work/in/"*
  before=$(service_cpu_all)
  time_ferrow get "$link" -o "$work/in/received.bin"
  keep get "$ferrow_s"
  row "ferrow get, the same" "$ferrow_s"
  echo "    (CPU: ferrow $cpu_s s, the service processes $(awk -v a="$before" -v b="$(service_cpu_all)" 'BEGIN { printf "%.2f", b - a }') s)"
  cmp -s "$file" "$work/in/received.bin" || { echo "the received file differs" >&2; exit 1; }
  rm -f "$work/in/"*
  page=${link%%#*}
  file_url=$(curl -fsS "$page/manifest" | node -e '
    let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => console.log(JSON.parse(s).fileUrl ?? ""))')
  [ -n "$file_url" ] || { echo "the scaled-out service named no fileUrl" >&2; exit 1; }
  fetch_all ranged "$file_url"; hash_once
  keep ranged "$fetch_s"; keep hash "$hash_s"
  row "curl ranged GETs from the bucket, 4 at a time" "$fetch_s"
  row "openssl sha256" "$hash_s"
  fetch_all parts "$page"
  keep relay "$fetch_s"
  row "curl GETs of parts relayed through nginx, 4 at a time" "$fetch_s"
  revoke_last "$proxy"

  base=$proxy create_transfer "bench-$round-$(head -c 6 /dev/urandom | base64 | tr '+/' '-_')" "$work/urls.store"
  grep -q "^$KAVRO_S3_ENDPOINT/$bucket/" "$work/urls.store" || { echo "the part URLs do not name the bucket:" >&2; head -n1 "$work/urls.store" >&2; exit 1; }
  put_all "$work/urls.store"
  keep raw "$put_s"; row "curl PUTs to the bucket, 4 at a time" "$put_s"
  drop_created

  if $have_rclone; then
    start=$(now); rclone copyto "$file" "sealed:payload-$round.bin"; s=$(elapsed "$start" "$(now)")
    keep rclone_up "$s"; row "rclone into a crypt remote on the bucket" "$s"
    start=$(now); rclone copyto "sealed:payload-$round.bin" "$work/in/rclone.bin"; s=$(elapsed "$start" "$(now)")
    keep rclone_down "$s"; row "rclone out of the crypt remote" "$s"
    cmp -s "$file" "$work/in/rclone.bin" || { echo "rclone gave other bytes" >&2; exit 1; }
    rm -f "$work/in/rclone.bin"
    rclone deletefile "sealed:payload-$round.bin"
  fi
  if $have_aws; then
    start=$(now); aws_s3 cp --quiet "$file" "s3://$bucket/aws/payload-$round.bin"; s=$(elapsed "$start" "$(now)")
    keep aws "$s"; row "aws s3 cp of the plain file into the bucket" "$s"
    aws_s3 rm --quiet "s3://$bucket/aws/payload-$round.bin"
  fi
done

m() { median ${runs[$1]}; }
quotient() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "over $rounds rounds, $(nproc) cores:"
for name in disk scaled pass get ranged hash relay raw rclone_up rclone_down aws; do
  [ -n "${runs[$name]:-}" ] && printf '  %-12s %s\n' "$name" "$(spread ${runs[$name]})"
done
echo "ratios of the medians:"
echo "  scaled send / disk send                  $(quotient "$(m scaled)" "$(m disk)")"
echo "  scaled upload pass / curl PUT to bucket  $(quotient "$(m pass)" "$(m raw)")   (target <= 1.1)"
echo "  scaled get / (ranged curl + sha256)      $(ratio "$(m get)" "$(m ranged)" "$(m hash)")   (target <= 1.15)"
echo "  relayed parts / ranged parts (curl)      $(quotient "$(m relay)" "$(m ranged)")"
if $have_rclone; then
  echo "  scaled send / rclone crypt up            $(quotient "$(m scaled)" "$(m rclone_up)")"
  echo "  scaled get / rclone crypt down           $(quotient "$(m get)" "$(m rclone_down)")"
fi
$have_aws && echo "  scaled send / aws s3 cp                  $(quotient "$(m scaled)" "$(m aws)")"
true

# Load: the most concurrent senders, and receivers reading parts through the service, that
# three processes behind nginx hold with POST /v1/transfers's p99 under 500 ms and no
# error, beside one process; twice each, the machine's load before each run. Each step of
# clients runs LOAD_STEP_SECONDS (8).
start_service c "$proxy"
upstreams+="server 127.0.0.1:$port; "
three_port=$(free_port)
start_nginx "$three_port" "$upstreams"
one_port=$(free_port)
start_nginx "$one_port" "${upstreams%%;*};"
echo "load: clients from addresses of their own on loopback, steps of ${LOAD_STEP_SECONDS:-8} s"
for round in 1 2; do
  for kind in send receive; do
    for setup in "3 processes:$three_port" "1 process:$one_port"; do
      echo "  load $(load) — $kind, ${setup%%:*}, run $round"
      node "$root/bench/service/scaled_load.mjs" "$kind" "http://127.0.0.1:${setup##*:}" "${LOAD_STEP_SECONDS:-8}" |
        sed 's/^/  /'
    done
  done
done
