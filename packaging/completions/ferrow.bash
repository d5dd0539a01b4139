# bash completion for ferrow: its commands and options, files for send, and transfer ids
# from `ferrow list --json` for the commands that take one.

_ferrow_ids() {
  # stdin from /dev/null and a time limit: completion must never wait for a keyring's
  # passphrase.
  timeout 3 "$1" list --json </dev/null 2>/dev/null |
    sed -n 's/^ \{4\}"id": "\([^"]*\)".*/\1/p'
}

_ferrow() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="send get info list resume link revoke remove clear login logout account help"
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    COMPREPLY=($(compgen -W "$commands --help --version -V" -- "$cur"))
    return
  fi
  local options=""
  case ${COMP_WORDS[1]} in
    send) options="--qr --json" ;;
    get) options="-o --output --force" ;;
    list) options="--json --with-keys" ;;
    link) options="--qr" ;;
    login) options="--password-stdin" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    return
  fi
  case ${COMP_WORDS[1]} in
    send | get)
      if [[ ${COMP_WORDS[1]} == send || $prev == -o || $prev == --output ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    resume | link | revoke | remove)
      COMPREPLY=($(compgen -W "$(_ferrow_ids "${COMP_WORDS[0]}")" -- "$cur"))
      ;;
    help)
      ((COMP_CWORD == 2)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      ;;
  esac
}
complete -F _ferrow ferrow
