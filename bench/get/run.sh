#!/usr/bin/env bash
# Whole-program benchmark of receiving: `ferrow get` of a 2 GiB file from the reference
# service on loopback, set beside what the machine does at best with the same bytes: curl
# fetching the same sealed parts four at a time (to disk), and openssl's SHA-256 over the
# file. A get downloads, opens, writes and hashes, so its time is compared with
# curl time + hash time from the same round. The CPU seconds of get and of curl, and of the
# service while it served each, are printed too: on loopback they share the same cores.
#
#   bench/get/run.sh [BUILD_DIR]          (default: build; SIZE_MIB=2048, ROUNDS=2)
#
# The file is sent first with `ferrow send` in a private Secret Service
# (tests/support/with_secret_service.sh), so it never touches a keyring of yours. Prints
# figures; it never fails on them.
. "$(dirname "$0")/../whole_program.sh" get "$@"
link=$("$ferrow" send "$file" 2> "$work/send.err" | tail -n1) || { cat "$work/send.err" >&2; exit 1; }
page=${link%%#*}
mkdir "$work/in"

get_once() {
  local before
  rm -f "$work/in/"*
  before=$(service_cpu)
  time_ferrow get "$link" -o "$work/in/received.bin"
  get_s=$ferrow_s
  get_service=$(awk -v a="$before" -v b="$(service_cpu)" 'BEGIN { printf "%.2f", b - a }')
  cmp -s "$file" "$work/in/received.bin" || { echo "the received file differs" >&2; exit 1; }
  rm -f "$work/in/"*
}

# The same sealed parts from the service, four curl processes at once.
curl_once() {
  local before
  before=$(service_cpu)
  fetch_all parts "$page"
  curl_s=$fetch_s curl_cpu=$fetch_cpu
  curl_service=$(awk -v a="$before" -v b="$(service_cpu)" 'BEGIN { printf "%.2f", b - a }')
}

rounds=${ROUNDS:-2}
best_get= best_curl= best_hash= peak_rss=0
echo "file                 $((bytes >> 20)) MiB in $parts parts, loopback from $base, load $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  get_once; curl_once; hash_once
  best_get=$(min "$best_get" "$get_s"); best_curl=$(min "$best_curl" "$curl_s"); best_hash=$(min "$best_hash" "$hash_s")
  [ "$rss_kb" -gt "$peak_rss" ] && peak_rss=$rss_kb
  cat <<EOF
round $round
  ferrow get           $get_s s   $(rate "$get_s") MiB/s   peak RSS $((rss_kb / 1024)) MiB   CPU $cpu_s s (service $get_service s)
  curl, 4 parallel GET $curl_s s   $(rate "$curl_s") MiB/s   CPU $curl_cpu s (service $curl_service s)
  openssl sha256       $hash_s s   $(rate "$hash_s") MiB/s
  get / (curl + hash)  $(ratio "$get_s" "$curl_s" "$hash_s")
EOF
done
cat <<EOF
best of $rounds: get $best_get s ($(rate "$best_get") MiB/s), curl $best_curl s, sha256 $best_hash s
get / (curl + hash)  $(ratio "$best_get" "$best_curl" "$best_hash")   (target <= 1.15)
peak RSS of ferrow   $((peak_rss / 1024)) MiB   (target < 150 MB)
EOF
