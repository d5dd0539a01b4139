#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with a fresh, unlocked gnome-keyring and
# its own HOME and XDG folders, so tests use the real Secret Service without ever touching
# the user's keyring.
set -euo pipefail

if [ -z "${KAVRO_PRIVATE_KEYRING:-}" ]; then
  tmp=$(mktemp -d)
  # The document portal a browser starts may still have its mount under runtime/: what
  # cannot be removed stays, and never fails the command's own outcome.
  trap '{ fusermount3 -uz "$tmp/runtime/doc" || fusermount -uz "$tmp/runtime/doc" || true; } 2>/dev/null; rm -rf "$tmp" 2>/dev/null || true' EXIT
  mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
  chmod 700 "$tmp/runtime"
  export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
         XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
  unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
  export KAVRO_PRIVATE_KEYRING=1
  # KAVRO_ONLY_A11Y_SERVICES=1: a bus that starts nothing installed but the accessibility
  # bus, for tests that play the desktop portal themselves or need it absent.
  if [ "${KAVRO_ONLY_A11Y_SERVICES:-}" = 1 ]; then
    "$(dirname "$0")/private_bus.sh" "$0" "$@"
    exit
  fi
  # Not exec: the trap above removes the folder once the session ends.
  dbus-run-session -- "$0" "$@"
  exit
fi

# Inside the session: start the daemon with the login keyring unlocked by a throw-away
# password, then run the command.
eval "$(echo -n kavro-test | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
"$@"
