#include "output.h"

#include "cli.h"
#include "json.h"
#include "terminal.h"
#include "transfer_id.h"

#include <cstdio>
#include <utility>

namespace kavro::cli {
namespace {

Said said = Said::asItComes;
QStringList held;

}  // namespace

void sayAs(Said mode) { said = mode; }
bool sayingAsItComes() { return said == Said::asItComes; }

// Every line goes through printable: what is printed here mixes our sentences with file
// names and the service's words, and a terminal must never take those as commands.
void out(const QString& text) {
  std::fputs((printable(text, true) + u'\n').toLocal8Bit().constData(), stdout);
  std::fflush(stdout);
}

void err(const QString& text) {
  if (said != Said::asItComes) {
    held << text;
    return;
  }
  std::fputs((printable(text, true) + u'\n').toLocal8Bit().constData(), stderr);
  std::fflush(stderr);
}

void sayHeld(int status) {
  const Said mode = std::exchange(said, Said::asItComes);
  const QStringList lines = std::exchange(held, {});
  if (mode == Said::asItComes || status == kOk) return;
  if (mode == Said::quiet) {
    for (const QString& line : lines) err(line);
    return;
  }
  QStringList message;
  for (QString line : lines) {
    line = line.trimmed();
    if (line.startsWith(QStringLiteral("ferrow: "))) line = line.mid(8);
    if (!line.isEmpty() && !line.startsWith(QStringLiteral("Try `ferrow help"))) message << line;
  }
  const char* code = status == kUsage ? "usage" : status == kInterrupted ? "interrupted" : "failed";
  const Json object = {{"error", code}, {"message", printable(message.join(u' ')).toStdString()}};
  std::fputs((object.dump() + '\n').c_str(), stderr);
  std::fflush(stderr);
}

QString shortId(const QString& id) { return isTemporaryId(id) ? id : id.left(8); }

}  // namespace kavro::cli
