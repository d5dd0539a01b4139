#!/usr/bin/env bash
# Whole-program benchmark: `ferrow send` of a 2 GiB file to the reference service on
# loopback, set beside what the machine does at best with the same bytes: openssl's SHA-256
# over the file, and curl putting the same number of part-sized bodies with four
# connections at once to presigned URLs of the same service. A send hashes the file, then
# seals and uploads it, so its time is compared with hash time + curl time.
#
#   bench/e2e/run.sh [BUILD_DIR]          (default: build; SIZE_MIB=2048, ROUNDS=2)
#
# Runs in a private Secret Service (tests/support/with_secret_service.sh), so it never
# touches a keyring of yours. Prints figures; it never fails on them.
. "$(dirname "$0")/../whole_program.sh" e2e "$@"

# curl's bodies: the file cut at the part boundaries, each with the 16 bytes a sealed part
# carries more, so the service takes exactly what a send puts.
mkdir "$work/slices"
split -b $part -d -a 4 "$file" "$work/slices/"
for slice in "$work/slices/"*; do head -c 16 /dev/zero >> "$slice"; done
cat "$file" "$work/slices/"* > /dev/null  # every pass below reads from the page cache

# The three measurements, one after the other; on a shared machine each round differs, so
# the rounds are printed and the best time of each measurement is compared.
send_once() {
  time_ferrow send "$file"
  send_s=$ferrow_s
  "$ferrow" list | grep -q ' ready ' || { echo "the send did not end ready" >&2; exit 1; }
}

# A transfer of the same size created through the API, its part URLs filled by four curl
# processes at once, each reusing its connection.
curl_once() {
  create_transfer bench "$work/urls"
  mapfile -t slices < <(ls "$work/slices/"* | sort)
  put_all "$work/urls"
  curl_s=$put_s
}

if [ "$parts" -gt 256 ]; then echo "SIZE_MIB above 2048 needs more part URLs than a create hands out" >&2; exit 1; fi
rounds=${ROUNDS:-2}  # at most 3: the free plan keeps 3 live links per device
best_send= best_hash= best_curl= peak_rss=0
echo "file                 $((bytes >> 20)) MiB in $parts parts, loopback to $base, load $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  send_once; hash_once; curl_once
  best_send=$(min "$best_send" "$send_s"); best_hash=$(min "$best_hash" "$hash_s"); best_curl=$(min "$best_curl" "$curl_s")
  [ "$rss_kb" -gt "$peak_rss" ] && peak_rss=$rss_kb
  cat <<EOF
round $round
  ferrow send          $send_s s   $(rate "$send_s") MiB/s   peak RSS $((rss_kb / 1024)) MiB   CPU $cpu_s s
  openssl sha256       $hash_s s   $(rate "$hash_s") MiB/s
  curl, 4 parallel PUT $curl_s s   $(rate "$curl_s") MiB/s
  send / (hash + curl) $(ratio "$send_s" "$hash_s" "$curl_s")
EOF
done
cat <<EOF
best of $rounds: send $best_send s ($(rate "$best_send") MiB/s), sha256 $best_hash s, curl $best_curl s
send / (hash + curl) $(ratio "$best_send" "$best_hash" "$best_curl")   (target <= 1.1)
peak RSS of ferrow   $((peak_rss / 1024)) MiB   (target < 150 MB)
EOF
