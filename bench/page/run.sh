#!/usr/bin/env bash
# The receiving page in Chromium, Firefox ESR and WebKitGTK side by side, each beside fetch
# and the hash in the same browser.
#   bench/page/run.sh [BUILD_DIR] [MiB] [ENGINES]   (default: build, 1024 MiB, chromium,firefox,webkit)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
exec node --experimental-websocket --no-warnings=ExperimentalWarning "$here/run.mjs" "$build/server/kavroferrow-server" "$build/tests/server/kavro_seal_upload" \
  "$repo/server/web" "${2:-1024}" "${3:-chromium,firefox,webkit}"
