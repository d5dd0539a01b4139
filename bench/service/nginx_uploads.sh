#!/usr/bin/env bash
# What buffering part uploads in nginx would cost: SIZE_MIB (1024) MiB put as 8 MiB parts,
# four at a time, straight into the service, then through Debian's nginx with the shipped
# locations (uploads streamed to the service: proxy_request_buffering off), then through
# the same with uploads buffered (on: nginx writes each body to its temporary file before it
# passes it on). Each pass prints its time and the CPU seconds of nginx and of the service.
# One run, taken in turns twice; prints figures and never fails on them.
#
#   SIZE_MIB=1024 bench/service/nginx_uploads.sh [BUILD_DIR]     (needs nginx, from scripts/setup)
SIZE_MIB=${SIZE_MIB:-1024}
export SIZE_MIB
. "$(dirname "$0")/../whole_program.sh" service-nginx "$@"
deploy=$root/server/deploy/nginx
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

mkdir "$work/slices"
split -b $part -d -a 4 "$file" "$work/slices/"
for slice in "$work/slices/"*; do head -c 16 /dev/zero >> "$slice"; done
cat "$work/slices/"* > /dev/null
mapfile -t slices < <(ls "$work/slices/"* | sort)

# nginx in front of the service with the shipped locations, uploads buffered or not ($1:
# off|on); sets nginx_pid and nginx_port.
start_nginx() {
  local dir=$work/nginx-$1
  mkdir -p "$dir"
  cp "$deploy/kavroferrow-zones.conf" "$dir/"
  sed "/location \^~ \/s\//,/}/ s/proxy_request_buffering off;/proxy_request_buffering $1;/" \
    "$deploy/kavroferrow-locations.conf" > "$dir/kavroferrow-locations.conf"
  grep -q "proxy_request_buffering $1;" "$dir/kavroferrow-locations.conf"
  nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$dir/nginx.conf" <<CONF
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  include $dir/kavroferrow-zones.conf;
  upstream kavroferrow_service { server ${base#http://}; keepalive 16; }
  server {
    listen 127.0.0.1:$nginx_port;
    include $dir/kavroferrow-locations.conf;
  }
}
CONF
  "$nginx_bin" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/v1/me" 2>/dev/null && return; sleep 0.05; done
  cat "$dir/error.log" >&2
  exit 1
}
cpu_of() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
seconds() { awk -v t="$1" 'BEGIN { printf "%.2f", t / 100 }'; }

declare -A best
pass() {  # $1: direct|off|on
  local n0 s0 urls=$work/urls.$1
  create_transfer "bench-$(head -c 6 /dev/urandom | base64 | tr '+/' '-_')" "$urls"
  if [ "$1" != direct ]; then
    start_nginx "$1"
    sed -i "s|^$base|http://127.0.0.1:$nginx_port|" "$urls"
    n0=$(cpu_of "$nginx_pid")
  fi
  s0=$(cpu_of "$server_pid")
  put_all "$urls"
  local line
  line=$(printf '  %-36s %6.2f s  %5s MiB/s   service %s CPU-s' "$1" "$put_s" "$(rate "$put_s")" \
    "$(seconds $(($(cpu_of "$server_pid") - s0)))")
  if [ "$1" != direct ]; then
    line+=", nginx $(seconds $(($(cpu_of "$nginx_pid") - n0))) CPU-s"
    kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true
  fi
  echo "$line"
  best[$1]=$(min "${best[$1]:-}" "$put_s")
}
echo "$((bytes >> 20)) MiB in $parts parts of 8 MiB, 4 at a time, loopback; load $(load)"
for round in 1 2; do
  for mode in direct off on; do pass "$mode"; done
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "through nginx, streamed / direct   $(ratio "${best[off]}" "${best[direct]}")"
echo "through nginx, buffered / streamed $(ratio "${best[on]}" "${best[off]}")"
