#!/usr/bin/env bash
# kavroferrow under Xvfb + openbox on a private session bus with the accessibility bus,
# checked through AT-SPI by accessibility_check.py as a screen reader would use it.
#   accessibility_test.sh PATH/TO/kavroferrow
set -euo pipefail
app=$1
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${KAVRO_A11Y_BUS:-}" ]; then
  KAVRO_A11Y_BUS=1 exec dbus-run-session -- "$0" "$@" 2> >(grep -v 'fd limit' >&2)
fi
source "$here/support/x_session.sh"
# Qt exposes its tree without a screen reader running.
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 KAVRO_API_BASE=http://127.0.0.1:9

"$app" >"$tmp/app.log" 2>&1 &
track $!
# Polled, not --sync: xdotool's search fails on a window made and dropped at start.
shown=false
for _ in $(seq 100); do
  xdotool search --onlyvisible --name '^KAVROFerrow$' >/dev/null 2>&1 && shown=true && break
  sleep 0.2
done
$shown || fail "no window appeared; app log: $(cat "$tmp/app.log")"
# Debian's python with its pyatspi, not whichever python comes first on PATH.
/usr/bin/python3 "$here/accessibility_check.py"
