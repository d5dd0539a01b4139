#!/usr/bin/env bash
# "choose a file" in the real window (picker_test.mjs) under Xvfb + openbox, on a private
# bus where only the portal the test starts answers, with a private keyring.
#   picker_test.sh KAVROFERROW FERROW KAVROFERROW-SERVER SERVER-WEB-DIR TEST-PORTAL
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/support/x_session.sh"
node "$here/picker_test.mjs" "$1" "$2" "$3" "$4" "$5" "$here/a11y_steps.py"
