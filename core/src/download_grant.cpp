/*
 * Obtains, renews and closes the grant for one download through JSON posts. request sorts failures
 * first, then reads the answer and checks the token's form before returning it; reportDone sends
 * that token back at the end. Both turn a lost connection into a StoreException.
 */
#include "download_grant.h"

#include "download_answer.h"
#include "remote_file.h"

#include <QRegularExpression>
#include <nlohmann/json.hpp>

namespace kavro {

namespace {

constexpr qint64 kAnswerLimit = 64 * 1024;

// Empty for a body without a readable code, so it can be asked of successful answers too.
std::string errorCode(const GetResponse& r) {
  try {
    const auto json = nlohmann::json::parse(r.body.toStdString());
    if (json.is_object() && json.contains("error") && json["error"].is_string()) return json["error"];
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

bool DownloadGrant::isToken(const QString& text) {
  // Static, so the pattern is compiled once.
  static const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
  return form.match(text).hasMatch();
}

DownloadGrant DownloadGrant::request(const ShareLink& link, const QString& renew, const GetLimits& limits) {
  const QString what = QStringLiteral("download grant");
  nlohmann::json body = nlohmann::json::object();
  // An empty renew posts {}, which starts a new download and counts it; a resuming caller must
  // pass its old token.
  if (!renew.isEmpty()) body["grant"] = renew.toStdString();
  GetResponse r;
  try {
    r = httpPostJson(link.grantsUrl(), QByteArray::fromStdString(body.dump()), kAnswerLimit, limits);
  } catch (const NetworkError&) {
    throw lostDuring(what);
  }
  // The codes are read before the status because refusalOf does not know "grant_expired" and would
  // report a general refusal.
  const std::string code = errorCode(r);
  if (code == "downloads_used") throw downloadsUsed();
  if (code == "grant_expired") throw grantExpired();
  // 201 is let through here, since checkAnswer accepts only 200.
  if (r.status != 200 && r.status != 201) {
    checkAnswer(r, what);
    throw StoreException(QStringLiteral("%1: HTTP %2").arg(what).arg(r.status));
  }
  DownloadGrant grant;
  try {
    const auto json = nlohmann::json::parse(r.body.toStdString());
    // A missing or mistyped grant throws and makes the answer unreadable, while the optional
    // members below are just left unset.
    grant.token = QString::fromStdString(json.at("grant").get<std::string>());
    if (json.contains("downloadsLeft") && json["downloadsLeft"].is_number_integer())
      grant.downloadsLeft = json["downloadsLeft"].get<qint64>();
    if (json.contains("fileUrl") && json["fileUrl"].is_string()) {
      const QByteArray url = QByteArray::fromStdString(json["fileUrl"].get<std::string>());
      // Any other scheme leaves fileUrl empty rather than failing the grant.
      if (url.startsWith("https://") || url.startsWith("http://")) grant.fileUrl = url;
    }
  } catch (const std::exception&) {
    throw RemoteFile::unreadable();
  }
  // It goes into a path and a header: nothing but a grant's form.
  if (!isToken(grant.token) || (!renew.isEmpty() && grant.token != renew)) throw RemoteFile::unreadable();
  return grant;
}

void DownloadGrant::reportDone(const ShareLink& link, const QString& token, const GetLimits& limits) {
  const QString what = QStringLiteral("download's end");
  GetResponse r;
  try {
    r = httpPostJson(link.grantDoneUrl(token), QByteArrayLiteral("{}"), kAnswerLimit, limits);
  } catch (const NetworkError&) {
    throw lostDuring(what);
  }
  if (errorCode(r) == "grant_expired") throw grantExpired();
  // Only a 200 counts as heard; any other status throws.
  checkAnswer(r, what);
}

}  // namespace kavro
