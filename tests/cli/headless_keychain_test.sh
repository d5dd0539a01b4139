#!/usr/bin/env bash
# The keychain of a machine without a desktop session: ferrow keeps its keys in a keyring of
# its own, encrypted with a passphrase. A send in one process, then `link` and `revoke` in
# later ones, must find the keys; a wrong passphrase must open nothing; the key must not
# lie in the keyring file in the clear.
#   headless_keychain_test.sh FERROW SERVER
set -euo pipefail
ferrow=$1 server=$2

tmp=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$(dirname "$0")/../support/service_url.sh"

mkdir -p "$tmp/home" "$tmp/runtime" && chmod 700 "$tmp/runtime"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config \
       XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp/runtime
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL \
      KAVRO_KEYRING_PASSPHRASE_FILE

"$server" --listen 127.0.0.1:0 --data-dir "$tmp/server" --disk-reserve 0 --quiet >"$tmp/server.log" 2>&1 &
server_pid=$!
url=$(service_url "$tmp/server.log") || fail "the server did not start: $(cat "$tmp/server.log")"
export KAVRO_API_BASE=$url KAVRO_PRODUCT_SITE=$url

head -c 300000 /dev/urandom >"$tmp/file.bin"
link=$(echo 'correct horse' | "$ferrow" send "$tmp/file.bin" 2>"$tmp/send.err") ||
  fail "send: $(cat "$tmp/send.err")"
[[ $link == "$url/t/"*"#k="* && $link != *$'\n'* ]] || fail "send printed \"$link\""
id=${link#"$url/t/"}
id=${id%%#*}
key=${link#*#k=}
keyring=$XDG_DATA_HOME/KAVROFerrow/keyring/keyrings/login.keyring
[ -s "$keyring" ] || fail "no keyring at $keyring"
! grep -qaF "$key" "$keyring" || fail "the key lies in the keyring file in the clear"
curl -fsS -o /dev/null "$url/t/$id/manifest" || fail "the transfer is not live after send"

# A wrong passphrase opens nothing and says so.
if out=$(echo 'wrong horse' | "$ferrow" link "$id" 2>"$tmp/wrong.err"); then
  fail "link with a wrong passphrase succeeded: $out"
fi
[ -z "$out" ] || fail "link with a wrong passphrase printed \"$out\""
grep -q "passphrase does not open the keyring" "$tmp/wrong.err" || fail "wrong passphrase: $(cat "$tmp/wrong.err")"

# Later processes, the passphrase from a file this time: the same link, then the revoke.
echo 'correct horse' >"$tmp/passphrase"
export KAVRO_KEYRING_PASSPHRASE_FILE=$tmp/passphrase
again=$("$ferrow" link "$id" 2>"$tmp/link.err") || fail "link: $(cat "$tmp/link.err")"
[ "$again" = "$link" ] || fail "link printed \"$again\", not \"$link\""
"$ferrow" revoke "$id" 2>"$tmp/revoke.err" || fail "revoke: $(cat "$tmp/revoke.err")"
if curl -fsS -o /dev/null "$url/t/$id/manifest" 2>/dev/null; then
  fail "the transfer is still live after revoke"
fi
echo "headless keychain: send, link and revoke in three processes"
