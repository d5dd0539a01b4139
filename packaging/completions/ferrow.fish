# fish completion for ferrow: its commands and options, files for send, and transfer ids
# from `ferrow list --json` for the commands that take one.

function __ferrow_ids
    # stdin from /dev/null and a time limit: completion must never wait for a keyring's
    # passphrase.
    timeout 3 ferrow list --json </dev/null 2>/dev/null | string match -r -g '^ {4}"id": "([^"]*)"'
end

set -l commands send get info list resume link revoke remove clear login logout account help
complete -c ferrow -f
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'The version'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -l help -d 'The usage'
complete -c ferrow -l server -r -d 'The service, for all its addresses'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a send -d 'Encrypt and upload a file'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a get -d "Download and check a link's file"
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a info -d "A link's file: name, size, expiry"
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a list -d 'The transfers this machine knows'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a resume -d 'Continue an upload'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a link -d "Print a transfer's share link"
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a revoke -d 'Delete a transfer from the server'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a remove -d 'Drop a transfer from the list'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a clear -d 'Remove finished transfers from the list'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a login -d 'Sign in with a Halcyra account'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a logout -d 'Sign out'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a account -d 'The account and its plan'
complete -c ferrow -n "not __fish_seen_subcommand_from $commands" -a help -d "The usage, or one command's"

complete -c ferrow -n "__fish_seen_subcommand_from send" -F
complete -c ferrow -n "__fish_seen_subcommand_from send link" -l qr -d 'Also draw the QR code'
complete -c ferrow -n "__fish_seen_subcommand_from send" -l json -d 'Print one JSON object'
complete -c ferrow -n "__fish_seen_subcommand_from send" -l expires -x -a '1h 1d 3d max' -d 'How long the link lives'
complete -c ferrow -n "__fish_seen_subcommand_from send" -l downloads -x -a '1 2 5 10 20' -d 'How many downloads it allows'
complete -c ferrow -n "__fish_seen_subcommand_from send" -l password -d 'Ask for a password'
complete -c ferrow -n "__fish_seen_subcommand_from send get" -l password-file -r -F -d 'The password from a file'
complete -c ferrow -n "__fish_seen_subcommand_from send get" -l quiet -d 'Nothing on stderr unless it fails'
complete -c ferrow -n "__fish_seen_subcommand_from get" -s o -l output -r -F -d 'Where to save (- for stdout)'
complete -c ferrow -n "__fish_seen_subcommand_from get remove" -l force -d 'Replace a file there / remove a live link'
complete -c ferrow -n "__fish_seen_subcommand_from get info" -a - -d 'Read the link from stdin'
complete -c ferrow -n "__fish_seen_subcommand_from list" -l json -d 'Print a JSON array'
complete -c ferrow -n "__fish_seen_subcommand_from list" -l with-keys -d 'Add the share links'
complete -c ferrow -n "__fish_seen_subcommand_from login" -l password-stdin -d 'Read the password from stdin'
complete -c ferrow -n "__fish_seen_subcommand_from resume link revoke remove" -a "(__ferrow_ids)" -d 'Transfer'
complete -c ferrow -n "__fish_seen_subcommand_from help" -a "$commands"
