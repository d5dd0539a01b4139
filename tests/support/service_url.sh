# Sourced by shell tests that start kavroferrow-server on a free port (--listen HOST:0):
#   url=$(service_url LOG) || fail "…"
# waits for the line the service prints once it listens, in the file its output goes to,
# and prints its address (http://HOST:PORT). Returns 1 when none came within ten seconds.
service_url() {
  local log=$1 url=
  for _ in $(seq 100); do
    url=$(sed -n 's|.*listening on \(http://[^ ]*\).*|\1|p' "$log" 2>/dev/null)
    if [ -n "$url" ]; then
      echo "$url"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
