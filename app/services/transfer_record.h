#pragma once
// The stored description of one transfer, as kept in transfers.json. It lives beside the
// store that persists it; the state layer adds live progress and display formats on top.

#include "download_counts.h"
#include "json.h"
#include "transfer_id.h"

#include <QDateTime>
#include <QString>

#include <compare>
#include <optional>

namespace kavro {

struct CreatedTransfer;

enum class TransferStatus { preparing, uploading, paused, ready, failed, revoked, expired };

// Why a failed transfer stopped, which decides its next step; the record's sentence is for
// people and may be reworded at any time, so nothing decides by it.
//   connection    the connection was lost after the service had made the transfer (resume)
//   notCreated    refused, or no connection, before the service made it (send again)
//   planLimit     larger than the plan allows (a smaller file, or a larger plan)
//   fileChanged   the file changed since it was hashed (send again)
//   keyGone       its key or tokens are no longer in the keychain (send again)
//   uploadGone    the service no longer has the upload (send again)
//   fileMissing   the file moved or was deleted (resume once it is back)
//   fileError     the file could not be read (resume)
//   refused       the service or its storage refused a part or the completion (resume)
//   other         anything else (resume)
enum class FailureKind {
  connection, notCreated, planLimit, fileChanged, keyGone, uploadGone, fileMissing, fileError,
  refused, other
};
QString failureKindName(FailureKind kind);
// Unknown names (written by a newer version) read as other.
FailureKind failureKindFromName(const QString& name);
// The kind of a record stored before kinds were: read once from the sentences earlier
// versions wrote. A record under a temporary id never reached the service.
FailureKind failureFromOldSentence(const QString& id, const QString& sentence);

QString statusName(TransferStatus status);
// Throws FormatError for a name that is not one of the seven.
TransferStatus statusFromName(const QString& name);

// A point in time to the microsecond that remembers whether it was given in UTC or in local
// time, because the stored text keeps that difference ("Z" or nothing).
struct Timestamp {
  qint64 usecs = 0;  // since 1970-01-01T00:00:00Z
  bool utc = false;

  static Timestamp now();  // local
  static Timestamp fromQDateTime(const QDateTime& dateTime);
  // "2026-12-15T08:30:00.123Z", "…00.123456", "…00+02:00"; a "Z" or an offset gives UTC,
  // none gives local time. Throws FormatError.
  static Timestamp fromIso(const QString& text);
  // yyyy-MM-ddTHH:mm:ss.mmm[uuu][Z]: microseconds only when not zero, "Z" only for UTC.
  QString toIso() const;
  QDateTime toQDateTime() const;
  Timestamp addSecs(qint64 seconds) const { return {usecs + seconds * 1000000, utc}; }

  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.usecs == b.usecs; }
  friend auto operator<=>(const Timestamp& a, const Timestamp& b) { return a.usecs <=> b.usecs; }
};

struct TransferRecord {
  QString id;
  QString name;
  qint64 size = 0;
  QString path;
  Timestamp created;
  Timestamp expiresAt;
  QString plan;
  QString link;
  int partUrlTtlSeconds = 900;
  TransferStatus status = TransferStatus::preparing;
  int doneChunks = 0;
  int chunkCount = 0;
  std::optional<QString> error;
  std::optional<FailureKind> failure;  // beside error, for failed records
  // Paused by the program's end rather than by the user (Quit, a signal, the session's
  // end): offered again at the next start.
  bool interrupted = false;
  // What the sender chose for the link: its life in seconds and its number of downloads
  // (absent: the plan's life, unlimited), and whether it needs a password.
  std::optional<qint64> expiresIn;
  std::optional<int> maxDownloads;
  bool password = false;
  // The service's last answer about the link's downloads; absent until asked.
  std::optional<DownloadCounts> downloads;

  // A send's record while its file is hashed, under a temporary id: the free plan's week
  // until the service says what it gives.
  static TransferRecord preparing(const QString& temporaryId, const QString& name, qint64 size,
                                  const QString& path, int chunkCount);
  // This preparing record once the service has made its transfer: under the service's id,
  // uploading, with the link options chosen for it.
  TransferRecord createdAs(const CreatedTransfer& created, int chunkCount) const;
  // What the service said when it made this transfer, for a resume: the tokens come from
  // the keychain, the rest from the record.
  CreatedTransfer asCreated(const QString& uploadId, const QString& ownerToken) const;

  // Members in field order; "error", "failure", "expiresIn", "maxDownloads" and "downloads"
  // (the service's answer's shape) only when present, "interrupted" and "password" only
  // when true.
  Json toJson() const;
  // Every member required and of its type, except "partUrlTtlSeconds" (900 when missing or
  // null), "error" and "failure" (taken from the sentence when a record with an error has
  // none) and the link's options and counts (absent in records of earlier versions).
  // Throws TypeError or FormatError.
  static TransferRecord fromJson(const Json& json);

  bool isExpired(Timestamp now = Timestamp::now()) const { return expiresAt < now; }
  bool isLive(Timestamp now = Timestamp::now()) const {
    return status == TransferStatus::ready && !isExpired(now) && !(downloads && downloads->deleted);
  }
  bool canResume(Timestamp now = Timestamp::now()) const {
    return (status == TransferStatus::paused || status == TransferStatus::failed) &&
           !isExpired(now);
  }
  TransferStatus effectiveStatus(Timestamp now = Timestamp::now()) const;
};

}  // namespace kavro
