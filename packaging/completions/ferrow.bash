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
  # --server URL may come before the command.
  local at=1
  [[ ${COMP_WORDS[1]} == --server ]] && at=3
  if [[ $prev == --server ]]; then
    return
  fi
  if ((COMP_CWORD == at)); then
    COMPREPLY=($(compgen -W "$commands --help --version -V --server" -- "$cur"))
    return
  fi
  local command=${COMP_WORDS[at]}
  local options="--server"
  case $command in
    send) options+=" --expires --downloads --password --password-file --qr --json --quiet" ;;
    get) options+=" -o --output --force --quiet --password-file" ;;
    list) options+=" --json --with-keys" ;;
    link) options+=" --qr" ;;
    remove) options+=" --force" ;;
    login) options+=" --password-stdin" ;;
  esac
  case $prev in
    --expires)
      COMPREPLY=($(compgen -W "1h 1d 3d max" -- "$cur"))
      return
      ;;
    --downloads)
      COMPREPLY=($(compgen -W "1 2 5 10 20" -- "$cur"))
      return
      ;;
    --password-file)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    return
  fi
  case $command in
    send | get)
      if [[ $command == send || $prev == -o || $prev == --output ]]; then
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
    resume | link | revoke | remove)
      COMPREPLY=($(compgen -W "$(_ferrow_ids "${COMP_WORDS[0]}")" -- "$cur"))
      ;;
    help)
      ((COMP_CWORD == at + 1)) && COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      ;;
  esac
}
complete -F _ferrow ferrow
