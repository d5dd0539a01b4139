/*
 * Turns an upload's saved state into JSON text and back, so that a paused or restarted upload can
 * skip the parts already stored. Encoding dumps the object toJson builds. Decoding works from the
 * outside in: valid JSON, then an object, then the version, and only then the members, so text in
 * another format is refused by its version before its members are looked at. No partly read state
 * is returned, because a failed check throws.
 */
#include "resume.h"

#include "errors.h"
#include "json_read.h"

namespace kavro {

Json UploadState::toJson() const {
  Json j = Json::object();
  j["v"] = 1;
  j["id"] = json::utf8(_id);
  if (_uploadId) j["uploadId"] = json::utf8(*_uploadId);
  Json parts = Json::object();
  // JSON member names are strings, so the index is written in decimal: part 0 becomes "0", which
  // decimal() turns back into a number.
  for (const auto& [index, etag] : done) parts[std::to_string(index)] = json::utf8(etag);
  j["done"] = std::move(parts);
  if (onePass) {
    Json start = Json::object();
    start["created"] = onePass->created;
    start["modifiedMs"] = onePass->modifiedMs;
    j["onePass"] = std::move(start);
  }
  return j;
}

QString UploadState::encode() const { return json::text(toJson().dump()); }

namespace {

// Decimal digits with an optional sign, nothing else.
std::optional<qint64> decimal(const std::string& name) {
  bool ok = false;
  const qint64 value = QByteArray::fromStdString(name).toLongLong(&ok, 10);
  // toLongLong skips surrounding whitespace, so " 3" would pass as 3 without the search for
  // blanks. Overflow and trailing letters already clear ok.
  if (!ok || name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
    return std::nullopt;
  return value;
}

}  // namespace

UploadState UploadState::decode(const QString& text) {
  const QString where = QStringLiteral("upload state");
  const Json j = Json::parse(json::utf8(text), nullptr, /*allow_exceptions=*/false);
  // With exceptions turned off, the parser reports bad text as a discarded value, which has to be
  // tested before j is used.
  if (j.is_discarded()) throw FormatError("upload state is not JSON text");
  if (!j.is_object())
    throw TypeError(QStringLiteral("upload state must be a JSON object, got %1")
                        .arg(json::typeName(&j))
                        .toStdString());

  const auto v = j.find("v");
  if (v == j.end() || *v != 1) {
    // A missing version reads as "null", a string is shown without its quotes and anything else as
    // its JSON, so a 2 ends in "upload state v2".
    const QString shown = v == j.end()  ? QStringLiteral("null")
                          : v->is_string() ? json::text(v->get<std::string>())
                                           : json::text(v->dump());
    throw TransferFormatException(QStringLiteral("upload state v") + shown);
  }

  PartMap done;
  for (const auto& [name, etag] : json::object(j, "done", where).items()) {
    const auto index = decimal(name);
    if (!index)
      throw FormatError(QStringLiteral("upload state: part \"%1\" is not a part number")
                            .arg(json::text(name))
                            .toStdString());
    if (!etag.is_string())
      throw TypeError(QStringLiteral("upload state: the ETag of part %1 must be a string, got %2")
                          .arg(*index)
                          .arg(json::typeName(&etag))
                          .toStdString());
    done[*index] = json::text(etag.get<std::string>());
  }

  const QString id = json::string(j, "id", where);
  std::optional<QString> uploadId;
  // An explicit null counts as absent, as it does for onePass below; another non-string value is
  // refused.
  if (const auto u = j.find("uploadId"); u != j.end() && !u->is_null())
    uploadId = json::string(j, "uploadId", where);
  UploadState state(id, std::move(uploadId), std::move(done));
  if (const auto o = j.find("onePass"); o != j.end() && !o->is_null()) {
    const Json& start = json::object(j, "onePass", where);
    const QString inStart = QStringLiteral("upload state's onePass");
    state.onePass = OnePassStart{json::integer(start, "created", inStart),
                                 json::integer(start, "modifiedMs", inStart)};
  }
  return state;
}

}  // namespace kavro
