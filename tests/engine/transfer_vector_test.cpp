// The transfers kept in tests/data/transfer_v1 are links already shared: whatever changes
// in the code, the sender must still seal exactly these bytes and the receiver must still
// open them. (The receiving page's tests open the same files.)

#include "aead.h"
#include "aead_open.h"
#include "chunk_cipher.h"
#include "loopback.h"
#include "manifest.h"
#include "receive_error.h"
#include "receiver.h"
#include "share_link.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>

using namespace kavro;

namespace {

const QString kVectors = QStringLiteral(KAVRO_TEST_DATA "/transfer_v1/");

QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) ADD_FAILURE() << "cannot open " << path.toStdString();
  return f.readAll();
}

// The two-part file's bytes are made by rule rather than kept: byte i is i mod 251.
QByteArray ruleBytes(qint64 n) {
  QByteArray out(n, Qt::Uninitialized);
  for (qint64 i = 0; i < n; ++i) out[i] = char(i % 251);
  return out;
}

struct Vector {
  QString dir;
  QString name;
  QString mime;

  QString path(const QString& file) const { return kVectors + dir + "/" + file; }
  ShareLink link() const { return ShareLink::parse(QString::fromUtf8(readFile(path("link.txt"))).trimmed()); }
  QByteArray manifest() const { return readFile(path("manifest.json")); }
  QByteArray plain() const {
    return QFile::exists(path("plain.bin")) ? readFile(path("plain.bin")) : ruleBytes(ChunkLayout::kChunkSize + 100);
  }
  // Part n (from 1) as kept, or nullopt where only its digest is kept.
  std::optional<QByteArray> part(int n) const {
    const QString file = path(QStringLiteral("part-%1.bin").arg(n));
    if (!QFile::exists(file)) return std::nullopt;
    return readFile(file);
  }
  QByteArray partDigest(int n) const {
    return readFile(path(QStringLiteral("part-%1.sha256").arg(n))).trimmed();
  }
  // The password the transfer was sealed with, if it has one.
  std::optional<QString> password() const {
    if (!QFile::exists(path("password.txt"))) return std::nullopt;
    return QString::fromUtf8(readFile(path("password.txt"))).chopped(1);  // the line's end
  }
  // The keys as a sender derives them: with the stretched password where there is one.
  TransferKeys keys() const {
    const ShareLink l = link();
    const auto stretch = RemoteFile::passwordOf(manifest());
    return TransferKeys::derive(l.key, l.transferId, stretch ? stretch->stretch(*password()) : QByteArray());
  }
};

const Vector kAll[] = {
    {"empty", "empty", "application/octet-stream"},
    {"small", QStringLiteral("Grüße.txt"), "text/plain"},
    {"two_parts", "parts.bin", "application/octet-stream"},
    {"password", QStringLiteral("Schlüssel.txt"), "text/plain"},
};
const Vector& kPasswordVector = kAll[3];

QByteArray hexSha256(const QByteArray& bytes) {
  return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Serves a vector's manifest and parts as a service would.
class VectorService : public Loopback {
 public:
  explicit VectorService(const Vector& v, const QByteArray& sealedFirstPart) {
    const std::string manifest = v.manifest().toStdString();
    server.Get(R"(/t/[A-Za-z0-9_-]{22}/manifest)", [manifest](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest, "application/json");
    });
    server.Get(R"(/t/[A-Za-z0-9_-]{22}/parts/(\d+))", [v, sealedFirstPart](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      const QByteArray bytes = n == 1 ? sealedFirstPart : v.part(n).value_or(QByteArray());
      res.set_content(bytes.toStdString(), "application/octet-stream");
    });
    start();
  }
};

TEST(TransferVector, TheSenderSealsExactlyTheKeptBytes) {
  const auto aead = std::make_shared<PortableAead>();
  for (const Vector& v : kAll) {
    SCOPED_TRACE(v.dir.toStdString());
    const TransferKeys keys = v.keys();
    const QByteArray plain = v.plain();
    const ChunkLayout layout(plain.size());
    PrivateMeta meta{v.name, plain.size(), v.mime, QString::fromLatin1(hexSha256(plain)), 1767225600};

    const Json kept = Json::parse(v.manifest().toStdString());
    EXPECT_EQ(Manifest::seal(keys, layout, meta, *aead, RemoteFile::passwordOf(v.manifest())).toJson(), kept);

    const ChunkCipher cipher(keys, layout, aead);
    for (qint64 i = 0; i < layout.count(); ++i) {
      const QByteArray sealed = cipher.encrypt(i, plain.mid(i * ChunkLayout::kChunkSize, layout.plainSize(i)));
      if (auto part = v.part(int(i + 1))) EXPECT_EQ(sealed, *part) << "part " << i + 1;
      else EXPECT_EQ(hexSha256(sealed), v.partDigest(int(i + 1))) << "part " << i + 1;
    }
  }
}

TEST(TransferVector, TheReceiverOpensAndSavesEachOne) {
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  for (const Vector& v : kAll) {
    SCOPED_TRACE(v.dir.toStdString());
    const ShareLink kept = v.link();
    const QByteArray plain = v.plain();
    // A whole 8 MiB part is kept as its digest: made from the rule, it must match it first.
    QByteArray first = v.part(1).value_or(QByteArray());
    if (first.isEmpty()) {
      first = ChunkCipher(v.keys(), ChunkLayout(plain.size()), std::make_shared<PortableAead>())
                  .encrypt(0, plain.left(ChunkLayout::kChunkSize));
      ASSERT_EQ(hexSha256(first), v.partDigest(1));
    }
    VectorService service(v, first);
    const QString link = service.url("/t/" + kept.id + "#k=" + TransferKeys::b64u(kept.key));

    Receiver receiver;
    const RemoteFile file = test::wait(receiver.open(ShareLink::parse(link), v.password()));
    EXPECT_EQ(file.name, v.name);
    EXPECT_EQ(file.mime, v.mime);
    EXPECT_EQ(file.size(), plain.size());
    EXPECT_EQ(file.created, 1767225600);
    ASSERT_TRUE(QDir().mkpath(out.filePath(v.dir)));
    const QString target = Receiver::target(file, out.filePath(v.dir), false);
    const QString saved =
        test::wait(receiver.download(file, target, false, nullptr, [](qint64, qint64) {}), std::chrono::minutes(1));
    EXPECT_EQ(readFile(saved), plain);
  }
}

TEST(TransferVector, AKeyOtherThanTheLinksOpensNothing) {
  const Vector& v = kAll[1];
  const ShareLink kept = v.link();
  QByteArray other = kept.key;
  other[0] = char(other[0] ^ 1);
  ShareLink wrong = kept;
  wrong.key = other;
  try {
    RemoteFile::fromManifest(wrong, v.manifest(), *AeadOpener::best());
    ADD_FAILURE() << "a wrong key opened the description";
  } catch (const ReceiveError& e) {
    EXPECT_EQ(e.kind(), ReceiveError::Kind::wrongKey);
  }
}

// A limited link's service that answers the grant request as scripted, and serves the
// kept part only with the grant it hands out.
class GrantService : public Loopback {
 public:
  GrantService(const Vector& v, int status, std::string answer) {
    Json m = Json::parse(v.manifest().toStdString());
    m["grant"] = "required";
    server.Get(R"(/t/[A-Za-z0-9_-]{22}/manifest)", [manifest = m.dump()](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest, "application/json");
    });
    server.Post(R"(/t/[A-Za-z0-9_-]{22}/grants)", [status, answer](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(answer, "application/json");
    });
    server.Get(R"(/t/[A-Za-z0-9_-]{22}/parts/1)", [this, v](const httplib::Request& req, httplib::Response& res) {
      ++parts;
      if (req.get_header_value("X-Download-Grant") != kToken) return void(res.status = 403);
      res.set_content(v.part(1)->toStdString(), "application/octet-stream");
    });
    server.Post(R"(/t/[A-Za-z0-9_-]{22}/grants/([A-Za-z0-9_-]{43})/done)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(_mutex);
                  _done = req.matches[1];
                  res.set_content(R"({"downloadsLeft":0})", "application/json");
                });
    start();
  }
  // The grant reported done, if any.
  std::string done() {
    std::lock_guard lock(_mutex);
    return _done;
  }
  static inline const std::string kToken = std::string(43, 'G');
  std::atomic<int> parts{0};

 private:
  std::mutex _mutex;
  std::string _done;
};

// A grant's answer goes into a request path and a header: a service cannot put anything
// there but a grant's form, and its refusals end the download with their sentences before
// any part is asked for or anything is saved.
TEST(TransferVector, AGrantIsTakenOnlyInItsFormAndItsRefusalsEndTheDownload) {
  const Vector& v = kAll[1];
  const std::string ok = R"({"grant":")" + GrantService::kToken + R"(","expiresAt":"2030-01-01T00:00:00Z","downloadsLeft":0})";
  struct Case {
    int status;
    std::string answer;
    std::optional<ReceiveError::Kind> refusal;  // none: received
  } cases[] = {
      {201, ok, std::nullopt},
      {201, R"({"grant":")" + std::string(41, 'G') + R"(
X: y"})", ReceiveError::Kind::unreadable},
      {201, R"({"grant":")" + std::string(42, 'G') + R"("})", ReceiveError::Kind::unreadable},
      {201, R"({"grant":")" + std::string(42, 'G') + R"(/"})", ReceiveError::Kind::unreadable},
      {201, "not json", ReceiveError::Kind::unreadable},
      {410, R"({"error":"downloads_used","message":"x"})", ReceiveError::Kind::downloadsUsed},
      {403, R"({"error":"grant_expired","message":"x"})", ReceiveError::Kind::grantExpired},
      {410, R"({"error":"revoked","message":"x"})", ReceiveError::Kind::revoked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    GrantService service(v, c.status, c.answer);
    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    Receiver receiver;
    const RemoteFile file = test::wait(receiver.open(ShareLink::parse(
        service.url("/t/" + v.link().id + "#k=" + TransferKeys::b64u(v.link().key)))));
    EXPECT_EQ(file.grant, "required");
    try {
      const QString saved = test::wait(
          receiver.download(file, out.filePath("f"), false, nullptr, [](qint64, qint64) {}), std::chrono::minutes(1));
      EXPECT_FALSE(c.refusal) << "received";
      EXPECT_EQ(readFile(saved), v.plain());
      EXPECT_EQ(service.done(), GrantService::kToken);
    } catch (const ReceiveError& e) {
      EXPECT_EQ(std::optional(e.kind()), c.refusal) << e.what();
      EXPECT_EQ(service.parts, 0);
      EXPECT_TRUE(QDir(out.path()).isEmpty());
    }
  }
}

// The same link with the password as typed: another Unicode form of the same text opens
// it, anything else (or nothing) is refused before a byte is saved.
TEST(TransferVector, ThePasswordTransferOpensOnlyWithItsPassword) {
  const Vector& v = kPasswordVector;
  const QString kept = *v.password();
  const QString decomposed = kept.normalized(QString::NormalizationForm_D);
  ASSERT_NE(decomposed, kept);
  struct Case {
    std::optional<QString> password;
    std::optional<ReceiveError::Kind> refusal;
  } cases[] = {
      {kept, std::nullopt},
      {decomposed, std::nullopt},
      {std::nullopt, ReceiveError::Kind::passwordNeeded},
      {kept.toLower(), ReceiveError::Kind::wrongPassword},
      {kept + " ", ReceiveError::Kind::wrongPassword},
  };
  VectorService service(v, *v.part(1));
  const ShareLink link = ShareLink::parse(service.url("/t/" + v.link().id + "#k=" + TransferKeys::b64u(v.link().key)));
  Receiver receiver;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.value_or("(none)").toStdString());
    try {
      const RemoteFile file = test::wait(receiver.open(link, c.password));
      EXPECT_FALSE(c.refusal) << "opened";
      EXPECT_EQ(file.name, v.name);
      EXPECT_EQ(file.keys.dataKey(), v.keys().dataKey());
    } catch (const ReceiveError& e) {
      EXPECT_EQ(std::optional(e.kind()), c.refusal) << e.what();
      if (e.kind() == ReceiveError::Kind::wrongPassword)
        EXPECT_STREQ(e.what(), "The password is not right. Check it with the sender and try again.");
    }
  }
  // Without its password the link's key alone opens nothing, even told there is none.
  Json stripped = Json::parse(v.manifest().toStdString());
  stripped.erase("password");
  try {
    RemoteFile::fromManifest(v.link(), QByteArray::fromStdString(stripped.dump()), *AeadOpener::best());
    ADD_FAILURE() << "the link's key alone opened a password transfer";
  } catch (const ReceiveError& e) {
    EXPECT_EQ(e.kind(), ReceiveError::Kind::wrongKey);
  }
}

// A hostile manifest's stretching parameters are refused before any stretching: none can
// make a receiver work for hours or take gigabytes.
TEST(TransferVector, PasswordParametersOutsideTheirBoundsAreUnreadable) {
  const Vector& v = kPasswordVector;
  const Json kept = Json::parse(v.manifest().toStdString());
  const QByteArray anyKey(32, 'k');
  const char* salt15 = "4OHi4-Tl5ufo6err7O3u";
  struct Case {
    const char* member;
    Json value;  // null: the member removed
  } cases[] = {
      {"alg", "argon2i13"},      {"alg", nullptr},       {"opslimit", 0},
      {"opslimit", 11},          {"opslimit", "3"},      {"memlimit", 8191},
      {"memlimit", 268435457},   {"memlimit", 1 << 30},  {"salt", salt15},
      {"salt", "4OHi4+Tl5ufo6err7O3u7w"},                {"salt", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + " = " + c.value.dump());
    Json m = kept;
    if (c.value.is_null()) m["password"].erase(c.member);
    else m["password"][c.member] = c.value;
    const QByteArray body = QByteArray::fromStdString(m.dump());
    try {
      RemoteFile::fromManifest(v.link(), body, *AeadOpener::best(), anyKey);
      ADD_FAILURE() << "read";
    } catch (const ReceiveError& e) {
      EXPECT_EQ(e.kind(), ReceiveError::Kind::unreadable);
    }
    EXPECT_THROW(RemoteFile::passwordOf(body), ReceiveError);
  }
  for (const Json& notAnObject : {Json("argon2id13"), Json::array(), Json(nullptr)}) {
    Json m = kept;
    m["password"] = notAnObject;
    EXPECT_THROW(RemoteFile::passwordOf(QByteArray::fromStdString(m.dump())), ReceiveError) << notAnObject.dump();
  }
  // The bounds themselves are this version's.
  Json edge = kept;
  edge["password"]["opslimit"] = 10;
  edge["password"]["memlimit"] = 8192;
  EXPECT_EQ(RemoteFile::passwordOf(QByteArray::fromStdString(edge.dump()))->memlimit, 8192);
}

}  // namespace
