#!/usr/bin/env bash
# Bounded soak of ferrow against the reference service on loopback (see soak.mjs).
#   bench/soak/run.sh [BUILD_DIR]        SOAK_SENDS=200 SOAK_SEED=… to choose the run
# Runs in a private Secret Service with its own HOME, so no keyring or list of yours is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${KAVRO_BUILD_DIR:-$root/build}}" && pwd)
for bin in "$build/cli/ferrow" "$build/server/kavroferrow-server"; do
  [ -x "$bin" ] || { echo "missing $bin; build the ferrow and kavroferrow-server targets" >&2; exit 1; }
done
exec "$root/tests/support/with_secret_service.sh" node "$root/bench/soak/soak.mjs" \
  "$build/cli/ferrow" "$build/server/kavroferrow-server" "$root/server/web"
