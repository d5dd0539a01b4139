#!/usr/bin/env bash
# The desktop application's CPU for one send beside `ferrow send` of the same file to the
# same reference service: the app started with the file (as "Open with" does, offscreen),
# from its start until the record is ready, then asked to quit; ferrow from start to exit.
# Prints each round's CPU seconds (user + system) and peak resident size, then the medians
# and their ratio (the app's goal: within 1.2 times ferrow's CPU).
#
#   bench/ui/app_send_cpu.sh [BUILD_DIR]      (SIZE_MIB=2048, ROUNDS=3)
. "$(dirname "$0")/../whole_program.sh" app-cpu "$@"

app=$build/host/kavroferrow
[ -x "$app" ] || { echo "missing $app; build the kavroferrow target" >&2; exit 1; }
rounds=${ROUNDS:-3}
index=$XDG_DATA_HOME/KAVROFerrow/transfers.json
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cat "$file" > /dev/null  # both read it from the page cache

ready_ids() {
  [ -f "$index" ] || return 0
  python3 -c 'import json,sys; print("\n".join(r["id"] for r in json.load(open(sys.argv[1])) if r["status"] == "ready"))' "$index"
}

app_once() {
  local before id
  before=$(ready_ids)
  QT_QPA_PLATFORM=offscreen /usr/bin/time -v "$app" "$file" > "$work/app.out" 2> "$work/app.err" &
  local timer=$!
  for _ in $(seq 6000); do
    id=$(comm -13 <(printf '%s\n' "$before" | sort) <(ready_ids | sort) | head -n1)
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "the app's send never got ready" >&2; cat "$work/app.err" >&2; exit 1; }
  # The app is the one child of /usr/bin/time; SIGTERM quits it as the session's end does.
  kill -TERM "$(pgrep -P "$timer")" || true
  wait "$timer" || true
  app_cpu=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f", u + s}' "$work/app.err")
  app_rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/app.err")
  "$ferrow" revoke "$id" > /dev/null
}

ferrow_once() {
  time_ferrow send "$file"
  "$ferrow" revoke "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["id"])' "$index")" > /dev/null
}

echo "payload: $size_mib MiB, $parts parts; $(nproc) cores"
apps=() ferrows=()
for round in $(seq "$rounds"); do
  echo "round $round (load $(load))"
  ferrow_once
  echo "  ferrow send:  $cpu_s CPU s, peak $((rss_kb / 1024)) MiB, $ferrow_s s"
  ferrows+=("$cpu_s")
  app_once
  echo "  kavroferrow:  $app_cpu CPU s, peak $((app_rss / 1024)) MiB"
  apps+=("$app_cpu")
done
a=$(median "${apps[@]}") f=$(median "${ferrows[@]}")
echo "CPU s, ferrow send: $(spread "${ferrows[@]}")"
echo "CPU s, kavroferrow: $(spread "${apps[@]}")"
echo "kavroferrow / ferrow (medians): $(awk -v a="$a" -v f="$f" 'BEGIN { printf "%.2f", a / f }')"
