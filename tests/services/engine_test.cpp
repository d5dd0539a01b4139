/*
 * Checks what starting an Engine over a given Platform yields: the device id and where it is kept,
 * the choice of AEAD, the data folder with its permissions, and the API client's token. A test
 * first prepares the in-memory keychain, the temporary folder or the platform's settings, then
 * starts an engine and inspects what it reports and what it left behind. Keychain and folder
 * belong to the fixture rather than to an engine, so a second start within a test finds what the
 * first one stored.
 */
#include "engine.h"
#include "errors.h"
#include "loopback.h"
#include "memory_storage.h"
#include "transfer_store.h"
#include "wait.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <mutex>

#include <sys/stat.h>

using namespace kavro;
using kavro::test::wait;

namespace {

class EngineTest : public ::testing::Test {
 protected:
  // A new Platform stands for a new process over the same disk and keychain.
  std::shared_ptr<Platform> newProcess() {
    auto platform = std::make_shared<Platform>();
    platform->secureStorage = storage;
    platform->sodiumLoader = std::make_shared<SystemSodiumLoader>();
    platform->dataBaseDir = home.path();
    return platform;
  }
  // Blocks until init has ended. An exception from init comes out of this call, which the
  // FileError test relies on. Tests that need an altered platform pass their own.
  std::shared_ptr<Engine> start(std::shared_ptr<Platform> platform = nullptr) {
    return wait(Engine::init(platform ? platform : newProcess(), Settings()));
  }
  QString deviceIdFile() const { return home.path() + "/KAVROFerrow/device-id"; }
  // Makes the folder first, because no engine has run yet when tests call this. The file is
  // closed, and so flushed, when f goes out of scope, before start() reads it.
  void writeDeviceIdFile(const QByteArray& text) {
    QDir().mkpath(home.path() + "/KAVROFerrow");
    QFile f(deviceIdFile());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  // The marker keeps a missing file apart from an empty one in comparisons.
  QByteArray readDeviceIdFile() const {
    QFile f(deviceIdFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }

  QTemporaryDir home;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
};

// Sets the process's umask for a test's length.
class Umask {
 public:
  // umask() returns the mask it replaces, which is the only way to learn the old one. The mask
  // belongs to the whole process, so the destructor has to put it back even when an ASSERT leaves
  // the test early.
  explicit Umask(mode_t mask) : _saved(::umask(mask)) {}
  ~Umask() { ::umask(_saved); }

 private:
  mode_t _saved;
};

// The permission bits of path itself (not of what a link points at) in octal, "missing" when
// there is nothing.
std::string modeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return "missing";
  // The mask drops the file type bits and keeps the permissions: a regular file with mode 0100644
  // gives "644".
  return QString::number(st.st_mode & 07777, 8).toStdString();
}

// 22 characters of the URL-safe base64 alphabet are what 16 bytes take without padding: 128 bits
// at 6 per character, rounded up.
const QRegularExpression newDeviceId(QStringLiteral("^[A-Za-z0-9_-]{22}$"));

}  // namespace

TEST_F(EngineTest, DeviceIdFromTheKeychainLeavesTheFileAlone) {
  // The two places hold different ids, so the result shows which one wins.
  storage->entries()["device-id"] = "from-keychain";
  writeDeviceIdFile("from-file");
  EXPECT_EQ(start()->deviceId(), u"from-keychain");
  EXPECT_EQ(readDeviceIdFile(), "from-file");
}

TEST_F(EngineTest, DeviceIdFromTheFileWhenTheKeychainHasNone) {
  struct Case { std::optional<QString> keychain; bool failReads; };
  // Three ways for the keychain to give no id: an empty entry, no entry, and reads that fail.
  for (const Case& c : {Case{QString(""), false}, Case{std::nullopt, false}, Case{std::nullopt, true}}) {
    storage->entries().clear();
    if (c.keychain) storage->entries()["device-id"] = *c.keychain;
    storage->setFailReads(c.failReads);
    // The blanks and the line end must be trimmed off, leaving "abc".
    writeDeviceIdFile("  abc\n");
    EXPECT_EQ(start()->deviceId(), u"abc");
    // Not copied into the keychain.
    EXPECT_EQ(storage->entries().value("device-id", "<none>"), c.keychain.value_or("<none>"));
  }
}

TEST_F(EngineTest, NewDeviceIdGoesToTheKeychain) {
  const QString id = start()->deviceId();
  EXPECT_TRUE(newDeviceId.match(id).hasMatch()) << id.toStdString();
  EXPECT_EQ(storage->entries().value("device-id"), id);
  EXPECT_FALSE(QFile::exists(deviceIdFile()));
  EXPECT_EQ(start()->deviceId(), id);  // next start
}

TEST_F(EngineTest, RefusingKeychainKeepsTheDeviceIdInTheFile) {
  storage->setRefuseWrites(true);
  const QString id = start()->deviceId();
  EXPECT_TRUE(newDeviceId.match(id).hasMatch()) << id.toStdString();
  EXPECT_FALSE(storage->entries().contains("device-id"));
  EXPECT_EQ(readDeviceIdFile(), id.toUtf8());  // plain text, no line end
  EXPECT_FALSE(QFile::exists(deviceIdFile() + ".tmp"));
  // The next start finds nothing in the keychain and the same id in the file.
  EXPECT_EQ(start()->deviceId(), id);
}

TEST_F(EngineTest, PicksOpensslThenLibsodiumOrFallsBackSilently) {
  // Compares the start of the name only, since the rest depends on the installed library.
  EXPECT_TRUE(start()->aead()->name().startsWith(u"OpenSSL 3.")) << start()->aead()->name().toStdString();

  auto withoutOpenssl = newProcess();
  // Switches off the first choice alone. The platform still has the system loader, so this step
  // needs a libsodium that can be found on the machine.
  withoutOpenssl->opensslSealing = false;
  const QString sodiumName = start(withoutOpenssl)->aead()->name();
  EXPECT_TRUE(sodiumName.startsWith(u"libsodium ") && sodiumName.endsWith(u" (FFI)"))
      << sodiumName.toStdString();

  const QString portable = PortableAead().name();
  // Libsodium can be absent in three ways: a loader that offers none, a loader given a library
  // name that does not exist, and no loader at all. Each must end in the portable cipher without
  // init throwing.
  for (std::shared_ptr<SodiumLoader> loader :
       {std::shared_ptr<SodiumLoader>(std::make_shared<UnavailableSodiumLoader>()),
        std::shared_ptr<SodiumLoader>(std::make_shared<SystemSodiumLoader>(
            QStringList{QStringLiteral("libkavro-no-such-sodium.so")})),
        std::shared_ptr<SodiumLoader>()}) {
    auto platform = newProcess();
    platform->opensslSealing = false;
    platform->sodiumLoader = loader;
    EXPECT_EQ(start(platform)->aead()->name(), portable);
  }
}

TEST_F(EngineTest, DataFolderFollowsXdgDataHome) {
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  qputenv("XDG_DATA_HOME", home.path().toUtf8() + "/xdg");
  auto platform = newProcess();
  // With no base folder set, the engine has to take it from the environment.
  platform->dataBaseDir.clear();
  const auto engine = start(platform);
  // Restored before the checks. A null value means the variable was unset and an empty one that it
  // was set to nothing, so the two need different calls.
  if (saved.isNull()) qunsetenv("XDG_DATA_HOME"); else qputenv("XDG_DATA_HOME", saved);
  EXPECT_EQ(engine->dir(), home.path() + "/xdg/KAVROFerrow");
  EXPECT_TRUE(QFileInfo(engine->dir()).isDir());
  EXPECT_EQ(engine->file("transfers.json"), home.path() + "/xdg/KAVROFerrow/transfers.json");
}

TEST_F(EngineTest, FailsWhenTheDataFolderCannotBeMade) {
  QFile blocker(home.path() + "/KAVROFerrow");  // a file where the folder should be
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_THROW(start(), FileError);
}

TEST_F(EngineTest, TheDataFolderAndItsFilesAreTheOwnersOnly) {
  // Files are created with 0666 less this mask, which gives the 644 asserted below. Under a
  // stricter mask they would start out closed and the test would prove nothing.
  const Umask everyday(022);
  // What an older version left: an open folder with open files, and a link to a file
  // outside it, which is not the folder's to change.
  const QString dir = home.path() + "/KAVROFerrow";
  const QString outside = home.path() + "/elsewhere.txt";
  const QString names[] = {"transfers.json", "transfers.json.tmp",
                           "AAAAAAAAAAAAAAAAAAAAAA.upload.json", "device-id", "transfers.lock"};
  ASSERT_TRUE(QDir().mkpath(dir));
  ASSERT_EQ(::chmod(QFile::encodeName(dir), 0755), 0);
  for (const QString& path : {outside, dir + "/" + names[0], dir + "/" + names[1],
                              dir + "/" + names[2], dir + "/" + names[3], dir + "/" + names[4]}) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("abc");
    f.close();
    ASSERT_EQ(modeOf(path), "644");
  }
  ASSERT_TRUE(QFile::link(outside, dir + "/link"));

  const auto engine = start();
  EXPECT_EQ(engine->deviceId(), u"abc");
  EXPECT_EQ(modeOf(dir), "700");
  for (const QString& name : names)
    EXPECT_EQ(modeOf(dir + "/" + name), "600") << name.toStdString();
  // chmod follows links, so tightening each entry of the folder without skipping links would have
  // changed this file too.
  EXPECT_EQ(modeOf(outside), "644");

  // What the store writes from now on, also over a stale temporary file open to others.
  TransferStore store(engine);
  // Init has just tightened this file, so it is opened up again. The lock is removed so that the
  // store has to create it anew.
  ASSERT_EQ(::chmod(QFile::encodeName(dir + "/transfers.json.tmp"), 0644), 0);
  QFile::remove(dir + "/transfers.lock");
  EXPECT_EQ(store.lockOrHolder(), std::nullopt);
  wait(store.save({}));
  wait(store.saveState(
      UploadState(QStringLiteral("q83vEjRWeJASNFZ4kBI0Vg"), QStringLiteral("mpu-1"))));
  for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
    // The listing includes links to files, and modeOf would report the link's own mode.
    if (name == u"link") continue;
    EXPECT_EQ(modeOf(dir + "/" + name), "600") << name.toStdString();
  }
  EXPECT_TRUE(QFile::exists(dir + "/q83vEjRWeJASNFZ4kBI0Vg.upload.json"));

  // A folder made now, with the parents it needs, and a device-id file the keychain refused.
  storage->setRefuseWrites(true);
  auto platform = newProcess();
  platform->dataBaseDir = home.path() + "/new/base";
  const auto fresh = start(platform);
  // Each parent made on the way must be closed as well, not just the last folder.
  for (const QString& folder : {home.path() + "/new", platform->dataBaseDir, fresh->dir()})
    EXPECT_EQ(modeOf(folder), "700") << folder.toStdString();
  EXPECT_EQ(modeOf(fresh->file("device-id")), "600");
}

TEST_F(EngineTest, ApiClientCarriesTheStoredTokenOrNone) {
  // The handler runs on a server thread, so the list it fills is guarded.
  std::mutex mutex;
  std::vector<std::string> authorizations;
  Loopback server;  // after what its handler uses, so it stops first
  server.server.Get("/v1/me", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    authorizations.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization")
                                                             : "<none>");
    res.set_content(R"({"plan":"free","maxBytes":2147483648,"ttlSeconds":604800,"maxActive":3,"signedIn":false})",
                    "application/json");
  });
  server.start();
  Settings settings;
  settings.apiBase = server.url();

  auto signedOut = wait(Engine::init(newProcess(), settings));
  EXPECT_EQ(signedOut->api()->token(), std::nullopt);
  EXPECT_EQ(wait(signedOut->api()->me()).plan, u"free");

  storage->entries()["halcyra-token"] = "tok-123";
  auto signedIn = wait(Engine::init(newProcess(), settings));
  EXPECT_EQ(signedIn->api()->token(), QStringLiteral("tok-123"));
  wait(signedIn->api()->me());

  storage->setFailReads(true);  // an unreadable keychain is no token
  auto unreadable = wait(Engine::init(newProcess(), settings));
  EXPECT_EQ(unreadable->api()->token(), std::nullopt);

  std::lock_guard lock(mutex);
  // Exactly two entries: the third engine makes no call, and starting an engine does not ask for
  // the account by itself.
  EXPECT_EQ(authorizations, (std::vector<std::string>{"<none>", "Bearer tok-123"}));
}
