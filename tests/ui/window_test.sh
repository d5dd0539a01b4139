#!/usr/bin/env bash
# The desktop window as a window system sees it: kavroferrow under Xvfb with openbox (the
# minimum size is enforced only by a window manager). The window opens at 1080 × 720,
# cannot be made smaller than 880 × 600, moves when its top strip or the sidebar's header
# is dragged, maximises on a double click there, a second start only raises
# it, and closing it with its own close button ends the process with status 0.
#   window_test.sh PATH/TO/kavroferrow
set -euo pipefail
app=$1
source "$(dirname "$0")/support/x_session.sh"
# No keychain: nothing here needs one. A bus address that leads nowhere, so that no
# session bus is autolaunched on the display: its keyring would put a password prompt
# over the window's corner.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus
export KAVRO_API_BASE=http://127.0.0.1:9

size() { xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: //p'; }
wait_size() {  # expected size
  for _ in $(seq 30); do [ "$(size)" = "$1" ] && return 0; sleep 0.1; done
  fail "window is $(size), expected $1"
}
# Starts the application and waits for its window as it opens. Each check below begins
# from a fresh start.
start_app() {  # log name
  "$app" >"$tmp/$1.log" 2>&1 &
  app_pid=$!
  track $app_pid
  # Polled, not --sync: a window of a previous start, or one made and dropped at start, may
  # be going away, and xdotool's search fails on a window that vanishes under it.
  win=
  for _ in $(seq 100); do
    win=$(xdotool search --onlyvisible --name '^KAVROFerrow$' 2>/dev/null | head -1) || true
    [ -n "$win" ] && break
    sleep 0.2
  done
  [ -n "$win" ] || fail "no window appeared; app log: $(cat "$tmp/$1.log")"
  wait_size 1080x720
}

start_app app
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

stop_app() {
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  for _ in $(seq 30); do xdotool search --onlyvisible --name '^KAVROFerrow$' >/dev/null || return 0; sleep 0.1; done
}
# Dragging the strip above the page moves the window by the drag; so does the sidebar's
# header.
position() { xdotool getwindowgeometry "$win" | sed -n 's/.*Position: \(-*[0-9]*,-*[0-9]*\).*/\1/p'; }
drag_by() {  # x y (in the window) dx dy: press, move in steps, release
  # Screen coordinates: the window moves under the pointer while it drags.
  local p; p=$(position)
  local x=$((${p%,*} + $1)) y=$((${p#*,} + $2)) dx=$3 dy=$4
  xdotool mousemove "$x" "$y" mousedown 1
  for step in 1 2 3 4 5 6 7 8 9 10; do
    xdotool mousemove $((x + dx * step / 10)) $((y + dy * step / 10))
    sleep 0.05
  done
  xdotool mouseup 1
  sleep 0.5
}
expect_moved() {  # before dx dy what
  # Where a window manager does the move it may take the pointer over a step into the
  # drag, so the window follows at least 3/4 of the drag, and never goes past it.
  local bx=${1%,*} by=${1#*,} now mx my
  for _ in $(seq 20); do
    now=$(position)
    mx=$((${now%,*} - bx)) my=$((${now#*,} - by))
    if ((4 * mx * $2 >= 3 * $2 * $2 && mx * mx <= $2 * $2 && 4 * my * $3 >= 3 * $3 * $3 && my * my <= $3 * $3)); then
      echo "$4 by $2,$3 moved the window by $mx,$my"
      return 0
    fi
    sleep 0.1
  done
  fail "$4 by $2,$3: the window is at $(position), from $1"
}
drag_and_expect() {  # x y dx dy what
  local before; before=$(position)
  drag_by "$1" "$2" "$3" "$4"
  expect_moved "$before" "$3" "$4" "$5"
}
start_app drag-strip
drag_and_expect 600 18 -120 -60 "dragging the top strip"
stop_app
start_app drag-header
drag_and_expect 200 30 90 70 "dragging the sidebar header"
stop_app

# A double click on the strip maximises (the work area is the whole 1600 × 1000 screen
# here: openbox has no panel).
start_app maximise
xdotool mousemove --window "$win" 600 18 click --repeat 2 --delay 80 1
wait_size 1600x1000
echo "a double click maximised it"
stop_app

