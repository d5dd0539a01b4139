#!/usr/bin/env bash
# What the whole-program benchmarks share, sourced at their top: a private Secret Service
# (tests/support/with_secret_service.sh), so no keyring of yours is touched; the reference
# service on a free loopback port with its data in a fresh folder; and the payload, SIZE_MIB
# (default 2048) MiB of incompressible bytes. Sets root, build, ferrow, server, work, base,
# file, bytes, part and parts, and defines the helpers at the end; the folder and the
# service go when the script exits.
#
#   . "$(dirname "$0")/../whole_program.sh" NAME [BUILD_DIR]     (NAME names the work folder)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${2:-${KAVRO_BUILD_DIR:-$root/build}}" && pwd)
if [ -z "${KAVRO_PRIVATE_KEYRING:-}" ]; then
  exec "$root/tests/support/with_secret_service.sh" "$0" "$build"
fi

ferrow=$build/cli/ferrow
server=$build/server/kavroferrow-server
size_mib=${SIZE_MIB:-2048}
part=8388608
for bin in "$ferrow" "$server"; do
  [ -x "$bin" ] || { echo "missing $bin; build the ferrow and kavroferrow-server targets" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/kavro-$1-bench.XXXXXX")
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$server" --listen 127.0.0.1:0 --data-dir "$work/service" --quiet > "$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/server.out" && break; sleep 0.05; done
base=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/server.out" | head -n1)
[ -n "$base" ] || { cat "$work/server.out" >&2; exit 1; }
export KAVRO_API_BASE=$base KAVRO_PANEL_BASE=$base KAVRO_PRODUCT_SITE=$base
export XDG_DATA_HOME=$work/app

file=$work/payload.bin
# Incompressible bytes, fast: AES-CTR keystream over zeros.
head -c $((size_mib << 20)) /dev/zero |
  openssl enc -aes-128-ctr -nosalt -pass pass:kavro -pbkdf2 2>/dev/null |
  head -c $((size_mib << 20)) > "$file"
bytes=$(stat -c %s "$file")
parts=$(( (bytes + part - 1) / part ))

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
rate() { awk -v n="$bytes" -v s="$1" 'BEGIN { printf "%.0f", n / 1048576 / s }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
# "min X  median Y" of the numbers given.
spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "min %.3f  median %.3f", v[1], m }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# CPU seconds the service has used so far.
service_cpu() { awk '{ printf "%.2f", ($14 + $15) / 100 }' "/proc/$server_pid/stat"; }
ratio() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { printf "%.2f", a / (b + c) }'; }

# ferrow with these arguments, timed; sets ferrow_s, rss_kb and cpu_s (user + system), and
# upload_s: from its "Uploading" line to its "Finishing" line (a send's upload pass), else 0.
# Each line ferrow writes to stderr is stamped with the time it arrived.
time_ferrow() {
  local start
  start=$(now)
  { /usr/bin/time -v "$ferrow" "$@" 2>&1 > "$work/ferrow.out" || echo "ferrow failed: $?"; } |
    while IFS= read -r line; do printf '%s %s\n' "$(now)" "$line"; done > "$work/ferrow.err"
  ferrow_s=$(elapsed "$start" "$(now)")
  grep -q '^[0-9.]* ferrow failed' "$work/ferrow.err" && { cut -d' ' -f2- "$work/ferrow.err" >&2; exit 1; }
  rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/ferrow.err")
  cpu_s=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f", u + s}' "$work/ferrow.err")
  upload_s=$(awk '$2 == "Uploading" && !u {u = $1} $2 ~ /^Finishing/ && !f {f = $1}
    END { printf "%.3f", (u && f) ? f - u : 0 }' "$work/ferrow.err")
}

# openssl's SHA-256 of the payload; sets hash_s.
hash_once() {
  local start
  start=$(now)
  openssl dgst -sha256 "$file" > /dev/null
  hash_s=$(elapsed "$start" "$(now)")
}

# Puts slice i (the array slices, one file per part) to the i-th URL in the file $1 with
# four curl processes at once, each reusing its connection; sets put_s and fails unless
# every answer is 200.
put_all() {
  local urls_file=$1 k i start ok
  mapfile -t urls < "$urls_file"
  for k in 0 1 2 3; do
    args=()
    for ((i = k; i < parts; i += 4)); do args+=(-T "${slices[i]}" -o /dev/null "${urls[i]}"); done
    printf '%s\0' "${args[@]}" > "$work/curl.$k"
  done
  start=$(now)
  pids=()
  for k in 0 1 2 3; do
    xargs -0 curl -sS -H 'Expect:' -w '%{http_code}\n' < "$work/curl.$k" > "$work/codes.$k" &
    pids+=($!)
  done
  wait "${pids[@]}"
  put_s=$(elapsed "$start" "$(now)")
  ok=$(cat "$work"/codes.* | grep -c '^200$' || true)
  [ "$ok" -eq "$parts" ] || { echo "$urls_file: $ok of $parts parts stored" >&2; exit 1; }
}

# Creates a transfer of the payload's size through the API (a random manifest: the bodies
# put to it are not sealed) for device $1 and writes its part URLs, one a line, to $2.
create_transfer() {
  local device=$1 urls_file=$2 id meta cipher manifest
  id=$(head -c 16 /dev/urandom | base64 | tr '+/' '-_' | tr -d '=')
  meta=$(head -c 64 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')
  cipher=$((bytes + 16 * parts))
  manifest="{\"v\":1,\"id\":\"$id\",\"chunkSize\":$part,\"chunkCount\":$parts,\"cipherSize\":$cipher,\"meta\":\"$meta\"}"
  curl -fsS -X POST "$base/v1/transfers" -H 'Content-Type: application/json' \
    -d "{\"chunkSize\":$part,\"chunkCount\":$parts,\"cipherSize\":$cipher,\"manifest\":$manifest,\"deviceId\":\"$device\"}" \
    > "$work/created.json"
  node -e '
    const created = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    const urls = created.parts.map((p) => p.url);
    if (urls.length !== Number(process.argv[2])) { console.error(`got ${urls.length} URLs`); process.exit(1); }
    for (const url of urls) console.log(url);' "$work/created.json" "$parts" > "$urls_file"
}

# Fetches every sealed part four curl processes at once, each reusing its connection and
# writing its parts to disk as get does: from the service ($1 = parts, $2 = the link's page,
# part n at $2/parts/n) or ranged from one object ($1 = ranged, $2 = its URL, part n at
# (n - 1) × (8 MiB + 16)). Sets fetch_s and fetch_cpu (curl's user + system seconds).
fetch_all() {
  local mode=$1 url=$2 start k i from
  rm -rf "$work/curl" && mkdir "$work/curl"
  for k in 0 1 2 3; do
    args=()
    for ((i = k; i < parts; i += 4)); do
      [ ${#args[@]} -gt 0 ] && args+=(--next)
      if [ "$mode" = parts ]; then
        args+=(-fsS -o "$work/curl/$i" "$url/parts/$((i + 1))")
      else
        from=$((i * (part + 16)))
        args+=(-fsS -r "$from-$((from + part + 15))" -o "$work/curl/$i" "$url")
      fi
    done
    printf '%s\0' "${args[@]}" > "$work/curl.$k"
  done
  start=$(now)
  pids=()
  for k in 0 1 2 3; do
    /usr/bin/time -f '%U %S' -o "$work/curl.$k.cpu" xargs -0 curl < "$work/curl.$k" &
    pids+=($!)
  done
  wait "${pids[@]}"
  fetch_s=$(elapsed "$start" "$(now)")
  fetch_cpu=$(cat "$work"/curl.?.cpu | awk '{ s += $1 + $2 } END { printf "%.2f", s }')
  [ "$(ls "$work/curl" | wc -l)" -eq "$parts" ] || { echo "curl fetched too few parts" >&2; exit 1; }
  rm -rf "$work/curl"
}
