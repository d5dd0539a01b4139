#!/usr/bin/env bash
# Upload benchmark: sends a 1 GiB and a 4 GiB file through the engine to a loopback sink and
# reports the prepare pass against `openssl dgst -sha256`, the upload rate and the peak RSS.
#
#   bench/engine/run.sh <build dir> [sizes in GiB, default "1 4"]
set -euo pipefail

build=${1:?usage: run.sh <build dir> [sizes in GiB]}
sizes=${2:-"1 4"}
bench=$build/bench/engine/kavro_engine_bench
sink=$build/bench/engine/kavro_upload_sink
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-bench.XXXXXX")
sink_pid=
cleanup() {
  [[ -n $sink_pid ]] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$sink" > "$work/sink.port" &
sink_pid=$!
for _ in $(seq 100); do [[ -s $work/sink.port ]] && break; sleep 0.05; done
base="http://127.0.0.1:$(head -n1 "$work/sink.port")"

for gib in $sizes; do
  file=$work/file-${gib}g.bin
  # Incompressible bytes, fast: AES-CTR keystream over zeros.
  head -c $((gib << 30)) /dev/zero |
    openssl enc -aes-128-ctr -nosalt -pass pass:kavro -pbkdf2 2>/dev/null |
    head -c $((gib << 30)) > "$file"
  cat "$file" > /dev/null  # both passes below read from the page cache

  start=$(date +%s.%N)
  openssl dgst -sha256 "$file" > /dev/null
  openssl_s=$(echo "$(date +%s.%N) - $start" | bc)

  "/usr/bin/time" -v "$bench" "$base" "$file" > "$work/out" 2> "$work/time"
  prepare_s=$(awk '/^prepare/ {print $2}' "$work/out")
  rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")

  echo "== ${gib} GiB"
  cat "$work/out"
  printf 'openssl dgst  %.3f s  %.0f MB/s\n' "$openssl_s" "$(echo "($gib * 1073741824) / $openssl_s / 1000000" | bc -l)"
  printf 'prepare/openssl speed  %.0f %%\n' "$(echo "100 * $openssl_s / $prepare_s" | bc -l)"
  printf 'peak RSS      %.1f MB\n' "$(echo "$rss_kb / 1024" | bc -l)"
  awk -F': ' '/Elapsed|User time|System time/ {print "time: " $1 ": " $2}' "$work/time"
  rm -f "$file"
done
