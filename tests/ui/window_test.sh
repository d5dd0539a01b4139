#!/usr/bin/env bash
# The desktop window as a window system sees it: kavroferrow under Xvfb with openbox (the
# minimum size is enforced only by a window manager). The window opens at 1080 × 720,
# cannot be made smaller than 880 × 600, a second start only raises it, and closing it
# with its own close button ends the process with status 0.
#   window_test.sh PATH/TO/kavroferrow
set -euo pipefail
app=$1
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A private display (Xvfb picks a free number and writes it to fd 3) and a window manager.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$tmp/display")
openbox >"$tmp/openbox.log" 2>&1 &
pids+=($!)
sleep 0.5

# A home of its own: data folder, runtime dir (the single-instance socket), no keychain.
export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
export QT_QPA_PLATFORM=xcb KAVRO_API_BASE=http://127.0.0.1:9

"$app" >"$tmp/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^KAVROFerrow$' | head -1) ||
  fail "no window appeared; app log: $(cat "$tmp/app.log")"

size() { xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p'; }
wait_size() {  # expected size
  for _ in $(seq 30); do [ "$(size)" = "$1" ] && return 0; sleep 0.1; done
  fail "window is $(size), expected $1"
}
wait_size 1080x720
echo "opens at $(size)"

xdotool windowsize "$win" 500 400
sleep 0.5
wait_size 880x600
echo "asked for 500x400, got $(size)"

# A second start hands over to the first and ends; still one window.
timeout 10 "$app" >"$tmp/second.log" 2>&1 || fail "the second start failed: $(cat "$tmp/second.log")"
count=$(xdotool search --onlyvisible --name '^KAVROFerrow$' | wc -l)
[ "$count" -eq 1 ] || fail "$count windows after a second start"
echo "a second start raised the first"

# The close button is drawn by the application in the sidebar's top-left corner.
xdotool mousemove --window "$win" 25 23 click 1
status=0
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the process still runs after the window closed"
wait "$app_pid" || status=$?
[ "$status" -eq 0 ] || fail "ended with status $status; log: $(cat "$tmp/app.log")"
echo "closing the window ended the process with status 0"
