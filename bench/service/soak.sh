#!/usr/bin/env bash
# The service alone under ten minutes of legitimate traffic and every abuse pattern of the
# hardening work at once, on loopback (see soak.mjs). Not part of the test run.
#
#   bench/service/soak.sh [BUILD_DIR]       SOAK_SECONDS=600
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-${KAVRO_BUILD_DIR:-$root/build}}" && pwd)
server=$build/server/kavroferrow-server
[ -x "$server" ] || { echo "missing $server; build the kavroferrow-server target" >&2; exit 1; }
exec node "$root/bench/service/soak.mjs" "$server" "$root/server/web"
