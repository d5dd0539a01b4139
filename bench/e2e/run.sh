#!/usr/bin/env bash
# Whole-program benchmark: `ferrow send` and `ferrow get` of a 2 GiB file to and from the
# reference service on loopback, set beside what the machine does at best with the same
# bytes: openssl's SHA-256 over the file, curl putting the same number of part-sized bodies
# with four connections at once to presigned URLs of the same service, and curl fetching the
# sealed parts four at a time. The service offers the one-pass send: the file is hashed as
# its parts are sealed and sent, so the send is compared with the slower of hash time and
# curl time. The same send to a second service started with --two-pass-only hashes the
# file first and then seals and uploads it: compared with hash time + curl time, and its
# upload pass (from its "Uploading" line to its "Finishing" line) with curl's alone. A get
# downloads, opens, writes and hashes, so its time is compared with fetch time + hash time.
#
#   bench/e2e/run.sh [BUILD_DIR]          (default: build; SIZE_MIB=2048, ROUNDS=3)
#   taskset -c 2,3 bench/e2e/run.sh       every process on two cores
#
# Runs in a private Secret Service (tests/support/with_secret_service.sh), so it never
# touches a keyring of yours. Prints every round with the load before it, then min and
# median of each figure and the ratios of the medians; it never fails on them.
. "$(dirname "$0")/../whole_program.sh" e2e "$@"

# curl's bodies: the file cut at the part boundaries, each with the 16 bytes a sealed part
# carries more, so the service takes exactly what a send puts.
mkdir "$work/slices" "$work/in"
split -b $part -d -a 4 "$file" "$work/slices/"
for slice in "$work/slices/"*; do head -c 16 /dev/zero >> "$slice"; done
cat "$file" "$work/slices/"* > /dev/null  # every pass below reads from the page cache

send_once() {
  time_ferrow send "$file"
  send_s=$ferrow_s send_rss=$rss_kb send_cpu=$cpu_s
  link=$(tail -n1 "$work/ferrow.out")
  "$ferrow" list | grep -q ' ready ' || { echo "the send did not end ready" >&2; exit 1; }
}

# The service without the one-pass send, beside the first one (same machine, same file).
"$server" --listen 127.0.0.1:0 --data-dir "$work/two-pass-service" --quiet --two-pass-only \
  > "$work/two-pass-server.out" 2>&1 &
two_pass_pid=$!
trap 'kill "$two_pass_pid" 2>/dev/null || true; cleanup' EXIT
for _ in $(seq 100); do grep -q 'listening on' "$work/two-pass-server.out" && break; sleep 0.05; done
two_pass_base=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/two-pass-server.out" | head -n1)
[ -n "$two_pass_base" ] || { cat "$work/two-pass-server.out" >&2; exit 1; }

# ferrow with its arguments against the service without the one-pass send.
on_two_pass() {
  KAVRO_API_BASE=$two_pass_base KAVRO_PANEL_BASE=$two_pass_base KAVRO_PRODUCT_SITE=$two_pass_base "$@"
}

two_pass_once() {
  export KAVRO_API_BASE=$two_pass_base KAVRO_PANEL_BASE=$two_pass_base KAVRO_PRODUCT_SITE=$two_pass_base
  time_ferrow send "$file"
  export KAVRO_API_BASE=$base KAVRO_PANEL_BASE=$base KAVRO_PRODUCT_SITE=$base
  two_pass_s=$ferrow_s upload_pass_s=$upload_s two_pass_rss=$rss_kb two_pass_cpu=$cpu_s
  grep -q 'Fingerprinting' "$work/ferrow.err" || { echo "the two-pass send did not hash first" >&2; exit 1; }
  local id
  id=$(tail -n1 "$work/ferrow.out")
  id=${id%%#*}
  id=${id##*/t/}
  on_two_pass "$ferrow" revoke "${id:0:8}" > /dev/null 2>&1 || { echo "the revoke failed" >&2; exit 1; }
}

get_once() {
  rm -f "$work/in/"*
  time_ferrow get "$link" -o "$work/in/received.bin"
  get_s=$ferrow_s get_rss=$rss_kb get_cpu=$cpu_s
  cmp -s "$file" "$work/in/received.bin" || { echo "the received file differs" >&2; exit 1; }
  rm -f "$work/in/"*
}

# The free plan keeps 3 live links per device: each round's goes once it was received.
revoke_link() {
  local id=${link%%#*}
  id=${id##*/t/}
  "$ferrow" revoke "${id:0:8}" > /dev/null 2>&1 || { echo "the revoke failed" >&2; exit 1; }
}

# A transfer of the same size created through the API, its part URLs filled by four curl
# processes at once, each reusing its connection.
curl_once() {
  create_transfer "bench-$round" "$work/urls"
  mapfile -t slices < <(ls "$work/slices/"* | sort)
  put_all "$work/urls"
  curl_s=$put_s
}

if [ "$parts" -gt 256 ]; then echo "SIZE_MIB above 2048 needs more part URLs than a create hands out" >&2; exit 1; fi
rounds=${ROUNDS:-3}
sends=() two_passes=() uploads=() hashes=() curls=() gets=() fetches=() peak_rss=0
echo "file                 $((bytes >> 20)) MiB in $parts parts, loopback to $base, $(nproc) cores"
for ((round = 1; round <= rounds; round++)); do
  echo "round $round (load $(load))"
  send_once; two_pass_once; hash_once; curl_once; get_once
  fetch_all parts "${link%%#*}"
  revoke_link
  sends+=("$send_s") two_passes+=("$two_pass_s") uploads+=("$upload_pass_s") hashes+=("$hash_s") curls+=("$curl_s")
  gets+=("$get_s") fetches+=("$fetch_s")
  for kb in "$send_rss" "$two_pass_rss" "$get_rss"; do [ "$kb" -gt "$peak_rss" ] && peak_rss=$kb; done
  cat <<EOF
  ferrow send, 1 pass  $send_s s   $(rate "$send_s") MiB/s   peak RSS $((send_rss / 1024)) MiB   CPU $send_cpu s
  ferrow send, 2 pass  $two_pass_s s   $(rate "$two_pass_s") MiB/s   peak RSS $((two_pass_rss / 1024)) MiB   CPU $two_pass_cpu s
    its upload pass    $upload_pass_s s   $(rate "$upload_pass_s") MiB/s
  openssl sha256       $hash_s s   $(rate "$hash_s") MiB/s
  curl, 4 parallel PUT $curl_s s   $(rate "$curl_s") MiB/s
  ferrow get           $get_s s   $(rate "$get_s") MiB/s   peak RSS $((get_rss / 1024)) MiB   CPU $get_cpu s
  curl, 4 parallel GET $fetch_s s   $(rate "$fetch_s") MiB/s   CPU $fetch_cpu s
EOF
done
quotient() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
send_m=$(median "${sends[@]}") two_pass_m=$(median "${two_passes[@]}") upload_m=$(median "${uploads[@]}") hash_m=$(median "${hashes[@]}")
curl_m=$(median "${curls[@]}") get_m=$(median "${gets[@]}") fetch_m=$(median "${fetches[@]}")
cat <<EOF
over $rounds rounds, $(nproc) cores:
  ferrow send, 1 pass  $(spread "${sends[@]}")
  ferrow send, 2 pass  $(spread "${two_passes[@]}")
    its upload pass    $(spread "${uploads[@]}")
  openssl sha256       $(spread "${hashes[@]}")
  curl, 4 parallel PUT $(spread "${curls[@]}")
  ferrow get           $(spread "${gets[@]}")
  curl, 4 parallel GET $(spread "${fetches[@]}")
ratios of the medians:
  1-pass send / max(sha256, curl PUT)  $(quotient "$send_m" "$(awk -v a="$hash_m" -v b="$curl_m" 'BEGIN { print (a > b) ? a : b }')")   (target <= 1.15)
  2-pass send / (sha256 + curl PUT)    $(ratio "$two_pass_m" "$hash_m" "$curl_m")
  2-pass send / 1-pass send            $(quotient "$two_pass_m" "$send_m")
  upload pass / curl PUT        $(quotient "$upload_m" "$curl_m")   (target <= 1.1)
  get / (curl GET + sha256)     $(ratio "$get_m" "$fetch_m" "$hash_m")
peak RSS of ferrow     $((peak_rss / 1024)) MiB   (target < 150 MB)
EOF
