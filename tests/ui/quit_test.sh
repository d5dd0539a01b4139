#!/usr/bin/env bash
# kavroferrow ended mid-upload (quit_test.mjs) under Xvfb + openbox, with the accessibility
# bus of the private D-Bus session that with_secret_service.sh starts.
#   quit_test.sh KAVROFERROW FERROW KAVROFERROW-SERVER SERVER-WEB-DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/support/x_session.sh"
node "$here/quit_test.mjs" "$1" "$2" "$3" "$4" "$here/a11y_steps.py"
