/*
 * Holds the state of one transfer as a plain value and converts it to JSON and back. A record
 * begins in preparing() with provisional values; createdAs() then builds a second record from the
 * server's answer, and asCreated() goes the other way, joining a record with the upload id and
 * owner token it does not hold. fromJson() checks the members it knows as it reads them and throws
 * at the first that does not fit, so no half-filled record comes back. Times are microseconds
 * since the epoch plus a flag for UTC or local time, written as ISO 8601 text.
 */
#include "transfer_record.h"

#include "api_client.h"
#include "errors.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <array>
#include <chrono>

namespace kavro {
namespace {

// Indexed by the enumerator's value, so the order must match TransferStatus. The words are also
// what the JSON holds: renaming one makes statusFromName() throw on records that were written with
// the old word.
constexpr std::array<const char*, 7> kStatusNames = {"preparing", "uploading", "paused", "ready",
                                                     "failed",    "revoked",   "expired"};

// Same rule as above: position is the FailureKind value. Here a renamed word would not throw on
// reading but turn silently into "other".
constexpr std::array<const char*, 10> kFailureNames = {
    "connection",  "notCreated", "planLimit", "fileChanged", "keyGone",
    "uploadGone",  "fileMissing", "fileError", "refused",     "other"};

// Division rounding towards minus infinity, where C++ rounds towards zero. For times before 1970
// this matters: floorDiv(-1, 1000) is -1, not 0, which leaves a remainder of 999 rather than -1.
qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A missing member, a null and a value of another type all end in the same TypeError, which names
// the key.
QString requireString(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_string())
    throw TypeError(std::string("transfer record: \"") + key + "\" must be a string");
  return QString::fromStdString(it->get<std::string>());
}

// Only numbers written as integers pass; 5.0 is a floating-point value to the JSON library and is
// refused.
qint64 requireInteger(const Json& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_number_integer())
    throw TypeError(std::string("transfer record: \"") + key + "\" must be an integer");
  return it->get<qint64>();
}

}  // namespace

// at() throws std::out_of_range for a value beyond the table instead of reading past it.
QString statusName(TransferStatus status) {
  return QString::fromLatin1(kStatusNames.at(static_cast<size_t>(status)));
}

// Strict, unlike failureKindFromName(): without a known status the record cannot be interpreted,
// so reading it fails.
TransferStatus statusFromName(const QString& name) {
  for (size_t i = 0; i < kStatusNames.size(); ++i)
    if (name == QLatin1String(kStatusNames[i])) return static_cast<TransferStatus>(i);
  throw FormatError("unknown transfer status \"" + name.toStdString() + "\"");
}

QString failureKindName(FailureKind kind) {
  return QString::fromLatin1(kFailureNames.at(static_cast<size_t>(kind)));
}

// An unknown word costs only the precise reason, so it becomes "other" and the rest of the record
// stays readable.
FailureKind failureKindFromName(const QString& name) {
  for (size_t i = 0; i < kFailureNames.size(); ++i)
    if (name == QLatin1String(kFailureNames[i])) return static_cast<FailureKind>(i);
  return FailureKind::other;
}

// Derives the kind for records that carry an error sentence but no "failure" member. Under a
// temporary id the server has not created the transfer, so whatever the sentence says, only
// planLimit or notCreated can result.
FailureKind failureFromOldSentence(const QString& id, const QString& sentence) {
  if (isTemporaryId(id)) {
    return sentence.startsWith(u"This file is larger than your plan allows")
               ? FailureKind::planLimit
               : FailureKind::notCreated;
  }
  // The beginnings of the sentences earlier versions stored, as they were worded then;
  // they stay as they are when today's wording changes.
  static const std::array<std::pair<const char*, FailureKind>, 8> old = {{
      {"No connection. It will continue when you resume.", FailureKind::connection},
      {"No connection, so nothing was sent.", FailureKind::notCreated},
      {"Its key is no longer in the keychain.", FailureKind::keyGone},
      {"The source file has moved or been deleted", FailureKind::fileMissing},
      {"The source file has changed since it was sent", FailureKind::fileChanged},
      {"The file changed while it was being sent", FailureKind::fileChanged},
      {"This file is larger than your plan allows", FailureKind::planLimit},
      {"Could not read the file: ", FailureKind::fileError},
  }};
  // Compares beginnings only, because some sentences went on with details, as after "Could not
  // read the file: ". No entry is the beginning of another, so their order does not affect the
  // result.
  for (const auto& [start, kind] : old)
    if (sentence.startsWith(QLatin1String(start))) return kind;
  return FailureKind::other;
}

Timestamp Timestamp::now() {
  using namespace std::chrono;
  return {duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(), false};
}

// QDateTime counts milliseconds, so the last three digits of the result are zero. Anything not in
// local time, a fixed offset included, is flagged as UTC; the instant itself is unchanged.
Timestamp Timestamp::fromQDateTime(const QDateTime& dateTime) {
  return {dateTime.toMSecsSinceEpoch() * 1000, dateTime.timeSpec() != Qt::LocalTime};
}

QDateTime Timestamp::toQDateTime() const {
  // Drops the microseconds below one millisecond; toIso() adds them back itself.
  const qint64 ms = floorDiv(usecs, 1000);
  return utc ? QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc())
             : QDateTime::fromMSecsSinceEpoch(ms);
}

Timestamp Timestamp::fromIso(const QString& text) {
  static const QRegularExpression re(QStringLiteral(
      R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,9}))?)?)"
      R"((Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
  const auto m = re.match(text);
  const auto fail = [&] { return FormatError("not an ISO 8601 date-time: \"" + text.toStdString() + "\""); };
  // The pattern checks only the shape; 2024-02-30 passes it and is stopped by the QDate check
  // below. Absent seconds are captured as empty text and read as 0.
  if (!m.hasMatch()) throw fail();
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
  if (!date.isValid() || !time.isValid()) throw fail();
  // Fractions beyond microseconds are cut, as they cannot be kept.
  const qint64 micros = m.captured(7).leftJustified(6, u'0').left(6).toLongLong();

  // Without a zone the text means this computer's local time, so the same text can name another
  // instant on a machine set to another zone.
  const QString zone = m.captured(8);
  QDateTime dateTime;
  if (zone.isEmpty()) {
    dateTime = QDateTime(date, time, Qt::LocalTime);
  } else if (zone == u"Z" || zone == u"z") {
    dateTime = QDateTime(date, time, QTimeZone::utc());
  } else {
    // "+05:30", "+0530" and "+05" all work: the colon is removed, and missing minutes read as 0.
    // For "+05:30" the offset is 5 * 3600 + 30 * 60 = 19800 seconds.
    QString digits = zone.mid(1).remove(u':');
    const int hours = digits.left(2).toInt(), minutes = digits.mid(2).toInt();
    const int sign = zone.startsWith(u'-') ? -1 : 1;
    dateTime = QDateTime(date, time, QTimeZone(sign * (hours * 3600 + minutes * 60)));
  }
  // Also catches an offset no time zone can have, such as +99:00.
  if (!dateTime.isValid()) throw fail();
  // The QTime above was built without a fraction, so adding micros does not count it twice: ".5"
  // is padded to "500000". An offset is not kept; 12:00+05:30 is written back by toIso() as
  // 06:30Z.
  return {dateTime.toMSecsSinceEpoch() * 1000 + micros, !zone.isEmpty()};
}

QString Timestamp::toIso() const {
  const QDateTime dateTime = toQDateTime();
  // The floored remainder lies between 0 and 999, so three padded digits suffice. With usecs
  // 1500123 the text ends in "01.500" and "123" follows; a remainder of 0 adds nothing.
  const qint64 micros = usecs - floorDiv(usecs, 1000) * 1000;
  QString text = dateTime.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  if (micros != 0) text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  if (utc) text += u'Z';
  return text;
}

TransferRecord TransferRecord::preparing(const QString& temporaryId, const QString& name,
                                         qint64 size, const QString& path, int chunkCount) {
  TransferRecord preparing;
  preparing.id = temporaryId;
  preparing.name = name;
  preparing.size = size;
  preparing.path = path;
  preparing.created = Timestamp::now();
  // Seven days and the free plan are placeholders; createdAs() takes both expiry and plan from the
  // server's answer.
  preparing.expiresAt = preparing.created.addSecs(7 * 24 * 3600);
  preparing.plan = QStringLiteral("free");
  preparing.status = TransferStatus::preparing;
  preparing.chunkCount = chunkCount;
  return preparing;
}

TransferRecord TransferRecord::createdAs(const CreatedTransfer& created, int chunkCount) const {
  // Starts from an empty record, so progress, error, failure and download counts are not carried
  // over. What the user chose (expiresIn, maxDownloads, password) must be copied by hand, as must
  // any such field added later.
  TransferRecord record;
  record.id = created.id;
  record.name = name;
  record.size = size;
  record.path = path;
  record.created = Timestamp::now();
  record.expiresAt = Timestamp::fromQDateTime(created.expiresAt);
  record.plan = created.plan;
  record.link = created.link;
  record.partUrlTtlSeconds = static_cast<int>(created.partUrlTtlSeconds);
  record.status = TransferStatus::uploading;
  record.chunkCount = chunkCount;
  record.expiresIn = expiresIn;
  record.maxDownloads = maxDownloads;
  record.password = password;
  return record;
}

// The upload id and owner token come from the caller because neither the record nor its JSON
// contains them.
CreatedTransfer TransferRecord::asCreated(const QString& uploadId, const QString& ownerToken) const {
  CreatedTransfer created;
  created.id = id;
  created.uploadId = uploadId;
  created.ownerToken = ownerToken;
  created.plan = plan;
  created.expiresAt = expiresAt.toQDateTime();
  created.link = link;
  created.partUrlTtlSeconds = partUrlTtlSeconds;
  return created;
}

Json TransferRecord::toJson() const {
  Json json = {
      {"id", id.toStdString()},
      {"name", name.toStdString()},
      {"size", size},
      {"path", path.toStdString()},
      {"created", created.toIso().toStdString()},
      {"expiresAt", expiresAt.toIso().toStdString()},
      {"plan", plan.toStdString()},
      {"link", link.toStdString()},
      {"partUrlTtlSeconds", partUrlTtlSeconds},
      {"status", statusName(status).toStdString()},
      {"doneChunks", doneChunks},
      {"chunkCount", chunkCount},
  };
  // Optional members are left out when unset and flags are written only when true; fromJson()
  // reads an absent member as the default. "password" says only that there is one.
  if (error) json["error"] = error->toStdString();
  if (failure) json["failure"] = failureKindName(*failure).toStdString();
  if (interrupted) json["interrupted"] = true;
  if (expiresIn) json["expiresIn"] = *expiresIn;
  if (maxDownloads) json["maxDownloads"] = *maxDownloads;
  if (password) json["password"] = true;
  if (downloads) {
    // Both branches are made Json so that the conditional has one type; an unset limit is written
    // as null rather than omitted.
    const auto orNull = [](const std::optional<qint64>& n) { return n ? Json(*n) : Json(nullptr); };
    json["downloads"] = {{"started", downloads->started},
                         {"completed", downloads->completed},
                         {"maxDownloads", orNull(downloads->maxDownloads)},
                         {"downloadsLeft", orNull(downloads->downloadsLeft)},
                         {"deleted", downloads->deleted}};
  }
  return json;
}

TransferRecord TransferRecord::fromJson(const Json& json) {
  if (!json.is_object()) throw TypeError("transfer record must be a JSON object");
  TransferRecord r;
  r.id = requireString(json, "id");
  r.name = requireString(json, "name");
  r.size = requireInteger(json, "size");
  r.path = requireString(json, "path");
  r.created = Timestamp::fromIso(requireString(json, "created"));
  r.expiresAt = Timestamp::fromIso(requireString(json, "expiresAt"));
  r.plan = requireString(json, "plan");
  r.link = requireString(json, "link");
  if (auto it = json.find("partUrlTtlSeconds"); it != json.end() && !it->is_null()) {
    if (!it->is_number_integer())
      throw TypeError("transfer record: \"partUrlTtlSeconds\" must be an integer");
    r.partUrlTtlSeconds = it->get<int>();
  }
  r.status = statusFromName(requireString(json, "status"));
  r.doneChunks = static_cast<int>(requireInteger(json, "doneChunks"));
  r.chunkCount = static_cast<int>(requireInteger(json, "chunkCount"));
  if (auto it = json.find("error"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) throw TypeError("transfer record: \"error\" must be a string");
    r.error = QString::fromStdString(it->get<std::string>());
  }
  // Must come after "id" and "error" are read, since the fallback uses both. A stored "failure"
  // wins over what the sentence suggests.
  if (auto it = json.find("failure"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) throw TypeError("transfer record: \"failure\" must be a string");
    r.failure = failureKindFromName(QString::fromStdString(it->get<std::string>()));
  } else if (r.error) {
    r.failure = failureFromOldSentence(r.id, *r.error);
  }
  if (auto it = json.find("interrupted"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean()) throw TypeError("transfer record: \"interrupted\" must be true or false");
    r.interrupted = it->get<bool>();
  }
  if (auto it = json.find("expiresIn"); it != json.end() && !it->is_null())
    r.expiresIn = requireInteger(json, "expiresIn");
  if (auto it = json.find("maxDownloads"); it != json.end() && !it->is_null())
    r.maxDownloads = static_cast<int>(requireInteger(json, "maxDownloads"));
  if (auto it = json.find("password"); it != json.end() && !it->is_null()) {
    if (!it->is_boolean()) throw TypeError("transfer record: \"password\" must be true or false");
    r.password = it->get<bool>();
  }
  if (auto it = json.find("downloads"); it != json.end() && !it->is_null()) {
    try {
      // Uses the API client's own parser for the counts; its exceptions are rethrown as TypeError
      // so that the message says which member was wrong.
      r.downloads = ApiClient::_counts(*it);
    } catch (const std::exception& e) {
      throw TypeError(std::string("transfer record: \"downloads\": ") + e.what());
    }
  }
  return r;
}

// Computes the status to show at the given time without changing the stored one. Paused, ready and
// failed transfers turn into expired once their time has passed; revoked, preparing and uploading
// ones keep their own status.
TransferStatus TransferRecord::effectiveStatus(Timestamp now) const {
  const bool keepsOwn = status == TransferStatus::revoked ||
                        status == TransferStatus::preparing ||
                        status == TransferStatus::uploading;
  return isExpired(now) && !keepsOwn ? TransferStatus::expired : status;
}

}  // namespace kavro
