/*
 * Gets a password from a file or from the terminal. passwordFromFile and askNewPassword throw
 * std::runtime_error with a sentence ready to print, while askPassword returns nothing and leaves
 * the message to its caller. Both prompts refuse a standard input that is not a terminal, since
 * readSecretLine would otherwise take a line from a pipe without showing its prompt.
 */
#include "password_input.h"

#include "terminal.h"

#include <QFile>

#include <cstdio>
#include <stdexcept>

#include <unistd.h>

namespace kavro::cli {

QString passwordFromFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw std::runtime_error(QStringLiteral("cannot read the password file %1: %2")
                                 .arg(path, file.errorString())
                                 .toStdString());
  QByteArray line = file.readLine(64 * 1024);
  // LF goes before CR, so "abc\r\n" shrinks to "abc\r" and then to "abc"; spaces are kept.
  if (line.endsWith('\n')) line.chop(1);
  if (line.endsWith('\r')) line.chop(1);
  if (line.isEmpty())
    throw std::runtime_error(
        QStringLiteral("the password file %1 has no password on its first line.").arg(path).toStdString());
  return QString::fromUtf8(line);
}

namespace {
// Straight to the terminal: the person typing must see it even with --quiet.
void tell(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
}
}  // namespace

QString askNewPassword() {
  if (!isTerminal(STDIN_FILENO))
    throw std::runtime_error(
        "--password asks on the terminal, and standard input is not one; give the password "
        "in a file with --password-file F instead.");
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto first = readSecretLine(QStringLiteral("Password for the link: "));
    if (!first) break;
    if (first->isEmpty()) {
      tell("An empty password protects nothing; type one, or leave out --password.\n");
      // An empty entry uses up one of the three attempts, as a mismatch does.
      continue;
    }
    const auto again = readSecretLine(QStringLiteral("The same password again: "));
    if (!again) break;
    if (*again == *first) return *first;
    tell("The two passwords differ; once more.\n");
  }
  throw std::runtime_error("no password was set, so nothing was sent.");
}

std::optional<QString> askPassword() {
  if (!isTerminal(STDIN_FILENO)) return std::nullopt;
  return readSecretLine(QStringLiteral("Password: "));
}

}  // namespace kavro::cli
