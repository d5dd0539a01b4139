# Sourced by the tests that need a real window: a private Xvfb display with openbox (the
# minimum size and maximising are a window manager's work), a home of its own (data
# folder, runtime dir for the single-instance socket), and cleanup on exit.
# Gives: $tmp, fail MESSAGE, track PID, DISPLAY exported.
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
track() { pids+=("$1"); }

# Xvfb picks a free display number and writes it to fd 3.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
track $!
for _ in $(seq 50); do [ -s "$tmp/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -1 "$tmp/display")
openbox >"$tmp/openbox.log" 2>&1 &
track $!
sleep 0.5

export HOME=$tmp/home XDG_DATA_HOME=$tmp/home/data XDG_RUNTIME_DIR=$tmp/run
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
