# Sourced by the throwaway servers' scripts, after they define fail().

# A loopback port nobody listens on at the moment of asking.
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  fail "found no free loopback port"
}
