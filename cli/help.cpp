#include "help.h"

#include "commands.h"

namespace kavro::cli {
namespace {

// A line per command: its synopsis, then its summary from the column on, two spaces after
// the synopsis at least; a synopsis past the column puts the summary on a line of its own.
QString commandLines() {
  constexpr qsizetype kColumn = 32;
  QString lines;
  for (const Command& command : commands()) {
    const QString synopsis = QStringLiteral("  ") + command.synopsis;
    if (synopsis.size() > kColumn)
      lines += synopsis + u'\n' + QString(kColumn, u' ');
    else
      lines += (synopsis + QStringLiteral("  ")).leftJustified(kColumn);
    lines += command.summary + u'\n';
  }
  return lines;
}

}  // namespace

QString usage() {
  return QStringLiteral(
      "Usage: ferrow [--server URL] COMMAND [OPTIONS] [ARGS]\n"
      "Send a file through an end-to-end encrypted link: the file is encrypted here, and\n"
      "the key travels only in the link.\n"
      "\n"
      "Commands:\n"
      "%1"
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
      "130 interrupted (a send or resume stopped by Ctrl-C is paused: resume it).")
      .arg(commandLines());
}

std::optional<QString> commandHelp(const QString& command) {
  const Command* found = findCommand(command);
  if (!found) return std::nullopt;
  return QStringLiteral("Usage: ferrow ") + found->synopsis + u'\n' + found->help;
}

}  // namespace kavro::cli
