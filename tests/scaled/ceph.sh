#!/usr/bin/env bash
# A throwaway Ceph object store for tests: one monitor, one OSD keeping its objects in memory
# and the S3 gateway, all on 127.0.0.1, all state under DIR, run as the current user.
#   tests/scaled/ceph.sh start DIR   starts it and prints the `export` lines of the S3
#                                    endpoint, region and keys (also written to DIR/env);
#                                    the gateway also serves https (KAVRO_S3_TLS_ENDPOINT)
#                                    with a certificate of a CA of its own (KAVRO_S3_CA_FILE)
#   tests/scaled/ceph.sh stop DIR    stops every daemon `start` left running in DIR
#   tests/scaled/ceph.sh stop-gateway DIR    stops only the S3 gateway (the store is down)
#   tests/scaled/ceph.sh start-gateway DIR   starts it again on its port, once it answers
set -euo pipefail

usage() { echo "usage: $0 start|stop|stop-gateway|start-gateway DIR" >&2; exit 2; }
(($# == 2)) || usage
command=$1
dir=$2

fail() { echo "ceph.sh: $*" >&2; exit 1; }

. "$(dirname "${BASH_SOURCE[0]}")/free_port.sh"

# Whether pid is a live daemon of this store: one of ours (its command line names this
# store's configuration, so a reused pid is left alone) and no zombie (whoever adopted the
# daemons after `start` exited may reap them late).
running() {
  local pid=$1 state command
  command=$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null) || return 1
  [[ $command == *"$dir/ceph.conf"* ]] || return 1
  state=$(ps -o stat= -p "$pid" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# Sends SIGTERM to the daemons named and waits for them; SIGKILL whatever outlasts 20 s.
stop_daemons() {
  local pids=() pid
  for name in "$@"; do
    pid=$(cat "$dir/$name.pid" 2>/dev/null) || continue
    rm -f "$dir/$name.pid"
    running "$pid" && kill "$pid" 2>/dev/null && pids+=("$pid")
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 200); do
      running "$pid" || break
      sleep 0.1
    done
    running "$pid" && kill -9 "$pid" 2>/dev/null
  done
  return 0
}

# The gateway first: with its OSD gone under it, its own shutdown waits on the OSD until
# its 120 s alarm. Then the OSD and the monitor together.
stop_all() {
  stop_daemons rgw
  stop_daemons osd mon
}

# Says which daemon failed with the end of its log, stops what was started, exits non-zero.
daemon_failed() {
  local name=$1 what=$2
  echo "ceph.sh: $what; the end of $dir/$name.log:" >&2
  tail -n 30 "$dir/$name.log" >&2 || true
  stop_all
  exit 1
}

# Starts a daemon in the foreground of a background job, its output to DIR/NAME.log.
run_daemon() {
  local name=$1
  shift
  "$@" >>"$dir/$name.log" 2>&1 &
  echo $! >"$dir/$name.pid"
}

alive() { running "$(cat "$dir/$1.pid")"; }

# Waits until the gateway at $endpoint answers, or fails saying which daemon went. With
# `bind`, a gateway that exited because another process took its port returns 2 instead.
await_gateway() {
  for _ in $(seq 600); do
    alive mon || daemon_failed mon "the monitor (ceph-mon) exited while the store was starting"
    alive osd || daemon_failed osd "the OSD (ceph-osd) exited while the store was starting"
    if ! alive rgw; then
      [ "${1:-}" = bind ] && grep -q "failed to bind" "$dir/rgw.log" && return 2
      daemon_failed rgw "the S3 gateway (radosgw) exited while the store was starting"
    fi
    curl -s -o /dev/null --max-time 1 "$endpoint/" && return 0
    sleep 0.1
  done
  daemon_failed rgw "radosgw did not answer on $endpoint within 60 s"
}

case $command in
  stop)
    [ -d "$dir" ] || exit 0
    dir=$(cd "$dir" && pwd)
    stop_all
    exit 0
    ;;
  stop-gateway | start-gateway)
    [ -f "$dir/env" ] || fail "no store was started in $dir"
    dir=$(cd "$dir" && pwd)
    conf=$dir/ceph.conf
    if [ "$command" = stop-gateway ]; then
      stop_daemons rgw
    else
      endpoint=$(sed -n 's/^export KAVRO_S3_ENDPOINT=//p' "$dir/env")
      run_daemon rgw radosgw -c "$conf" -n client.rgw -f
      await_gateway
    fi
    exit 0
    ;;
  start) ;;
  *) usage ;;
esac

for tool in ceph-mon ceph-osd radosgw radosgw-admin monmaptool ceph curl openssl; do
  command -v "$tool" >/dev/null || fail "$tool is not installed; scripts/setup installs it (Debian packages ceph-mon ceph-osd radosgw)."
done
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# A run that never got to `stop` (ctest killed, say) leaves its daemons; they are this
# directory's own, so they go before a fresh store starts.
stop_all
rm -rf "${dir:?}"/{mon,osd,rgw,run,tls,ceph.conf,env,monmap,*.log}
mkdir -p "$dir"/{mon,osd,rgw,run}

mon_port=$(free_port)
rgw_port=$(free_port)
while [ "$rgw_port" = "$mon_port" ]; do rgw_port=$(free_port); done
tls_port=$(free_port)
while [ "$tls_port" = "$mon_port" ] || [ "$tls_port" = "$rgw_port" ]; do tls_port=$(free_port); done

# A CA of this store only, and the gateway's certificate from it for 127.0.0.1.
mkdir -p "$dir/tls"
tls() { openssl "$@" >>"$dir/tls/openssl.log" 2>&1 || fail "openssl $1 failed; see $dir/tls/openssl.log"; }
tls req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kavro test store CA" \
  -keyout "$dir/tls/ca.key" -out "$dir/tls/ca.pem"
tls req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$dir/tls/rgw.key" -out "$dir/tls/rgw.csr"
printf 'subjectAltName = IP:127.0.0.1\nextendedKeyUsage = serverAuth\n' >"$dir/tls/ext"
tls x509 -req -in "$dir/tls/rgw.csr" -CA "$dir/tls/ca.pem" -CAkey "$dir/tls/ca.key" -CAcreateserial -days 2 \
  -extfile "$dir/tls/ext" -out "$dir/tls/rgw.crt"

fsid=$(cat /proc/sys/kernel/random/uuid)
conf=$dir/ceph.conf

# Authentication off inside the cluster (nothing but this host talks to it), pools of one
# copy on the one OSD, and a quick paxos round so pool creation does not wait a second each.
cat >"$conf" <<EOF
[global]
fsid = $fsid
mon_host = v2:127.0.0.1:$mon_port
public_addr = 127.0.0.1
auth_cluster_required = none
auth_service_required = none
auth_client_required = none
ms_mon_client_mode = crc
mon_allow_pool_size_one = true
osd_pool_default_size = 1
osd_pool_default_min_size = 1
osd_pool_default_pg_num = 8
osd_pool_default_pgp_num = 8
osd_pool_default_pg_autoscale_mode = off
osd_crush_chooseleaf_type = 0
paxos_propose_interval = 0.1
mon_data_avail_warn = 1
mon_data_avail_crit = 0
run_dir = $dir/run
admin_socket = $dir/run/\$name.asok
log_file = $dir/\$name.ceph.log
keyring = $dir/keyring
mon_data = $dir/mon/\$id
osd_data = $dir/osd/\$id
osd_objectstore = memstore
# Stopped together with the monitor, the OSD would wait 5 s for it to take the news.
osd_fast_shutdown_notify_mon = false
# What the OSD reports as its size (memory is taken only as objects come): room for
# multi-GiB benchmark transfers.
memstore_device_bytes = 8589934592
rgw_data = $dir/rgw

[client.rgw]
rgw_frontends = beast endpoint=127.0.0.1:$rgw_port ssl_endpoint=127.0.0.1:$tls_port ssl_certificate=$dir/tls/rgw.crt ssl_private_key=$dir/tls/rgw.key
ms_mon_client_mode = crc
auth_client_required = none
rgw_dns_name = 127.0.0.1
# The default three lifecycle workers contend for their shards' locks, retrying every 5 s,
# and held up the gateway's stop by 20 s and more; one does not.
rgw_lc_max_worker = 1
# Deleted objects' data goes to the gateway's garbage collection, by default two hours later:
# in a memory store, a load of many small transfers would keep all of it until then.
rgw_gc_obj_min_wait = 10
rgw_gc_processor_period = 10
EOF

touch "$dir/keyring"
monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >"$dir/mon.log" 2>&1 ||
  daemon_failed mon "making the monitor map failed"
ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" >>"$dir/mon.log" 2>&1 ||
  daemon_failed mon "ceph-mon could not make its store"
run_daemon mon ceph-mon -c "$conf" -i a -f

cli() { timeout 30 ceph -c "$conf" --connect-timeout 10 "$@"; }

osd_uuid=$(cat /proc/sys/kernel/random/uuid)
osd_id=$(cli osd new "$osd_uuid" 2>>"$dir/mon.log") || daemon_failed mon "ceph-mon did not answer"
mkdir -p "$dir/osd/$osd_id"
ceph-osd -c "$conf" -i "$osd_id" --mkfs --osd-uuid "$osd_uuid" >"$dir/osd.log" 2>&1 ||
  daemon_failed osd "ceph-osd could not make its store"
run_daemon osd ceph-osd -c "$conf" -i "$osd_id" -f

# The gateway answers once its pools exist on the OSD. Another process may take one of its
# ports between asking and binding: then it starts again on two others.
for attempt in 1 2 3; do
  run_daemon rgw radosgw -c "$conf" -n client.rgw -f
  endpoint=http://127.0.0.1:$rgw_port
  status=0
  await_gateway bind || status=$?
  [ "$status" = 2 ] || break
  [ "$attempt" = 3 ] && daemon_failed rgw "radosgw found no free port in three tries"
  : >"$dir/rgw.log"
  old_rgw=$rgw_port old_tls=$tls_port
  rgw_port=$(free_port)
  tls_port=$(free_port)
  while [ "$tls_port" = "$rgw_port" ]; do tls_port=$(free_port); done
  sed -i "s/endpoint=127.0.0.1:$old_rgw /endpoint=127.0.0.1:$rgw_port /; s/ssl_endpoint=127.0.0.1:$old_tls /ssl_endpoint=127.0.0.1:$tls_port /" "$conf"
done

access_key=$(head -c 15 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
secret_key=$(head -c 30 /dev/urandom | base64 | tr -d '\n/+=')
timeout 60 radosgw-admin -c "$conf" -n client.rgw user create --uid=kavro --display-name=kavro \
  --access-key="$access_key" --secret-key="$secret_key" >>"$dir/rgw.log" 2>&1 ||
  daemon_failed rgw "radosgw-admin could not create the S3 user"

# The gateway checks SigV4 against its zonegroup's name.
cat >"$dir/env" <<EOF
export KAVRO_S3_ENDPOINT=$endpoint
export KAVRO_S3_REGION=default
export KAVRO_S3_TLS_ENDPOINT=https://127.0.0.1:$tls_port
export KAVRO_S3_CA_FILE=$dir/tls/ca.pem
export AWS_ACCESS_KEY_ID=$access_key
export AWS_SECRET_ACCESS_KEY=$secret_key
EOF
cat "$dir/env"
