#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus that can start only the accessibility bus:
# none of the services this machine has installed (the desktop portal, a keyring) answers
# unless the test starts it, so a fake that a test plays cannot lose its name to the real
# one, and "no portal" means none.
#   private_bus.sh COMMAND [ARG...]
set -euo pipefail
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/services"
for service in /usr/share/dbus-1/services/org.a11y.*.service; do
  [ -e "$service" ] && ln -s "$service" "$dir/services/"
done
cat >"$dir/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
unset DBUS_SESSION_BUS_ADDRESS
# Not exec: the trap removes the folder once the bus has gone.
dbus-run-session --config-file="$dir/session.conf" -- "$@"
