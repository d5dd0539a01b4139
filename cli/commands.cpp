/*
 * Holds the table of commands and looks up a row by its name. The table is built once and then
 * only read, so the dispatcher's check of a name and the help texts rest on the same rows. A row
 * says which options and operands a command takes, not how they combine or what the command does:
 * those decisions are in Cli::_dispatch and in the methods it calls.
 */
#include "commands.h"

namespace kavro::cli {

// Hands out a reference to the one table, not a copy, so callers may keep pointers to its rows for
// as long as the program runs. It is const, and nothing can add a row or move one after the first
// call.
const QList<Command>& commands() {
  // Built on the first call, which C++ makes safe between threads. Rows are filled by position, in
  // the order of Command's fields: for list, the first braces are its flags, the empty ones its
  // valued options, 0 its operand count, "" the operand's name and true the keychain field.
  // Swapping the two lists would still compile, yet turn flags into options that expect a value.
  // Rules between options do not fit in a row: that --password excludes --password-file, and that
  // --with-keys needs --json, is checked in Cli::_dispatch, which also needs a branch for each new
  // row.
  static const QList<Command> table = {
      {"send", {"--qr", "--json", "--quiet", "--password"},
       {"--expires", "--downloads", "--password-file"}, 1, "FILE", true,
       "send FILE [--qr] [--json] [--quiet] [--expires 1h|1d|3d|max] [--downloads N] "
       "[--password | --password-file F]",
       "encrypt and upload FILE; prints its share link last",
       "Encrypts FILE here and uploads it; prints its share link as the last line of\n"
       "standard output (progress goes to standard error). Anyone with the link can\n"
       "download the file until it expires or is revoked.\n"
       "  --qr    also draw the link's QR code, for a phone's camera\n"
       "  --json  print one JSON object instead of the link: id, link (with its key), name,\n"
       "          size, expiresAt; a failure is one object on standard error: error, message\n"
       "  --quiet  no progress or notes on standard error, unless it fails\n"
       "  --expires 1h|1d|3d|max  how long the link lives (default and max: the plan's\n"
       "                          longest)\n"
       "  --downloads N           how many times it may be downloaded (1 to 1000; default\n"
       "                          unlimited); the service deletes it after the last\n"
       "  --password              asks for a password on the terminal, twice: the link\n"
       "                          alone no longer opens the file; send the password apart\n"
       "  --password-file F       the password is the first line of file F\n"
       "These three are offered only where the service announces them.\n"
       "Ctrl-C pauses the upload (exit status 130); `ferrow resume ID` continues it."},
      // LINK may come on standard input instead, where it is out of other users' sight.
      {"get", {"--force", "--quiet"}, {"-o", "--output", "--password-file"}, -1, "LINK", false,
       "get [LINK|-] [-o PATH] [--force] [--quiet] [--password-file F]",
       "download, decrypt and check a link's file",
       "Downloads a share link's file, decrypts and checks it, and prints its path last.\n"
       "LINK as - (or none, when standard input is not a terminal) is read from standard\n"
       "input, where other users cannot see it: `ferrow get < link.txt`.\n"
       "  -o, --output PATH  where to save it (a folder, DIR/, or a file name; default\n"
       "                     here); - writes the file, once checked, to standard output\n"
       "  --force            replace a file already at PATH\n"
       "  --quiet            no progress or notes on standard error\n"
       "  --password-file F  the password of a link that needs one, from the first line of\n"
       "                     file F (else it is asked on the terminal)\n"
       "Ctrl-C stops it; the same command again continues with the missing parts."},
      {"info", {}, {}, -1, "LINK", false, "info [LINK|-]",
       "name, size, type and expiry of a link's file",
       "The name, size, type and expiry of a link's file. LINK as -\n"
       "(or none, when standard input is not a terminal) is read from standard input."},
      {"list", {"--json", "--with-keys"}, {}, 0, "", true, "list [--json [--with-keys]]",
       "the transfers this machine knows",
       "The transfers this machine knows, newest first, with their status.\n"
       "  --json       one JSON array for scripts; times as 2026-12-15T18:03:00+01:00\n"
       "  --with-keys  add each transfer's share link with its key (\"shareLink\"): anyone\n"
       "               who sees that output can download the files"},
      {"resume", {}, {}, 1, "ID", true, "resume ID", "continue a paused or failed upload",
       "Continues a paused or failed upload from the parts the server already has."},
      {"link", {"--qr"}, {}, 1, "ID", true, "link ID [--qr]", "print the share link of a transfer",
       "Prints the share link (with its key) of a finished transfer.\n"
       "  --qr  also draw the link's QR code, for a phone's camera"},
      {"revoke", {}, {}, 1, "ID", true, "revoke ID", "delete a transfer from the server",
       "Deletes the transfer and its file from the server: the link stops working. It is\n"
       "said to be done only once the service holding it answered so; without the owner\n"
       "token here, or where the service does not know it, nothing changes. An upload\n"
       "another ferrow is running for it is paused first."},
      {"remove", {"--force"}, {}, 1, "ID", true, "remove ID [--force]",
       "drop a revoked or expired transfer from the list",
       "Drops the transfer from this list and forgets its keys. A live link is refused:\n"
       "revoke it first.\n"
       "  --force  remove it anyway; the server keeps it, and its link works until it\n"
       "           expires"},
      {"clear", {}, {}, 0, "", true, "clear", "remove every finished transfer from the list",
       "Removes every revoked or expired transfer from the list."},
      {"login", {"--password-stdin"}, {}, 1, "EMAIL", true, "login EMAIL [--password-stdin]",
       "sign in with a Halcyra account",
       "Signs in with a Halcyra account, which raises the plan's limits. The password is\n"
       "asked on the terminal, or read from the first line of standard input."},
      {"logout", {}, {}, 0, "", true, "logout", "sign out",
       "Signs out; later transfers use the free plan."},
      {"account", {}, {}, 0, "", true, "account", "the signed-in account and its plan",
       "The signed-in account and the limits of its plan."},
      {"help", {}, {}, -1, "COMMAND", false, "help [COMMAND]",
       "this text, or one command's (ferrow COMMAND --help)", "The whole help, or one command's."},
  };
  // Help texts are adjacent literals that the compiler joins, so each inner line carries its own
  // \n, while the last line of a text has none.
  return table;
}

// Compares whole names, with case: "send" finds its row, "Send" and "sen" find none. Commands
// cannot be shortened the way transfer ids can. The pointer leads into the static table, so the
// caller must not delete it, and it stays valid after the return.
const Command* findCommand(const QString& name) {
  // The reference matters here: with a copy as loop variable, the address returned would dangle as
  // soon as the loop ended.
  for (const Command& command : commands())
    if (command.name == name) return &command;
  // Null is the ordinary answer for a mistyped name, so callers test it before use; Cli::_dispatch
  // turns it into a usage error.
  return nullptr;
}

}  // namespace kavro::cli
