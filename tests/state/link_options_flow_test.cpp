// A send with link options through the real controller, services and core against a
// scripted service: the options go to the service only where it announces them, the
// record keeps what was chosen, and a password becomes part of every key the parts and
// the description are sealed under, also on a resume.

#include "app_fixture.h"
#include "scripted_service.h"

#include "aead_open.h"
#include "chunk_cipher.h"
#include "errors.h"
#include "keys.h"
#include "layout.h"
#include "manifest.h"

#include <gmock/gmock.h>

#include <QTemporaryDir>

using namespace kavro;
using namespace kavro::test;
using ::testing::HasSubstr;

namespace {

constexpr qint64 MiB = 1 << 20;

class LinkOptionsFlow : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  ScriptedService api;

  QString path(const QString& name) const { return dir.filePath(name); }
  std::unique_ptr<App> app() { return std::make_unique<App>(dir.filePath("data"), storage, api.http.url()); }

  // Whether part n (from 1) as stored opens under keys.
  bool partOpens(const TransferKeys& keys, qint64 size, int n) {
    const ChunkLayout layout(size);
    const ChunkCipher cipher(keys, layout, std::make_shared<PortableAead>());
    const std::string sealed = api.partBody(n);
    return AeadOpener::portable()
        ->open(keys.dataKey(), cipher.nonce(n - 1), QByteArray::fromStdString(sealed), cipher.aad(n - 1))
        .has_value();
  }
};

SendOptions everyOption() {
  SendOptions options;
  options.link = {3600, 2};
  options.password = QStringLiteral("correct horse");
  return options;
}

}  // namespace

TEST_F(LinkOptionsFlow, AnOptionTheServiceDoesNotAnnounceSendsNothing) {
  const QString file = writeFile(path("report.pdf"), 1000);
  struct Case {
    std::optional<nlohmann::json> features;  // absent: an older service without the member
    SendOptions options;
    const char* named;
  };
  SendOptions expiry, limit, password;
  expiry.link.expiresIn = 3600;
  limit.link.maxDownloads = 1;
  password.password = QStringLiteral("pw");
  const std::vector<Case> cases = {
      {std::nullopt, expiry, "links that expire sooner"},
      {nlohmann::json::array(), limit, "a limit on downloads"},
      {nlohmann::json{"expiry", "download-limit", "download-stats"}, password, "passwords"},
      {nlohmann::json{"password"}, everyOption(), "links that expire sooner"},
  };
  auto a = app();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    if (c.features) api.announce(*c.features);
    const auto error = failureOf(a->transfers().send(file, {}, c.options));
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const StateError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named));
      EXPECT_THAT(e.what(), HasSubstr("nothing was sent"));
    } catch (...) {
      ADD_FAILURE() << "not the sentence for a missing feature";
    }
  }
  EXPECT_EQ(api.creates(), 0);
  EXPECT_TRUE(a->state().records.isEmpty());

  // Without options a service that announces nothing sends as it always did.
  const TransferRecord sent = wait(a->transfers().send(file));
  EXPECT_EQ(sent.status, TransferStatus::ready);
  const auto body = api.lastCreate();
  EXPECT_FALSE(body.contains("expiresIn"));
  EXPECT_FALSE(body.contains("maxDownloads"));
  EXPECT_FALSE(body["manifest"].contains("password"));
  EXPECT_FALSE(sent.expiresIn || sent.maxDownloads || sent.password);
}

TEST_F(LinkOptionsFlow, ChosenOptionsReachTheServiceAndThePasswordIsPartOfTheKeys) {
  api.announce({"expiry", "download-limit", "password", "download-stats"});
  const qint64 size = 8 * MiB + 3;  // two parts
  const QString file = writeFile(path("plans.odt"), size);
  auto a = app();
  const TransferRecord sent = wait(a->transfers().send(file, {}, everyOption()));
  ASSERT_EQ(sent.status, TransferStatus::ready);

  const auto body = api.lastCreate();
  EXPECT_EQ(body["expiresIn"], 3600);
  EXPECT_EQ(body["maxDownloads"], 2);
  // Last in the body, after every member a service without options knows.
  auto last = body.items().begin();
  for (auto it = body.items().begin(); it != body.items().end(); ++it) last = it;
  EXPECT_EQ(last.key(), "maxDownloads");
  const auto stretch = PasswordStretch::fromJson(body["manifest"]["password"]);
  ASSERT_TRUE(stretch) << body["manifest"].dump();
  EXPECT_EQ(stretch->opslimit, 3);
  EXPECT_EQ(stretch->memlimit, 67108864);

  EXPECT_EQ(sent.expiresIn, 3600);
  EXPECT_EQ(sent.maxDownloads, 2);
  EXPECT_TRUE(sent.password);
  // Neither the password nor anything that tests it is kept in clear: only its stretched
  // key, in the keychain beside the link's key.
  const QByteArray stretched = stretch->stretch(QStringLiteral("correct horse"));
  EXPECT_EQ(storage->entries().value("p:" + sent.id), TransferKeys::b64u(stretched));
  const QString index = QString::fromUtf8(readAll(a->dataFolder() + "/transfers.json"));
  EXPECT_FALSE(index.contains("correct horse"));

  const auto link = wait(a->transfers().shareLink(sent.id));
  ASSERT_TRUE(link);
  const QByteArray key = TransferKeys::fromB64u(link->section("#k=", 1));
  const QByteArray id = TransferKeys::fromB64u(sent.id);
  const TransferKeys withPassword = TransferKeys::derive(key, id, stretched);
  const TransferKeys linkAlone = TransferKeys::derive(key, id);
  const TransferKeys otherPassword =
      TransferKeys::derive(key, id, stretch->stretch(QStringLiteral("correct horsE")));
  for (int n : {1, 2}) {
    EXPECT_TRUE(partOpens(withPassword, size, n)) << n;
    EXPECT_FALSE(partOpens(linkAlone, size, n)) << n;
    EXPECT_FALSE(partOpens(otherPassword, size, n)) << n;
  }
  const QByteArray meta = TransferKeys::fromB64u(QString::fromStdString(body["manifest"]["meta"]));
  const QByteArray nonce = ChunkCipher::makeNonce(id, format::kMetaCounter);
  EXPECT_TRUE(AeadOpener::portable()->open(withPassword.metaKey(), nonce, meta, Manifest::_aad(id)));
  EXPECT_FALSE(AeadOpener::portable()->open(linkAlone.metaKey(), nonce, meta, Manifest::_aad(id)));
}

TEST_F(LinkOptionsFlow, AResumeSealsTheRestUnderThePasswordsKeysAndNeedsItsStretchedKey) {
  api.announce({"password"});
  const qint64 size = 16 * MiB + 1;  // three parts
  const QString file = writeFile(path("video.mkv"), size);
  SendOptions options;
  options.password = QStringLiteral("s3cret");
  api.answerPuts([](int n) { return n == 3 ? 500 : 200; });
  auto a = app();
  ASSERT_TRUE(failureOf(a->transfers().send(file, {}, options)));
  const TransferRecord failed = a->state().records.first();
  ASSERT_EQ(failed.status, TransferStatus::failed);

  // Without the stretched key the rest cannot be sealed as the first parts were.
  const QString entry = "p:" + failed.id;
  const QString kept = storage->entries().value(entry);
  ASSERT_FALSE(kept.isEmpty());
  wait(storage->remove(entry));
  wait(a->transfers().resume(failed.id));
  EXPECT_EQ(a->record(failed.id).failure, FailureKind::keyGone);
  EXPECT_EQ(api.stored().size(), 2u);

  wait(storage->write(entry, kept));
  api.answerPuts(nullptr);
  wait(a->transfers().resume(failed.id));
  ASSERT_EQ(a->record(failed.id).status, TransferStatus::ready);
  const auto link = wait(a->transfers().shareLink(failed.id));
  const auto stretch = PasswordStretch::fromJson(api.lastCreate()["manifest"]["password"]);
  const TransferKeys keys = TransferKeys::derive(TransferKeys::fromB64u(link->section("#k=", 1)),
                                                 TransferKeys::fromB64u(failed.id),
                                                 stretch->stretch(QStringLiteral("s3cret")));
  for (int n : {1, 2, 3}) EXPECT_TRUE(partOpens(keys, size, n)) << n;
}
