/*
 * Builds the choice lists for a link's life and download limit, parses the same kind of choices
 * from command words, and puts them and the link's counts into words. In the lists and in a parsed
 * expiry, an absent value stands for the default. Parsing rejects bad input by throwing
 * std::invalid_argument with a finished sentence, while missingFeature returns its sentence
 * instead. No function here keeps state, so they may be called in any order.
 */
#include "link_choices.h"

#include <QStringList>

#include <algorithm>

#include <stdexcept>

namespace kavro {
namespace {

constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 24 * kHour;

QString counted(qint64 n, const char* one, const char* many) {
  return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

}  // namespace

// Tries days, then hours, and takes a unit only when it divides evenly: 172800 gives "2 days",
// 129600 (a day and a half) gives "36 hours" and 5400 gives "90 minutes". Seconds beyond the last
// whole minute are dropped.
QString lifeLabel(qint64 seconds) {
  if (seconds >= kDay && seconds % kDay == 0) return counted(seconds / kDay, "day", "days");
  if (seconds >= kHour && seconds % kHour == 0) return counted(seconds / kHour, "hour", "hours");
  return counted(seconds / 60, "minute", "minutes");
}

// The strict comparison leaves out a preset equal to the plan's life, since the closing entry
// already stands for it. A plan of 3 days gives "1 hour", "1 day" and "3 days", the last with no
// seconds.
QList<ExpiryChoice> expiryChoices(std::chrono::seconds planLife) {
  QList<ExpiryChoice> choices;
  for (const qint64 seconds : {kHour, kDay, 3 * kDay})
    if (seconds < planLife.count()) choices.append({lifeLabel(seconds), seconds});
  choices.append({lifeLabel(planLife.count()), std::nullopt});
  return choices;
}

QList<DownloadChoice> downloadChoices() {
  QList<DownloadChoice> choices;
  for (const int n : {1, 2, 5, 10, 20}) choices.append({counted(n, "download", "downloads"), n});
  choices.append({QStringLiteral("Unlimited"), std::nullopt});
  return choices;
}

std::optional<qint64> expiryFromWord(const QString& word, std::chrono::seconds planLife) {
  if (word == u"max") return std::nullopt;
  const QList<std::pair<QString, qint64>> words = {
      {QStringLiteral("1h"), kHour}, {QStringLiteral("1d"), kDay}, {QStringLiteral("3d"), 3 * kDay}};
  for (const auto& [name, seconds] : words) {
    if (word != name) continue;
    // Equal counts as too long, matching expiryChoices: a plan of one day refuses both 1d and 3d.
    if (seconds >= planLife.count())
      throw std::invalid_argument(
          QStringLiteral("Your plan's links live %1 at most, so --expires %2 is the same as max; "
                         "leave it out or choose a shorter one.")
              .arg(lifeLabel(planLife.count()), word)
              .toStdString());
    return seconds;
  }
  throw std::invalid_argument(
      QStringLiteral("--expires takes 1h, 1d, 3d or max (the plan's longest), not \"%1\".")
          .arg(word)
          .toStdString());
}

int downloadsFromWord(const QString& word) {
  bool whole = false;
  const int n = word.toInt(&whole);
  // toInt takes a leading "+" and surrounding spaces; only plain digits are a count here.
  const bool digits = !word.isEmpty() && std::all_of(word.begin(), word.end(), [](QChar c) {
    return c >= u'0' && c <= u'9';
  });
  // Each test catches something the others miss: 99999999999 is all digits but overflows int, so
  // whole is false; "+5" converts but is not plain digits; "0" passes both and fails the range.
  if (!whole || !digits || n < 1 || n > kMostDownloads)
    throw std::invalid_argument(QStringLiteral("--downloads takes a whole number from 1 to %1, "
                                               "not \"%2\".")
                                    .arg(kMostDownloads)
                                    .arg(word)
                                    .toStdString());
  return n;
}

std::optional<QString> missingFeature(const SendOptions& options, const PlanInfo& plan,
                                      const QString& host) {
  // Yields the sentence when the plan lacks the feature and nothing when it has it, so each check
  // below can return a hit directly.
  const auto lacks = [&](const QString& name, const char* what) -> std::optional<QString> {
    if (plan.has(name)) return std::nullopt;
    return QStringLiteral("The transfer service at %1 does not offer %2, so nothing was sent. "
                          "Send it without that option, or through a service that offers it.")
        .arg(host, QLatin1String(what));
  };
  if (options.link.expiresIn)
    if (auto missing = lacks(feature::expiry, "links that expire sooner")) return missing;
  if (options.link.maxDownloads)
    if (auto missing = lacks(feature::downloadLimit, "a limit on downloads")) return missing;
  if (options.password)
    if (auto missing = lacks(feature::password, "passwords")) return missing;
  return std::nullopt;
}

QString downloadWords(const TransferRecord& r) {
  QStringList words;
  std::optional<qint64> left;
  // The service's counts win over the chosen limit: with a limit of 5 and counts that say 3 are
  // left, "3 downloads left" is shown.
  if (r.downloads) {
    words << (r.downloads->started > 0 ? QStringLiteral("downloaded %1×").arg(r.downloads->started)
                                       : QStringLiteral("not downloaded yet"));
    left = r.downloads->downloadsLeft;
  } else if (r.maxDownloads) {
    left = *r.maxDownloads;  // none asked about yet, so none used as far as is known
  }
  if (left)
    words << (*left == 0 ? QStringLiteral("no downloads left")
                         : counted(*left, "download left", "downloads left"));
  return words.join(QStringLiteral(" · "));
}

QString chosenWords(const TransferRecord& r) {
  QStringList words;
  if (r.maxDownloads) words << counted(*r.maxDownloads, "download", "downloads");
  if (r.password) words << QStringLiteral("password");
  return words.join(QStringLiteral(" · "));
}

}  // namespace kavro
