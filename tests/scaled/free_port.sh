# Sourced by the throwaway servers' scripts, after they define fail().

# A loopback port nobody listens on at the moment of asking, below the range the system
# hands out to outgoing connections: a port taken as the local end of some connection looks
# free to a connect() here but cannot be bound (a monitor once failed so, on a busy machine).
free_port() {
  local port low=32768 _high
  read -r low _high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$low" -gt 12000 ] 2>/dev/null || low=32768
  for _ in $(seq 50); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  fail "found no free loopback port"
}
