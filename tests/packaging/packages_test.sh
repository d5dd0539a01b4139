#!/usr/bin/env bash
# Builds the Debian packages with CPack, checks them with lintian, installs them with apt,
# checks what they installed (versions, man pages, desktop entry, metainfo, unit), starts
# the installed service as its unit would, sends a file to it with the installed ferrow and
# takes it back, then purges the packages and checks that nothing of them is left outside
# the service's state directory.
# It installs into this machine's /usr and purges again: it needs root, as on CI.
#   tests/packaging/packages_test.sh     (build tree: $KAVRO_PACKAGING_BUILD_DIR or build-packaging)
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ "$(id -u)" -ne 0 ]; then
  echo "packages test: needs root (it installs and purges the packages); skipped" >&2
  exit 77
fi
export DEBIAN_FRONTEND=noninteractive
build=$(realpath -m "${KAVRO_PACKAGING_BUILD_DIR:-build-packaging}")
packages=(kavroferrow kavroferrow-server)
state_dir=/var/lib/kavroferrow-server
work=$(mktemp -d)
server_pid=""

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  for p in "${packages[@]}"; do
    if dpkg-query -W "$p" >/dev/null 2>&1; then apt-get purge -y -qq "$p" >/dev/null 2>&1 || true; fi
  done
  rm -rf "$work" "$state_dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- packages test: $*"; }

for p in "${packages[@]}"; do
  installed "$p" && fail "$p is installed already; purge it first (apt-get purge $p)"
done
[ -e "$state_dir" ] && fail "$state_dir exists already; this test needs it for itself"

step "build"
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
# Installing must not build every target first: only the packaged ones are built.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j "${KAVRO_JOBS:-$(nproc)}" --target kavroferrow kavro_uiplugin ferrow \
  kavroferrow-server kavro_man_pages kavro_changelog
version=$(sed -n 's/^#define KAVRO_VERSION "\(.*\)"/\1/p' "$build/generated/kavro_version.h")
build_number=$(sed -n 's/^#define KAVRO_BUILD "\(.*\)"/\1/p' "$build/generated/kavro_version.h")

step "cpack"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB -B "$build/packages" >/dev/null)
debs=("$build"/packages/*.deb)
((${#debs[@]} == 2)) || fail "expected two packages, got: ${debs[*]}"

step "lintian"
# No errors; the warnings are printed and each one kept is explained in packaging/README.md.
lintian --fail-on error \
  "${debs[@]}" | tee "$work/lintian" || fail "lintian found errors (E: above)"

step "install"
apt-get install -y -qq "${debs[@]}" >/dev/null
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Version}' "$p")" = "$version-$build_number" ] ||
    fail "$p has version $(dpkg-query -W -f='${Version}' "$p"), not $version-$build_number"
done
dpkg -L "${packages[@]}" | sort -u >"$work/files"

step "versions, man pages, desktop entry, metainfo, unit"
for program in kavroferrow ferrow kavroferrow-server; do
  out=$("$program" --version)
  [ "$out" = "$program $version ($build_number)" ] || [ "$out" = "$program (KAVROFerrow) $version ($build_number)" ] ||
    fail "$program --version printed '$out'"
  echo "$out"
done
for page in ferrow kavroferrow kavroferrow-server; do man -w "$page"; done
desktop-file-validate /usr/share/applications/kavroferrow.desktop
appstreamcli validate --no-net /usr/share/metainfo/com.halcyra.KAVROFerrow.metainfo.xml
unit=/lib/systemd/system/kavroferrow-server.service
systemd-analyze verify "$unit" /lib/systemd/system/kavroferrow-server@.service

step "the desktop application loads its installed views"
# Offscreen, in a private keychain session: the window is made from the installed QML
# module and libraries, or the program says why not and ends.
cat >"$work/app.sh" <<'APP'
QT_QPA_PLATFORM=offscreen kavroferrow >"$1/app.log" 2>&1 &
pid=$!
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null; exit 0; fi
cat "$1/app.log" >&2
exit 1
APP
tests/support/with_secret_service.sh bash "$work/app.sh" "$work" || fail "kavroferrow ended at start"

step "the installed service, as its unit starts it"
# systemd may not be PID 1 here: run the unit's command line with its configuration file,
# on a free port (the command line overrides the file's address).
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
mkdir -m 700 "$state_dir"
# shellcheck disable=SC2086
# No disk reserve: the sample is small, and the test must not depend on how full the disk is.
$exec_start --listen 127.0.0.1:0 --disk-reserve 0 >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/server.log" && break; sleep 0.1; done
base=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/server.log")
[ -n "$base" ] || { cat "$work/server.log"; fail "the service did not start"; }
grep -q "data in $state_dir" "$work/server.log" || fail "the service does not keep its data in $state_dir"

step "send a file with the installed ferrow and take it back"
head -c 3000000 /dev/urandom >"$work/sample.bin"
cat >"$work/send.sh" <<'SEND'
set -euo pipefail
work=$1
export KAVRO_API_BASE=$2 KAVRO_PANEL_BASE=$2 KAVRO_ACCOUNT_SITE=$2 KAVRO_PRODUCT_SITE=$2
link=$(ferrow send "$work/sample.bin" 2>"$work/send.log" | tail -n 1)
case $link in "$2"/*'#k='*) ;; *) echo "send printed '$link'" >&2; cat "$work/send.log" >&2; exit 1 ;; esac
echo "$link" >"$work/link"
mkdir "$work/got"
ferrow get "$link" -o "$work/got/" >/dev/null 2>&1
cmp "$work/sample.bin" "$work/got/sample.bin"
# The installed bash completion offers the transfer's id from the list.
id=$(ferrow list --json | sed -n 's/^ \{4\}"id": "\([^"]*\)".*/\1/p')
source /usr/share/bash-completion/completions/ferrow
COMP_WORDS=(ferrow revoke "${id:0:3}") COMP_CWORD=2
_ferrow
[ "${COMPREPLY[*]}" = "$id" ] || { echo "completion offered '${COMPREPLY[*]}', not $id" >&2; exit 1; }
SEND
tests/support/with_secret_service.sh bash "$work/send.sh" "$work" "$base" ||
  fail "sending with the installed ferrow"
echo "sent, received and compared $(stat -c %s "$work/sample.bin") bytes through $base"
# The receiving page and its scripts come from the installed web folder.
link=$(cat "$work/link")
for url in "${link%%#*}" "$base/assets/receive.js" "$base/assets/libsodium-sumo.mjs"; do
  curl -fsS -o /dev/null "$url" || fail "the installed service does not serve $url"
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

step "an instance of the template unit, on the port its name gives"
template_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/kavroferrow-server@.service)
# Port 0 as the instance: any free port.
# shellcheck disable=SC2086
${template_start//%i/0} >"$work/instance.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/instance.log" && break; sleep 0.1; done
base=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/instance.log")
[ -n "$base" ] || { cat "$work/instance.log"; fail "the template's command line did not start the service"; }
for check in healthz readyz; do
  curl -fsS -o /dev/null "$base/$check" || fail "the instance does not answer $base/$check"
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
[ -n "$(ls -A "$state_dir")" ] || fail "the service left nothing in $state_dir"

step "purge"
apt-get purge -y -qq "${packages[@]}" >/dev/null
left=()
while read -r path; do
  case $path in "$state_dir" | "$state_dir"/*) continue ;; esac
  # Shared folders (/usr/bin, /lib, which may be a link to usr/lib ...) stay; files, and
  # folders named after the packages, must go.
  if [ -d "$path" ]; then
    case ${path,,} in *kavroferrow*) [ -e "$path" ] && left+=("$path") ;; esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$work/files"
[ -e /etc/kavroferrow-server ] && left+=(/etc/kavroferrow-server)
((${#left[@]} == 0)) || fail "left after purge: ${left[*]}"
echo "packages test: all checks pass"
