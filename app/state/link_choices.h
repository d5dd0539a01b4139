#pragma once
// What a sender may choose for a link beyond the file — how long it lives, how many times
// it may be downloaded, a password — and how those choices and the link's download counts
// read. Shared by ferrow and the desktop app, so both offer the same choices only where the
// service announces them, and say the same words.

#include "api_client.h"  // LinkOptions, PlanInfo
#include "transfer_record.h"

#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace kavro {

// The names a service announces in its plan's features.
namespace feature {
inline const QString expiry = QStringLiteral("expiry");
inline const QString downloadLimit = QStringLiteral("download-limit");
inline const QString password = QStringLiteral("password");
inline const QString downloadStats = QStringLiteral("download-stats");
}  // namespace feature

struct SendOptions {
  LinkOptions link;
  // Absent: the link alone opens the file. Never stored; only a key stretched from it is.
  std::optional<QString> password;

  bool any() const { return link.expiresIn || link.maxDownloads || password; }
};

// One entry of a choice list: what it reads as and what it sends (absent: nothing, so the
// service's default holds).
struct ExpiryChoice {
  QString label;  // "1 hour", "1 day", "3 days", "7 days"
  std::optional<qint64> seconds;
  friend bool operator==(const ExpiryChoice&, const ExpiryChoice&) = default;
};
struct DownloadChoice {
  QString label;  // "1 download", "5 downloads", "Unlimited"
  std::optional<int> count;
  friend bool operator==(const DownloadChoice&, const DownloadChoice&) = default;
};

// "1 hour", "2 hours", "1 day", "30 days", "90 minutes": the largest whole unit.
QString lifeLabel(qint64 seconds);
// 1 hour, 1 day and 3 days where each is shorter than the plan's life, then the plan's life
// itself, which is the default and sends nothing.
QList<ExpiryChoice> expiryChoices(std::chrono::seconds planLife);
// 1, 2, 5, 10 and 20 downloads, then Unlimited (the default, which sends nothing).
QList<DownloadChoice> downloadChoices();

// ferrow's --expires: "1h", "1d", "3d" or "max" (the plan's life: nothing sent).
// std::invalid_argument with a sentence for any other word, or for a life not shorter
// than the plan's.
std::optional<qint64> expiryFromWord(const QString& word, std::chrono::seconds planLife);
// ferrow's --downloads: a whole number from 1 to kMostDownloads; std::invalid_argument
// with a sentence otherwise.
inline constexpr int kMostDownloads = 1000;
int downloadsFromWord(const QString& word);

// The sentence for the first chosen option the service does not announce ("The transfer
// service at host does not offer …"); absent when it offers every one chosen.
std::optional<QString> missingFeature(const SendOptions& options, const PlanInfo& plan,
                                      const QString& host);

// How often the link was downloaded, as far as its last counts say: "downloaded 2×",
// "1 download left", "not downloaded yet", joined by " · "; empty before any counts (or
// a limit) are known.
QString downloadWords(const TransferRecord& r);
// What the sender chose, as the link card repeats it: "1 download · password"; the
// link's life is said by its expiry. Empty when nothing was chosen.
QString chosenWords(const TransferRecord& r);

}  // namespace kavro
