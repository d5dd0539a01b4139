/*
 * Checks how TransferStore keeps transfers between runs: the index in transfers.json, a resume
 * state file for each transfer, the secrets in the keychain, and a lock that tells a second store
 * who holds the transfers. Tests start from an empty folder and compare what the store returns
 * with the files and entries behind it. Saves are under way as soon as they are called and their
 * tasks may be awaited later, so the order among queued writes, a removal and the release of the
 * lock is tested as well.
 */
#include "errors.h"
#include "memory_storage.h"
#include "transfer_store.h"
#include "wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace kavro;
using kavro::test::wait;

namespace {

const QString idA = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA");
const QString idB = QStringLiteral("q83vEjRWeJASNFZ4kBI0Vg");

// Records differ only in id, status and finished chunks, which lets a test recognise the version
// it reads back. The dash in name and path takes non-ASCII text through the round trip, and the
// times carry milliseconds.
TransferRecord record(const QString& id, TransferStatus status, int done = 0) {
  TransferRecord r;
  r.id = id;
  r.name = QStringLiteral("report – final.pdf");
  r.size = 20 * 1024 * 1024;
  r.path = QStringLiteral("/home/u/report – final.pdf");
  r.created = Timestamp::fromIso(QStringLiteral("2026-12-15T08:30:00.123Z"));
  r.expiresAt = Timestamp::fromIso(QStringLiteral("2026-12-22T08:30:00.123Z"));
  r.plan = QStringLiteral("free");
  r.link = QStringLiteral("http://127.0.0.1:8787/t/") + id;
  r.status = status;
  r.doneChunks = done;
  r.chunkCount = 3;
  return r;
}

class TransferStoreTest : public ::testing::Test {
 protected:
  // Init puts the new device id into the keychain, which accepts writes here, so the data folder
  // starts without files.
  void SetUp() override {
    auto platform = std::make_shared<Platform>();
    platform->secureStorage = storage;
    platform->sodiumLoader = std::make_shared<UnavailableSodiumLoader>();
    platform->dataBaseDir = home.path();
    engine = wait(Engine::init(platform, Settings()));
    store = std::make_unique<TransferStore>(engine);
  }
  // Hidden files are included so that a stray temporary file cannot go unnoticed. Tests that
  // compare the whole list do not take the lock, whose file would be listed too.
  QStringList files() const {
    return QDir(engine->dir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  }
  // Goes around the store to plant bytes it would not write itself.
  void writeIndex(const QByteArray& bytes) {
    QFile f(store->_index());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  }
  QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
  }

  QTemporaryDir home;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
  // Declared before the store, so the store is destroyed first.
  std::shared_ptr<Engine> engine;
  std::unique_ptr<TransferStore> store;
};

}  // namespace

TEST_F(TransferStoreTest, NoIndexIsAnEmptyListAndCreatesNothing) {
  EXPECT_TRUE(wait(store->load()).isEmpty());
  EXPECT_EQ(files(), QStringList());  // the device id went to the keychain
}

TEST_F(TransferStoreTest, SaveReplacesTheIndexAndLoadReadsItBack) {
  // The ids are not in alphabetical order, so a store that sorted them would fail the comparison
  // below.
  const QList<TransferRecord> records{record(idB, TransferStatus::uploading, 1),
                                      record(idA, TransferStatus::ready, 3)};
  wait(store->save(records));
  EXPECT_EQ(files(), QStringList{"transfers.json"});  // no .tmp left
  const QByteArray text = readFile(store->_index());
  EXPECT_TRUE(text.startsWith("[{\"id\":\"q83vEjRWeJASNFZ4kBI0Vg\",")) << text.toStdString();
  EXPECT_FALSE(text.contains('\n'));

  const auto loaded = wait(store->load());
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0].toJson(), records[0].toJson());
  EXPECT_EQ(loaded[1].toJson(), records[1].toJson());

  wait(store->save({}));
  // An empty list is written as an empty array; the index file is not removed.
  EXPECT_EQ(readFile(store->_index()), "[]");
}

TEST_F(TransferStoreTest, AnUnreadableIndexIsMovedAside) {
  // One good record and one whose status is about to become an unknown word. A single bad record
  // makes the whole index unreadable, so the good one is not loaded either.
  QByteArray badStatus = QByteArray::fromStdString(
      Json::array({record(idA, TransferStatus::ready).toJson(), record(idB, TransferStatus::paused).toJson()}).dump());
  badStatus.replace("\"paused\"", "\"lost\"");
  // In turn: a wrong outer type, a wrong element type, no JSON, a record without its fields,
  // invalid UTF-8, the unknown status, and an empty file.
  const QByteArray cases[] = {"{}", "[1]", "not json", "[{\"id\":\"x\"}]", "\"\xff\xfe\"", badStatus, ""};
  for (const QByteArray& bad : cases) {
    // Clears what the previous case set aside, so that exactly one file is expected afterwards.
    for (const QString& f : files()) QFile::remove(engine->file(f));
    writeIndex(bad);
    EXPECT_TRUE(wait(store->load()).isEmpty()) << bad.toStdString();
    const QStringList left = files();
    ASSERT_EQ(left.size(), 1) << bad.toStdString();
    EXPECT_TRUE(QRegularExpression("^transfers\\.json\\.corrupt-[0-9]{13}$").match(left[0]).hasMatch())
        << left[0].toStdString();
    EXPECT_EQ(readFile(engine->file(left[0])), bad);  // kept as it was
  }
  // The next save starts a fresh index beside the set-aside one.
  wait(store->save({record(idA, TransferStatus::ready)}));
  EXPECT_EQ(wait(store->load()).size(), 1);
  // The new index and the file set aside by the last case.
  EXPECT_EQ(files().size(), 2);
}

TEST_F(TransferStoreTest, OverlappingSavesLeaveTheLastStarted) {
  // Started without waiting, as the controller does; all run at once.
  std::vector<QCoro::Task<void>> saves;
  std::vector<QList<TransferRecord>> versions;
  for (int n = 0; n < 60; ++n) {
    QList<TransferRecord> records;
    // Versions hold 1 to 7 records, so neighbours differ in length. The last one, n = 59, has 59 %
    // 7 + 1 = 4 records with doneChunks 59; the one before it has 3. A stale or mixed file would
    // show in the size, the count or the parsing.
    for (int k = 0; k <= n % 7; ++k) records << record(idA, TransferStatus::uploading, n);
    versions.push_back(records);
    saves.push_back(store->save(records));
  }
  // Saves overtaken by a later one must still end without an error.
  for (auto& s : saves) EXPECT_NO_THROW(wait(std::move(s)));
  const auto loaded = wait(store->load());
  ASSERT_EQ(loaded.size(), versions.back().size());
  EXPECT_EQ(loaded[0].doneChunks, 59);
  EXPECT_EQ(files(), QStringList{"transfers.json"});

  std::vector<QCoro::Task<void>> states;
  for (int part = 0; part < 100; ++part) {
    UploadState state(idB, QStringLiteral("upload-1"));
    // Each state contains the parts of the one before plus one more, so only the last has all 100,
    // numbered 0 to 99.
    for (int i = 0; i <= part; ++i) state.done[i] = QStringLiteral("\"etag-%1\"").arg(i);
    states.push_back(store->saveState(state));
  }
  for (auto& s : states) EXPECT_NO_THROW(wait(std::move(s)));
  const auto state = wait(store->loadState(idB));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->done.size(), 100u);
  EXPECT_EQ(state->done.at(99), u"\"etag-99\"");
  EXPECT_FALSE(QFile::exists(store->stateFile(idB) + ".tmp"));

  // A completed upload forgets its state while part saves may still be queued: the
  // removal comes after them and is not undone by them.
  std::vector<QCoro::Task<void>> late;
  for (int part = 0; part < 20; ++part) {
    UploadState pending(idB, QStringLiteral("upload-1"));
    pending.done[part] = QStringLiteral("\"etag\"");
    late.push_back(store->saveState(pending));
  }
  // Called after the twenty saves but before any of them is awaited, so the removal has to queue
  // behind them.
  auto forgetting = store->forgetState(idB);
  for (auto& s : late) EXPECT_NO_THROW(wait(std::move(s)));
  wait(std::move(forgetting));
  EXPECT_FALSE(QFile::exists(store->stateFile(idB)));
}

// A controller that closes lets its store go while the last saves may still run: whoever
// takes the transfers over next must find them written.
TEST_F(TransferStoreTest, TheLockIsLetGoOnlyOnceTheWritesStartedBeforeHaveEnded) {
  ASSERT_EQ(store->lockOrHolder(), std::nullopt);
  QList<TransferRecord> records;
  // Makes the index large enough that the save should still be running when the lock is given up.
  for (int n = 0; n < 2000; ++n) records << record(idA, TransferStatus::ready);
  auto saving = store->save(records);
  auto stating = store->saveState(UploadState(idB, QStringLiteral("upload-1")));
  store->unlock();
  TransferStore next(engine);
  // The release is pending, so a second store in the same process is still told the holder's
  // process id, which is this one.
  EXPECT_EQ(next.lockOrHolder(), QCoreApplication::applicationPid());
  wait(std::move(saving));
  wait(std::move(stating));
  // Both writes have ended, so the lock is free and this call takes it. The full list is there for
  // the new holder.
  EXPECT_EQ(next.lockOrHolder(), std::nullopt);
  EXPECT_EQ(wait(next.load()).size(), records.size());

  // A store that goes holds the lock no longer than its writes either.
  store = std::make_unique<TransferStore>(engine);
  TransferStore after(engine);
  // This store has no writes of its own under way, so the lock is free at once for the next line.
  next.unlock();
  ASSERT_EQ(store->lockOrHolder(), std::nullopt);
  auto last = store->save({});
  // The task outlives its store: the write goes on and keeps the lock until it ends.
  store.reset();
  EXPECT_EQ(after.lockOrHolder(), QCoreApplication::applicationPid());
  wait(std::move(last));
  EXPECT_EQ(after.lockOrHolder(), std::nullopt);
  // The empty list replaced the 2000 records, so the last save of the destroyed store did reach
  // the disk.
  EXPECT_TRUE(wait(after.load()).isEmpty());
}

TEST_F(TransferStoreTest, ResumeStatesRoundTripAndBadOnesReadAsAbsent) {
  EXPECT_EQ(store->stateFile(idA), engine->dir() + "/" + idA + ".upload.json");
  EXPECT_EQ(wait(store->loadState(idA)), std::nullopt);

  UploadState state(idA, QStringLiteral("mpu-7"));
  // Part 2 finishes before part 0. A container ordered by part number would put 0 first and fail
  // the check on begin() below.
  state.done[2] = QStringLiteral("e2");
  state.done[0] = QStringLiteral("e0");
  wait(store->saveState(state));
  const auto loaded = wait(store->loadState(idA));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->encode(), state.encode());
  EXPECT_EQ(loaded->done.begin()->first, 2);  // finishing order kept

  // Covers text that is no JSON, an object that parses but is not accepted as a state, invalid
  // UTF-8 and an empty file.
  for (const QByteArray& garbage : {QByteArray("not json"), QByteArray(R"({"v":2,"id":"x","done":{}})"),
                                    QByteArray("\xff\xfe"), QByteArray()}) {
    QFile f(store->stateFile(idA));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(garbage);
    f.close();
    EXPECT_EQ(wait(store->loadState(idA)), std::nullopt) << garbage.toStdString();
    // Unlike a bad index, a bad state is not moved aside.
    EXPECT_TRUE(QFile::exists(store->stateFile(idA)));  // left where it is
  }
  wait(store->forgetState(idA));
  EXPECT_FALSE(QFile::exists(store->stateFile(idA)));
  EXPECT_NO_THROW(wait(store->forgetState(idA)));  // nothing to forget
}

TEST_F(TransferStoreTest, SecretsLiveInTheKeychainOnly) {
  wait(store->putSecrets(idA, "key-fragment", "owner-token", "mpu-1"));
  EXPECT_EQ(storage->entries().value("k:" + idA), "key-fragment");
  EXPECT_EQ(storage->entries().value("o:" + idA), "owner-token");
  EXPECT_EQ(storage->entries().value("u:" + idA), "mpu-1");
  EXPECT_EQ(wait(store->key(idA)), QStringLiteral("key-fragment"));
  EXPECT_EQ(wait(store->ownerToken(idA)), QStringLiteral("owner-token"));
  EXPECT_EQ(wait(store->uploadId(idA)), QStringLiteral("mpu-1"));
  EXPECT_EQ(wait(store->key(idB)), std::nullopt);
  EXPECT_EQ(wait(store->passwordKey(idA)), std::nullopt);  // no password: no entry
  EXPECT_FALSE(storage->entries().contains("p:" + idA));
  // The optional last argument is the password key. It gets an entry of its own under "p:", which
  // forgetSecrets has to remove with the others.
  wait(store->putSecrets(idB, "k-b", "o-b", "u-b", QStringLiteral("stretched")));
  EXPECT_EQ(wait(store->passwordKey(idB)), QStringLiteral("stretched"));
  wait(store->forgetSecrets(idB));
  EXPECT_FALSE(storage->entries().contains("p:" + idB));

  wait(store->saveState(UploadState(idA, QStringLiteral("mpu-1"))));
  // Forgetting the secrets also deletes the resume state saved just before.
  wait(store->forgetSecrets(idA));
  // The device id belongs to the engine, not to a transfer, so it may remain.
  EXPECT_TRUE(storage->entries().isEmpty() ||
              storage->entries().keys() == QStringList{"device-id"});
  EXPECT_FALSE(QFile::exists(store->stateFile(idA)));
  EXPECT_NO_THROW(wait(store->forgetSecrets(idB)));  // nothing stored: still fine

  storage->setFailReads(true);  // a failing keychain is not a missing entry
  // If this read as nullopt, a keychain failure would look like a transfer without a key.
  EXPECT_THROW(wait(store->key(idA)), SecureStorageError);
  // Reads work again, so the next exception can only come from the refused write.
  storage->setFailReads(false);
  storage->setRefuseWrites(true);
  EXPECT_THROW(wait(store->putSecrets(idB, "k", "o", "u")), SecureStorageError);
}

TEST_F(TransferStoreTest, IdsThatAreNotTransferIdsAreRefused) {
  // Ids one character too short or too long, ids with a character outside the URL-safe alphabet,
  // "pending-" without digits or with something else after them, paths, and the name of another
  // file in the folder. Ids become part of file names, so a slash or ".." could lead out of the
  // folder.
  const QString bad[] = {"",         "../transfers", "AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA",
                         "AAAAAAAAAAAAAAAAAAAA/A", "AAAAAAAAAAAAAAAAAAAA+A", "pending-", "pending-12a",
                         "pending-1/../x", "device-id"};
  const auto entriesBefore = storage->entries();
  for (const QString& id : bad) {
    SCOPED_TRACE(id.toStdString());
    // stateFile throws directly, while the errors of the calls below come out when their tasks are
    // awaited.
    EXPECT_THROW(store->stateFile(id), std::invalid_argument);
    EXPECT_THROW(wait(store->saveState(UploadState(id, std::nullopt))), std::invalid_argument);
    EXPECT_THROW(wait(store->loadState(id)), std::invalid_argument);
    EXPECT_THROW(wait(store->forgetState(id)), std::invalid_argument);
    EXPECT_THROW(wait(store->putSecrets(id, "k", "o", "u")), std::invalid_argument);
    EXPECT_THROW(wait(store->forgetSecrets(id)), std::invalid_argument);
    EXPECT_THROW(wait(store->key(id)), std::invalid_argument);
  }
  // The refusal must come before anything is stored: the keychain is as it was and the folder has
  // no files.
  EXPECT_EQ(storage->entries(), entriesBefore);
  EXPECT_EQ(files(), QStringList());
  // The temporary id of a transfer being prepared is fine.
  EXPECT_NO_THROW(wait(store->saveState(UploadState("pending-1734251400123456", std::nullopt))));
}
