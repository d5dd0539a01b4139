/*
 * Turns the JSON description of a transfer into a RemoteFile and refuses one that contradicts
 * itself. The outer JSON is readable without the key and holds the chunk numbers, the password
 * settings, the file URL and the download limits; its "meta" string is sealed and holds the name,
 * size and digest. Receiver::open first calls passwordOf, stretches the password if there is one,
 * then hands the result to fromManifest. That one derives the keys, opens "meta" and checks the
 * outer numbers against the sealed size.
 */
#include "remote_file.h"

#include "chunk_cipher.h"
#include "manifest.h"

#include <QRegularExpression>
#include <nlohmann/json.hpp>

namespace kavro {

namespace {

constexpr qint64 kTag = format::kTagSize;
using Kind = ReceiveError::Kind;

// An absent, non-string or non-HTTP value gives an empty URL rather than an error; receivePart
// takes an empty URL to mean fetching through the service.
QByteArray fileUrlIn(const nlohmann::json& m) {
  if (!m.is_object() || !m.contains("fileUrl") || !m["fileUrl"].is_string()) return {};
  const QByteArray url = QByteArray::fromStdString(m["fileUrl"].get<std::string>());
  return url.startsWith("https://") || url.startsWith("http://") ? url : QByteArray();
}

// Settings that are present but malformed throw instead of counting as absent; otherwise the key
// would be derived without the password and the failure blamed on the link.
std::optional<PasswordStretch> passwordIn(const nlohmann::json& m) {
  if (!m.is_object() || !m.contains("password")) return std::nullopt;
  auto stretch = PasswordStretch::fromJson(m["password"]);
  if (!stretch) throw RemoteFile::unreadable();
  return stretch;
}

}  // namespace

std::optional<PasswordStretch> RemoteFile::passwordOf(const QByteArray& manifest) {
  nlohmann::json m;
  try {
    m = nlohmann::json::parse(manifest.toStdString());
  } catch (const nlohmann::json::exception&) {
    throw unreadable();
  }
  return passwordIn(m);
}

ReceiveError RemoteFile::wrongPassword() {
  return ReceiveError(Kind::wrongPassword,
                      QStringLiteral("The password is not right. Check it with the sender and try again."));
}

QByteArray RemoteFile::fileUrlOf(const QByteArray& manifest) {
  try {
    return fileUrlIn(nlohmann::json::parse(manifest.toStdString()));
  } catch (const nlohmann::json::exception&) {
    throw unreadable();
  }
}

ReceiveError RemoteFile::unreadable() {
  return ReceiveError(Kind::unreadable, QStringLiteral("This transfer was stored in a form this "
                                                       "version of ferrow does not read."));
}

RemoteFile RemoteFile::fromManifest(const ShareLink& link, const QByteArray& body, const AeadOpener& opener,
                                    const QByteArray& passwordKey) {
  nlohmann::json m;
  try {
    m = nlohmann::json::parse(body.toStdString());
  } catch (const std::exception&) {
    throw unreadable();
  }
  // The type is tested before get, so a wrong one ends as unreadable and not as a JSON library
  // exception.
  const auto whole = [&](const char* name) -> qint64 {
    if (!m.contains(name) || !m[name].is_number_integer() || m[name].get<qint64>() < 0)
      throw unreadable();
    return m[name].get<qint64>();
  };
  if (!m.is_object() || !m.contains("v") || m["v"] != format::kVersion || !m.contains("id") ||
      !m["id"].is_string() || !m.contains("meta") || !m["meta"].is_string())
    throw unreadable();
  if (whole("chunkSize") != ChunkLayout::kChunkSize) throw unreadable();
  const qint64 count = whole("chunkCount");
  const qint64 cipherSize = whole("cipherSize");
  const ReceiveError altered(Kind::altered, QStringLiteral("The description of this file does "
                                                           "not fit the stored file: the transfer "
                                                           "was changed on the server."));
  // Each chunk carries a tag and even an empty file has one chunk, so count is at least 1 and
  // cipherSize at least count tags.
  if (m["id"].get<std::string>() != link.id.toStdString() || count < 1 || cipherSize < kTag * count)
    throw altered;

  const std::optional<PasswordStretch> password = passwordIn(m);
  // Checked before any key is derived, so the caller can ask for the password and call again.
  if (password && passwordKey.isEmpty())
    throw ReceiveError(Kind::passwordNeeded,
                       QStringLiteral("This file is protected by a password. Ask the sender for it."));
  const TransferKeys keys = TransferKeys::derive(link.key, link.transferId, password ? passwordKey : QByteArray());
  QByteArray sealed;
  try {
    sealed = TransferKeys::fromB64u(QString::fromStdString(m["meta"].get<std::string>()));
  } catch (const std::exception&) {
    throw unreadable();
  }
  // Nonce and associated data both come from the transfer id, so a "meta" sealed for another
  // transfer does not open here.
  const auto plain = opener.open(keys.metaKey(), ChunkCipher::makeNonce(keys.transferId(), format::kMetaCounter),
                                 sealed, Manifest::_aad(keys.transferId()));
  // A failed opening does not tell which input was wrong: with a password set, a damaged link key
  // is reported as a wrong password too.
  if (!plain && password) throw wrongPassword();
  if (!plain)
    throw ReceiveError(Kind::wrongKey, QStringLiteral("The key in this link does not open this "
                                                      "file. Check that you copied the whole "
                                                      "link, including everything after \"#k=\"."));
  nlohmann::json meta;
  try {
    meta = nlohmann::json::parse(plain->toStdString());
  } catch (const std::exception&) {
    throw unreadable();
  }
  if (!meta.is_object() || !meta.contains("name") || !meta["name"].is_string() ||
      !meta.contains("size") || !meta["size"].is_number_integer() || !meta.contains("sha256") ||
      !meta["sha256"].is_string())
    throw unreadable();
  // Lower-cased first, so upper-case digits pass the pattern; download later compares this text
  // with its own hex digest.
  const QString digest = QString::fromStdString(meta["sha256"].get<std::string>()).toLower();
  static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
  if (!hex.match(digest).hasMatch()) throw unreadable();
  const qint64 size = meta["size"].get<qint64>();
  // The sealed size must explain the outer numbers: 20 MiB in 8 MiB chunks needs count 3 and a
  // cipherSize of 20 MiB plus three tags.
  if (size < 0 || size != cipherSize - kTag * count || ChunkLayout::_count(size) != count)
    throw altered;

  RemoteFile file{link, keys, ChunkLayout(size), {}, {}, digest, 0, {}, fileUrlIn(m), password};
  file.name = QString::fromStdString(meta["name"].get<std::string>());
  if (meta.contains("mime") && meta["mime"].is_string())
    file.mime = QString::fromStdString(meta["mime"].get<std::string>());
  if (meta.contains("created") && meta["created"].is_number_integer())
    file.created = meta["created"].get<qint64>();
  // Other values leave grant empty, and download then requests none; with "required" a refused
  // grant ends the download, with "counted" it goes on.
  if (m.contains("grant") && (m["grant"] == "required" || m["grant"] == "counted"))
    file.grant = QString::fromStdString(m["grant"].get<std::string>());
  // Optional limits from the outer JSON: a negative or non-integer value is skipped, leaving the
  // field as it was.
  for (auto [name, into] : {std::pair{"maxDownloads", &file.maxDownloads}, {"downloadsLeft", &file.downloadsLeft}})
    if (m.contains(name) && m[name].is_number_integer() && m[name].get<qint64>() >= 0) *into = m[name].get<qint64>();
  if (m.contains("expiresAt") && m["expiresAt"].is_string())
    file.expiresAt = QDateTime::fromString(
        QString::fromStdString(m["expiresAt"].get<std::string>()), Qt::ISODate);
  return file;
}

}  // namespace kavro
