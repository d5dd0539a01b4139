#include "help.h"

#include <QHash>

namespace kavro::cli {

QString usage() {
  return QStringLiteral(
      "Usage: ferrow [--server URL] COMMAND [OPTIONS] [ARGS]\n"
      "Send a file through an end-to-end encrypted link: the file is encrypted here, and\n"
      "the key travels only in the link.\n"
      "\n"
      "Commands:\n"
      "  send FILE [--qr] [--json] [--quiet]\n"
      "                                encrypt and upload FILE; prints its share link last\n"
      "  get [LINK|-] [-o PATH] [--force] [--quiet]\n"
      "                                download, decrypt and check a link's file\n"
      "  info [LINK|-]                 name, size, type and expiry of a link's file\n"
      "  list [--json [--with-keys]]   the transfers this machine knows\n"
      "  resume ID                     continue a paused or failed upload\n"
      "  link ID [--qr]                print the share link of a transfer\n"
      "  revoke ID                     delete a transfer from the server\n"
      "  remove ID [--force]           drop a revoked or expired transfer from the list\n"
      "  clear                         remove every finished transfer from the list\n"
      "  login EMAIL [--password-stdin]  sign in with a Halcyra account\n"
      "  logout                        sign out\n"
      "  account                       the signed-in account and its plan\n"
      "  help [COMMAND]                this text, or one command's (ferrow COMMAND --help)\n"
      "  -V, --version                 the version of ferrow\n"
      "\n"
      "--server URL names the service for all of its addresses (as KAVRO_SERVER does).\n"
      "ID may be any unique beginning of a transfer's id, as `ferrow list` shows it.\n"
      "LINK given as - (or left out, when standard input is not a terminal) is read from\n"
      "standard input, out of sight of the machine's other users, who can read arguments:\n"
      "`ferrow get < link.txt`.\n"
      "Ctrl-C during send or resume pauses the upload; `ferrow resume ID` continues it.\n"
      "Ctrl-C during get stops it; the same command again continues it.\n"
      "-- ends the options: `ferrow send -- -notes.txt` sends a file named -notes.txt.\n"
      "\n"
      "Account: a Halcyra account is optional. Without one ferrow sends on the free plan;\n"
      "signing in with one (`ferrow login EMAIL`) raises the limits: larger files, more\n"
      "active links, longer-lived links. `ferrow account` shows the plan in use.\n"
      "\n"
      "Keys: each transfer's key and owner token stay in the system keychain (the Secret\n"
      "Service). Where none runs (a server, an SSH session), ferrow keeps its own keyring\n"
      "in DATA/keyring, encrypted with a passphrase you choose on first use; it is read\n"
      "from the file named by KAVRO_KEYRING_PASSPHRASE_FILE, else asked on the terminal,\n"
      "else read from the first line of standard input. Without the passphrase no link\n"
      "can be shown again and no transfer revoked, so keep it.\n"
      "\n"
      "Data folder (DATA): $XDG_DATA_HOME/KAVROFerrow, or ~/.local/share/KAVROFerrow: the\n"
      "list of transfers, the state of unfinished uploads and, without a keychain service,\n"
      "the keyring. Neither keys nor files are stored in it in the clear.\n"
      "\n"
      "Environment:\n"
      "  KAVRO_SERVER         the service of all four addresses below (default\n"
      "                       http://127.0.0.1:8787; --server URL sets it too)\n"
      "  KAVRO_API_BASE       the transfer API (default KAVRO_SERVER; when only this is\n"
      "                       set, the three below default to its origin)\n"
      "  KAVRO_PANEL_BASE     the Halcyra account panel (sign-in)\n"
      "  KAVRO_ACCOUNT_SITE   the Halcyra web site\n"
      "  KAVRO_PRODUCT_SITE   where receiving pages live\n"
      "  KAVRO_KEYRING_PASSPHRASE_FILE  a file holding the keyring's passphrase\n"
      "  XDG_DATA_HOME        moves the data folder\n"
      "\n"
      "Exit status: 0 done; 1 failed (the reason is on standard error); 2 wrong usage;\n"
      "130 interrupted (a send or resume stopped by Ctrl-C is paused: resume it).");
}

std::optional<QString> commandHelp(const QString& command) {
  static const QHash<QString, QString> help = {
      {"send",
       "Usage: ferrow send FILE [--qr] [--json] [--quiet]\n"
       "Encrypts FILE here and uploads it; prints its share link as the last line of\n"
       "standard output (progress goes to standard error). Anyone with the link can\n"
       "download the file until it expires or is revoked.\n"
       "  --qr    also draw the link's QR code, for a phone's camera\n"
       "  --json  print one JSON object instead of the link: id, link (with its key), name,\n"
       "          size, expiresAt; a failure is one object on standard error: error, message\n"
       "  --quiet  no progress or notes on standard error, unless it fails\n"
       "Ctrl-C pauses the upload (exit status 130); `ferrow resume ID` continues it."},
      {"get",
       "Usage: ferrow get [LINK|-] [-o PATH] [--force] [--quiet]\n"
       "Downloads a share link's file, decrypts and checks it, and prints its path last.\n"
       "LINK as - (or none, when standard input is not a terminal) is read from standard\n"
       "input, where other users cannot see it: `ferrow get < link.txt`.\n"
       "  -o, --output PATH  where to save it (a folder, DIR/, or a file name; default\n"
       "                     here); - writes the file, once checked, to standard output\n"
       "  --force            replace a file already at PATH\n"
       "  --quiet            no progress or notes on standard error\n"
       "Ctrl-C stops it; the same command again continues with the missing parts."},
      {"info",
       "Usage: ferrow info [LINK|-]\nThe name, size, type and expiry of a link's file. LINK as -\n"
       "(or none, when standard input is not a terminal) is read from standard input."},
      {"list",
       "Usage: ferrow list [--json [--with-keys]]\n"
       "The transfers this machine knows, newest first, with their status.\n"
       "  --json       one JSON array for scripts; times as 2026-12-15T18:03:00+01:00\n"
       "  --with-keys  add each transfer's share link with its key (\"shareLink\"): anyone\n"
       "               who sees that output can download the files"},
      {"resume",
       "Usage: ferrow resume ID\n"
       "Continues a paused or failed upload from the parts the server already has."},
      {"link",
       "Usage: ferrow link ID [--qr]\n"
       "Prints the share link (with its key) of a finished transfer.\n"
       "  --qr  also draw the link's QR code, for a phone's camera"},
      {"revoke",
       "Usage: ferrow revoke ID\n"
       "Deletes the transfer and its file from the server: the link stops working. It is\n"
       "said to be done only once the service holding it answered so; without the owner\n"
       "token here, or where the service does not know it, nothing changes. An upload\n"
       "another ferrow is running for it is paused first."},
      {"remove",
       "Usage: ferrow remove ID [--force]\n"
       "Drops the transfer from this list and forgets its keys. A live link is refused:\n"
       "revoke it first.\n"
       "  --force  remove it anyway; the server keeps it, and its link works until it\n"
       "           expires"},
      {"clear", "Usage: ferrow clear\nRemoves every revoked or expired transfer from the list."},
      {"login",
       "Usage: ferrow login EMAIL [--password-stdin]\n"
       "Signs in with a Halcyra account, which raises the plan's limits. The password is\n"
       "asked on the terminal, or read from the first line of standard input."},
      {"logout", "Usage: ferrow logout\nSigns out; later transfers use the free plan."},
      {"account", "Usage: ferrow account\nThe signed-in account and the limits of its plan."},
      {"help", "Usage: ferrow help [COMMAND]\nThe whole help, or one command's."},
  };
  const auto it = help.find(command);
  if (it == help.end()) return std::nullopt;
  return *it;
}

}  // namespace kavro::cli
