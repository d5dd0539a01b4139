#!/usr/bin/env bash
# Sources ferrow's bash completion in a plain bash and checks what <TAB> offers: commands,
# options, and transfer ids read from `ferrow list --json` (a fixture program prints a
# list in ferrow's format).
#   bash_completion_test.sh COMPLETION_FILE
set -uo pipefail
completion=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# `ferrow list --json` as ferrow prints it (nlohmann's dump(2): sorted keys, 4-space keys).
cat >"$tmp/ferrow" <<'FIXTURE'
#!/usr/bin/env bash
[ "$*" = "list --json" ] || exit 2
cat <<'JSON'
[
  {
    "chunkCount": 3,
    "created": "2026-12-15T18:03:00+01:00",
    "doneChunks": 3,
    "effectiveStatus": "active",
    "expiresAt": "2026-12-22T18:03:00+01:00",
    "id": "3fQ2abcDEF_-ghi",
    "link": "http://127.0.0.1:8787/t/3fQ2abcDEF_-ghi",
    "name": "id \"x\".txt",
    "size": 12,
    "status": "active"
  },
  {
    "chunkCount": 1,
    "created": "2026-12-15T18:04:00+01:00",
    "doneChunks": 0,
    "effectiveStatus": "paused",
    "error": "stopped",
    "expiresAt": "2026-12-22T18:04:00+01:00",
    "id": "Zk9-second",
    "link": "",
    "name": "b.bin",
    "size": 9000000,
    "status": "paused"
  }
]
JSON
FIXTURE
chmod +x "$tmp/ferrow"

# shellcheck source=/dev/null
source "$completion"

failures=0
# complete LINE: what _ferrow offers at the end of LINE, sorted, on one line.
complete_line() {
  read -r -a COMP_WORDS <<<"$1"
  COMP_WORDS[0]="$tmp/ferrow"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _ferrow
  printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}

while IFS='|' read -r line expected; do
  got=$(complete_line "$line")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line<TAB>' offers '$got', expected '$expected'"
    failures=$((failures + 1))
  else
    echo "ok: '$line<TAB>' -> $got"
  fi
done <<'CASES'
ferrow re|remove resume revoke
ferrow l|link list login logout
ferrow -|--help --server --version -V
ferrow --server http://127.0.0.1:9 re|remove resume revoke
ferrow --server http://127.0.0.1:9 revoke |3fQ2abcDEF_-ghi Zk9-second
ferrow --server |
ferrow revoke |3fQ2abcDEF_-ghi Zk9-second
ferrow resume Z|Zk9-second
ferrow link 3f|3fQ2abcDEF_-ghi
ferrow remove x|
ferrow list --|--help --json --server --with-keys
ferrow send --|--downloads --expires --help --json --password --password-file --qr --quiet --server
ferrow send --expires |1d 1h 3d max
ferrow send --downloads 1|1 10
ferrow get -|--force --help --output --password-file --quiet --server -o
ferrow remove --|--force --help --server
ferrow help re|remove resume revoke
ferrow help list |
CASES

# send completes file names.
touch "$tmp/report.pdf"
got=$(complete_line "ferrow send $tmp/rep")
[ "$got" = "$tmp/report.pdf" ] || { echo "FAIL: send completes '$got', not the file"; failures=$((failures + 1)); }
# So does the password file, also of get.
got=$(complete_line "ferrow get --password-file $tmp/rep")
[ "$got" = "$tmp/report.pdf" ] || { echo "FAIL: --password-file completes '$got', not the file"; failures=$((failures + 1)); }

((failures == 0)) && echo "bash completion: all cases pass"
exit $((failures > 0))
