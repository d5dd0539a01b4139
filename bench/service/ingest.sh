#!/usr/bin/env bash
# How fast the service takes parts in, beside receivers that do only that: curl puts a
# SIZE_MIB (2048) MiB transfer as 8 MiB parts, four at a time, into the service's presigned
# URLs, then the same bodies into two minimal PUT receivers (bench/service/sink_*), each
# once dropping the bodies and once writing them as the service must (1 MiB writes, fsync,
# rename); last, a `ferrow send` of the same file. With OLD_SERVER naming another build of
# kavroferrow-server (say, before a change of its transport), that one takes the same parts
# too. Then each service's resident memory with 2,000 idle connections open (from 250
# loopback addresses, under the budgets per address and network). One run, ratios from it.
#
#   bench/service/ingest.sh [BUILD_DIR]     (needs libmicrohttpd-dev, from scripts/setup)
#   OLD_SERVER=/path/to/kavroferrow-server bench/service/ingest.sh
#
# Runs in a private Secret Service; prints figures and never fails on them.
. "$(dirname "$0")/../whole_program.sh" service-ingest "$@"
here=$root/bench/service

cc -O2 -o "$work/sink_mhd" "$here/sink_mhd.c" $(pkg-config --cflags --libs libmicrohttpd)
c++ -O2 -std=c++20 -o "$work/sink_httplib" "$here/sink_httplib.cpp" $(pkg-config --cflags --libs cpp-httplib) -pthread

mkdir "$work/slices" "$work/sunk"
split -b $part -d -a 4 "$file" "$work/slices/"
for slice in "$work/slices/"*; do head -c 16 /dev/zero >> "$slice"; done
cat "$work/slices/"* > /dev/null  # every pass reads its bodies from the page cache
mapfile -t slices < <(ls "$work/slices/"* | sort)

cpu_of() { awk '{ printf "user %.1f s, system %.1f s", $14 / 100, $15 / 100 }' "/proc/$1/stat"; }

service_once() {
  # A device of its own each time, so the free plan's per-device limits never refuse one.
  create_transfer "bench-$(head -c 6 /dev/urandom | base64 | tr '+/' '-_')" "$work/urls.service"
  put_all "$work/urls.service"
}

sink_once() {  # $1: mhd|httplib, $2: null|disk; sets put_s and sink_cpu
  local port pid
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "$work/sink_$1" "$port" "$2" "$work/sunk" > "$work/sink.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q listening "$work/sink.out" && break; sleep 0.05; done
  for ((i = 0; i < parts; i++)); do echo "http://127.0.0.1:$port/$i"; done > "$work/urls.sink"
  put_all "$work/urls.sink"
  sink_cpu=$(cpu_of "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

if [ "$parts" -gt 256 ]; then echo "SIZE_MIB above 2048 needs more part URLs than a create hands out" >&2; exit 1; fi
echo "$((bytes >> 20)) MiB in $parts parts of 8 MiB, 4 at a time, loopback; load $(cut -d' ' -f1-3 /proc/loadavg)"
cpu0=$(awk '{ print $14 + $15 }' "/proc/$server_pid/stat")
service_once; service_s=$put_s
service_cpu=$(awk -v p="$cpu0" '{ printf "user+system %.1f s (of it system %.1f s)", ($14 + $15 - p) / 100, $15 / 100 }' "/proc/$server_pid/stat")
printf '  %-34s %7.2f s  %5s MiB/s   %s\n' "kavroferrow-server" "$service_s" "$(rate "$service_s")" "$service_cpu"
# Another build of the service on a port of its own; sets old_pid and old_base.
start_old() {
  "$OLD_SERVER" --listen 127.0.0.1:0 --data-dir "$work/old-service" --quiet > "$work/old.out" 2>&1 &
  old_pid=$!
  trap 'kill "$old_pid" 2>/dev/null || true; cleanup' EXIT
  for _ in $(seq 100); do grep -q 'listening on' "$work/old.out" && break; sleep 0.05; done
  old_base=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/old.out" | head -n1)
  [ -n "$old_base" ] || { cat "$work/old.out" >&2; exit 1; }
}
old_pid=
if [ -n "${OLD_SERVER:-}" ]; then
  # Taken in turns, twice each after the first, so neither gains from going second.
  start_old
  new_base=$base
  old_s=
  cpu_sum() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  old_cpu=0 new_cpu=0
  for round in 1 2; do
    c=$(cpu_sum "$old_pid"); base=$old_base; service_once; old_s=$(min "$old_s" "$put_s")
    old_cpu=$((old_cpu + $(cpu_sum "$old_pid") - c))
    c=$(cpu_sum "$server_pid"); base=$new_base; service_once; service_s=$(min "$service_s" "$put_s")
    new_cpu=$((new_cpu + $(cpu_sum "$server_pid") - c))
  done
  per_gib() { awk -v t="$1" -v n="$bytes" 'BEGIN { printf "%.2f", t / 100 / 2 / (n / 1073741824) }'; }
  printf '  %-34s %7.2f s  %5s MiB/s   (best of 3; %s CPU-s per GiB)\n' "kavroferrow-server" "$service_s" \
    "$(rate "$service_s")" "$(per_gib "$new_cpu")"
  printf '  %-34s %7.2f s  %5s MiB/s   (best of 2; %s CPU-s per GiB)\n' "kavroferrow-server, OLD_SERVER" "$old_s" \
    "$(rate "$old_s")" "$(per_gib "$old_cpu")"
fi
declare -A sink_s
for impl in mhd httplib; do
  for mode in null disk; do
    sink_once "$impl" "$mode"
    sink_s[$impl.$mode]=$put_s
    printf '  %-34s %7.2f s  %5s MiB/s   %s\n' "sink $impl, $mode" "$put_s" "$(rate "$put_s")" "$sink_cpu"
  done
done
start=$(now)
"$ferrow" send "$file" > "$work/send.out" 2> "$work/send.err" || { cat "$work/send.err" >&2; exit 1; }
send_s=$(elapsed "$start" "$(now)")
printf '  %-34s %7.2f s  %5s MiB/s\n' "ferrow send (hash, seal, upload)" "$send_s" "$(rate "$send_s")"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cat <<EOF
service / sink mhd null      $(ratio "$service_s" "${sink_s[mhd.null]}")   (no disk: what the transport alone could do)
service / sink mhd disk      $(ratio "$service_s" "${sink_s[mhd.disk]}")   (target <= 1.3: the same synced writes)
service / sink httplib disk  $(ratio "$service_s" "${sink_s[httplib.disk]}")
sink httplib / mhd, null     $(ratio "${sink_s[httplib.null]}" "${sink_s[mhd.null]}")
sink httplib / mhd, disk     $(ratio "${sink_s[httplib.disk]}" "${sink_s[mhd.disk]}")
EOF
[ -n "$old_pid" ] && echo "service / OLD_SERVER         $(ratio "$service_s" "$old_s")"

# Resident memory of the service $1 (pid) at port $2 before and with 2,000 connections
# that sent nothing yet, measured within the 10 s a request's headers may take.
idle_rss() {
  python3 - "$1" "$2" <<'PY'
import socket, sys, time
pid, port = sys.argv[1], int(sys.argv[2])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) // 1024
before = rss()
held, refused = [], 0
for n in range(2000):
    a = n // 8  # 8 per address, 4 addresses per /24
    s = socket.socket()
    s.bind((f"127.1.{a // 4}.{a % 4 + 1}", 0))
    s.connect(("127.0.0.1", port))
    held.append(s)
time.sleep(2)
during = rss()
for s in held:
    s.setblocking(False)
    try:
        refused += s.recv(16).startswith(b"HTTP/1.1 503")
    except BlockingIOError:
        pass
print(f"{before} MiB before, {during} MiB with {len(held)} open ({refused} refused)")
PY
}
echo "resident memory with 2,000 idle connections:"
echo "  kavroferrow-server  $(idle_rss "$server_pid" "${base##*:}")"
[ -n "$old_pid" ] && echo "  OLD_SERVER          $(idle_rss "$old_pid" "${old_base##*:}")"
true
