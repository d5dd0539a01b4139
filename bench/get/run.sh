#!/usr/bin/env bash
# Whole-program benchmark of receiving: `ferrow get` of a 2 GiB file from the reference
# service on loopback, set beside what the machine does at best with the same bytes: curl
# fetching the same sealed parts four at a time (to disk), and openssl's SHA-256 over the
# file. A get downloads, opens, writes and hashes, so its time is compared with
# curl time + hash time from the same round.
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
  local start
  rm -f "$work/in/"*
  start=$(now)
  /usr/bin/time -v "$ferrow" get "$link" -o "$work/in/received.bin" > "$work/get.out" 2> "$work/get.err" || {
    cat "$work/get.err" >&2; exit 1; }
  get_s=$(elapsed "$start" "$(now)")
  rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/get.err")
  cpu_s=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f", u + s}' "$work/get.err")
  cmp -s "$file" "$work/in/received.bin" || { echo "the received file differs" >&2; exit 1; }
  rm -f "$work/in/"*
}

# The same sealed parts, four curl processes at once, each reusing its connection and
# writing its parts to disk as get does.
curl_once() {
  local start k i
  rm -rf "$work/curl" && mkdir "$work/curl"
  for k in 0 1 2 3; do
    args=()
    for ((i = k; i < parts; i += 4)); do args+=(-o "$work/curl/$i" "$page/parts/$((i + 1))"); done
    printf '%s\0' "${args[@]}" > "$work/curl.$k"
  done
  start=$(now)
  pids=()
  for k in 0 1 2 3; do
    xargs -0 curl -fsS < "$work/curl.$k" &
    pids+=($!)
  done
  wait "${pids[@]}"
  curl_s=$(elapsed "$start" "$(now)")
  [ "$(ls "$work/curl" | wc -l)" -eq "$parts" ] || { echo "curl fetched too few parts" >&2; exit 1; }
  rm -rf "$work/curl"
}

hash_once() {
  local start
  start=$(now)
  openssl dgst -sha256 "$file" > /dev/null
  hash_s=$(elapsed "$start" "$(now)")
}

rounds=${ROUNDS:-2}
ratio() { awk -v g="$1" -v c="$2" -v h="$3" 'BEGIN { printf "%.2f", g / (c + h) }'; }
best_get= best_curl= best_hash= peak_rss=0
echo "file                 $((bytes >> 20)) MiB in $parts parts, loopback from $base, load $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  get_once; curl_once; hash_once
  best_get=$(min "$best_get" "$get_s"); best_curl=$(min "$best_curl" "$curl_s"); best_hash=$(min "$best_hash" "$hash_s")
  [ "$rss_kb" -gt "$peak_rss" ] && peak_rss=$rss_kb
  cat <<EOF
round $round
  ferrow get           $get_s s   $(rate "$get_s") MiB/s   peak RSS $((rss_kb / 1024)) MiB   CPU $cpu_s s
  curl, 4 parallel GET $curl_s s   $(rate "$curl_s") MiB/s
  openssl sha256       $hash_s s   $(rate "$hash_s") MiB/s
  get / (curl + hash)  $(ratio "$get_s" "$curl_s" "$hash_s")
EOF
done
cat <<EOF
best of $rounds: get $best_get s ($(rate "$best_get") MiB/s), curl $best_curl s, sha256 $best_hash s
get / (curl + hash)  $(ratio "$best_get" "$best_curl" "$best_hash")   (target <= 1.15)
peak RSS of ferrow   $((peak_rss / 1024)) MiB   (target < 150 MB)
EOF
