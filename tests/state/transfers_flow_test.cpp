// Whole flows through the real controller, services and core: against the reference
// transfer service where the happy path is the point, against a scripted service where a
// fault must be forced at a chosen moment.

#include "app_fixture.h"
#include "failures.h"
#include "transfer_rows.h"
#include "scripted_service.h"

#include "chunk_cipher.h"
#include "keys.h"
#include "sodium.h"
#include "reference_service.h"

#include <gmock/gmock.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

using namespace kavro;
using namespace kavro::test;

namespace {

constexpr qint64 MiB = 1 << 20;

// Gives each test a fresh folder and an in-memory keychain. Both outlive the App objects, so a
// test can destroy one App and build another to play a restart that finds the same files and
// secrets.
class TransfersFlow : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();

  QString path(const QString& name) const { return dir.filePath(name); }
  // True if even one of the three keychain entries kept for a transfer is left, so a false result
  // proves that all of them are gone.
  bool hasSecrets(const QString& id) const {
    for (const char* prefix : {"k:", "o:", "u:"})
      if (storage->entries().contains(prefix + id)) return true;
    return false;
  }
  // Uses the same data folder and keychain on each call. Two Apps alive at once therefore act as
  // two programs on the same transfers, of which the second only reads.
  std::unique_ptr<App> app(const QString& apiBase) {
    return std::make_unique<App>(dir.filePath("data"), storage, apiBase);
  }
};

class ReferenceFlow : public TransfersFlow {
 protected:
  // The service stores in a folder of its own below the test's folder, and it outlives the Apps a
  // test creates, so a second App finds what the first one sent.
  void SetUp() override { service = std::make_unique<ReferenceService>(dir.filePath("server")); }
  QString base() const { return service->base(); }

  // Opens the stored parts with the key of the share link, as a receiver does.
  QByteArray receive(const QString& shareLink, const TransferRecord& r) {
    const QString fragment = shareLink.section("#k=", 1);
    const auto keys = TransferKeys::derive(TransferKeys::fromB64u(fragment),
                                           TransferKeys::fromB64u(r.id));
    const ChunkLayout layout(r.size);
    const ChunkCipher cipher(keys, layout, std::make_shared<PortableAead>());
    const auto sodium = Sodium::load();
    QByteArray plain;
    for (qint64 i = 0; i < layout.count(); ++i) {
      // Chunks count from 0 and stored parts from 1, so chunk 0 is read from part 1. A missing
      // part file reads as empty, which is too short to hold an authentication tag and so fails to
      // open.
      std::ifstream in(service->storage().disk()->partPath(r.id.toStdString(), i + 1), std::ios::binary);
      const std::string sealed((std::istreambuf_iterator<char>(in)), {});
      QByteArray out(layout.plainSize(i), Qt::Uninitialized);
      unsigned long long outLen = 0;
      const QByteArray nonce = cipher.nonce(i), aad = cipher.aad(i);
      // Decryption also verifies: a non-zero result means that the key, nonce, associated data or
      // sealed bytes do not belong together.
      if (sodium->aead_xchacha20poly1305_ietf_decrypt(
              reinterpret_cast<unsigned char*>(out.data()), &outLen, nullptr,
              reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
              reinterpret_cast<const unsigned char*>(aad.constData()), aad.size(),
              reinterpret_cast<const unsigned char*>(nonce.constData()),
              reinterpret_cast<const unsigned char*>(keys.dataKey().constData())) != 0)
        return "part " + QByteArray::number(i) + " does not open";
      plain += out;
    }
    return plain;
  }

  std::unique_ptr<ReferenceService> service;
};

}  // namespace

TEST_F(ReferenceFlow, SendsToReadyRevokesAndRemoves) {
  auto a = app(base());
  // One full chunk of 8 MiB and a second one of 5 bytes, hence the two parts expected below.
  const QString file = writeFile(path("Report.PDF"), 8 * MiB + 5);

  const TransferRecord sent = wait(a->transfers().send(file));
  EXPECT_EQ(sent.status, TransferStatus::ready);
  EXPECT_EQ(sent.chunkCount, 2);
  EXPECT_EQ(sent.doneChunks, 2);
  EXPECT_EQ(sent.name, "Report.PDF");
  EXPECT_TRUE(a->state().progress.isEmpty());
  EXPECT_FALSE(a->transfers().isRunning(sent.id));

  // Secrets in the keychain, nothing of them on disk; no resume state once complete.
  for (const char* prefix : {"k:", "o:", "u:"})
    EXPECT_TRUE(storage->entries().contains(prefix + sent.id)) << prefix;
  const QByteArray index = readAll(a->dataFolder() + "/transfers.json");
  EXPECT_TRUE(index.contains("\"status\":\"ready\""));
  // The index must not contain the link's key, which is taken here from the keychain entry to
  // search for it.
  EXPECT_FALSE(index.contains(storage->entries().value("k:" + sent.id).toUtf8()));
  EXPECT_FALSE(QFileInfo::exists(a->dataFolder() + "/" + sent.id + ".upload.json"));

  const auto link = wait(a->transfers().shareLink(sent.id));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->startsWith(sent.link + "#k="));
  // 32 bytes are 256 bits, and at 6 bits per base64url character without padding they need 43
  // characters.
  EXPECT_EQ(link->section("#k=", 1).size(), 43);
  EXPECT_EQ(receive(*link, sent), readAll(file));

  wait(a->transfers().revoke(sent.id));
  EXPECT_EQ(a->record(sent.id).status, TransferStatus::revoked);
  // Revoking removed the key from the keychain, so there is no full link left to give out.
  EXPECT_FALSE(wait(a->transfers().shareLink(sent.id)));
  EXPECT_FALSE(hasSecrets(sent.id));
  // Asks the service itself, since the record alone could say revoked while the link still worked.
  EXPECT_EQ(service->storage().find(sent.id.toStdString()).lookup, server::Lookup::revoked);

  wait(a->transfers().remove(sent.id));
  EXPECT_FALSE(a->state().byId(sent.id));
  EXPECT_FALSE(readAll(a->dataFolder() + "/transfers.json").contains(sent.id.toUtf8()));
}

TEST_F(ReferenceFlow, EmptyFileIsOnePartAndMissingFileMakesNoRecord) {
  auto a = app(base());
  const QString empty = writeFile(path("notes."), 0);
  const auto sent = wait(a->transfers().send(empty));
  EXPECT_EQ(sent.status, TransferStatus::ready);
  // An empty file still has one part, so the upload and completion steps are the same as for other
  // files.
  EXPECT_EQ(sent.chunkCount, 1);

  const auto error = failureOf(a->transfers().send(path("missing.bin")));
  ASSERT_TRUE(error);
  EXPECT_EQ(errorText(error), "no such file");
  // Only the empty file's record is there: a path that does not exist fails before a record is
  // made.
  EXPECT_EQ(a->state().records.size(), 1);
}

TEST_F(TransfersFlow, FailedPartThenResumeSendsOnlyTheMissingParts) {
  ScriptedService api;
  // Parts 1 and 3 are accepted and part 2 fails, so the resume state has a gap in the middle and
  // not just a missing end.
  api.answerPuts([](int n) { return n == 2 ? 500 : 200; });
  auto a = app(api.http.url());
  const QString file = writeFile(path("video.mkv"), 16 * MiB + 1);  // 3 parts

  const auto error = failureOf(a->transfers().send(file));
  ASSERT_TRUE(error);
  const TransferRecord failed = a->state().records.first();
  EXPECT_EQ(failed.status, TransferStatus::failed);
  EXPECT_EQ(*failed.error, "The storage service did not take part 2 (it answered 500). Resume to try again.");
  EXPECT_EQ(failed.failure, FailureKind::refused);
  // The resume state must outlive the failure, because it tells the next attempt which parts are
  // already stored.
  EXPECT_TRUE(QFileInfo::exists(a->dataFolder() + "/" + failed.id + ".upload.json"));

  api.answerPuts(nullptr);
  // Empties the list so that it shows the resumed upload alone. The service still remembers parts
  // 1 and 3, or it would refuse the completion.
  api.forgetStored();
  wait(a->transfers().resume(failed.id));
  EXPECT_EQ(a->record(failed.id).status, TransferStatus::ready);
  EXPECT_FALSE(a->record(failed.id).error);
  EXPECT_EQ(api.stored(), std::vector<int>{2});
  // One completion over both attempts: the failed one must not have asked for it while part 2 was
  // missing.
  EXPECT_EQ(api.completions(), 1);
}

TEST_F(TransfersFlow, PauseLetsPartsInFlightFinishAndResumeSendsTheRest) {
  ScriptedService api;
  api.gated = true;
  auto a = app(api.http.url());
  const QString file = writeFile(path("disk.iso"), 32 * MiB + 1);  // 5 parts, 4 in flight

  auto sending = a->transfers().send(file);
  // With the gate closed the four uploads in flight are held and part 5 has not been asked for, a
  // fixed point at which the test can act.
  waitUntil([&] { return api.arrived() == 4; });
  const QString id = a->state().records.first().id;
  EXPECT_EQ(a->record(id).status, TransferStatus::uploading);

  // One operation per id: neither a second upload nor a removal while this one runs.
  wait(a->transfers().resume(id));
  wait(a->transfers().remove(id));
  // Neither call fails, but neither may have an effect: the record is still there, and the count
  // of 4 arrivals further down shows that no second upload started.
  EXPECT_TRUE(a->state().byId(id));

  // Pause before the gate opens. In the other order a worker could finish its part and take part 5
  // before it saw the pause.
  a->transfers().pause(id);
  api.releaseAll();
  EXPECT_TRUE(failureOf(std::move(sending)));
  EXPECT_EQ(a->record(id).status, TransferStatus::paused);
  // The held parts were not abandoned: all four finished and were counted, so the resume sends
  // part 5 alone.
  EXPECT_EQ(a->record(id).doneChunks, 4);
  EXPECT_EQ(api.arrived(), 4);

  api.forgetStored();
  wait(a->transfers().resume(id));
  EXPECT_EQ(a->record(id).status, TransferStatus::ready);
  EXPECT_EQ(api.stored(), std::vector<int>{5});
}

TEST_F(TransfersFlow, RestartShowsAnInterruptedUploadPausedAndResumesIt) {
  ScriptedService api;
  api.gated = true;
  QString id;
  QByteArray index, state;
  {
    auto a = app(api.http.url());
    auto sending = a->transfers().send(writeFile(path("backup.tar.gz"), 32 * MiB + 1));
    waitUntil([&] { return api.arrived() == 4; });
    id = a->state().records.first().id;
    // Paused first, so the worker that finishes part 1 takes no part 5.
    a->transfers().pause(id);
    // Lets one part through while 2 to 4 stay held, so the saved state knows exactly one finished
    // part.
    api.release(1);
    const QString stateFile = a->dataFolder() + "/" + id + ".upload.json";
    // The state file lists finished parts by zero-based index, so part 1 appears under the key
    // "0".
    waitUntil([&] { return readAll(stateFile).contains("\"0\":"); });
    // What a killed process leaves behind: the index of the upload's start, one part done.
    index = readAll(a->dataFolder() + "/transfers.json");
    state = readAll(stateFile);
    ASSERT_TRUE(index.contains("\"status\":\"uploading\""));
    api.releaseAll();
    failureOf(std::move(sending));
    // The last per-part saves run without being awaited; let them land before the
    // files are put back as the killed process left them.
    waitUntil([&] { return a->record(id).status == TransferStatus::paused &&
                           // The ETags' escaped quotes: a bare quote-e also begins an
                           // id that starts with "e".
                           readAll(stateFile).count("\\\"e") == 4; });
  }
  // Written only after the first App is gone, so nothing it still saves can overwrite the files
  // that were put back.
  QFile indexFile(dir.filePath("data/KAVROFerrow/transfers.json"));
  ASSERT_TRUE(indexFile.open(QIODevice::WriteOnly));
  indexFile.write(index);
  indexFile.close();
  QFile stateFile(dir.filePath("data/KAVROFerrow/" + id + ".upload.json"));
  ASSERT_TRUE(stateFile.open(QIODevice::WriteOnly));
  stateFile.write(state);
  stateFile.close();

  auto restarted = app(api.http.url());
  EXPECT_EQ(restarted->record(id).status, TransferStatus::paused);
  // The saved index said uploading, but no program was running the upload any more; it is
  // therefore shown as paused and offered to continue.
  EXPECT_EQ(restarted->transfers().interrupted(), QStringList{id});
  EXPECT_TRUE(readAll(dir.filePath("data/KAVROFerrow/transfers.json")).contains("\"paused\""));
  api.forgetStored();
  wait(restarted->transfers().resume(id));
  EXPECT_EQ(restarted->record(id).status, TransferStatus::ready);
  // Parts are uploaded side by side and can be stored in a different order on each run, so they
  // are sorted before comparing.
  auto stored = api.stored();
  std::sort(stored.begin(), stored.end());
  // Parts 2 to 4 did reach the service before, but the restored state knows only part 1, and what
  // it does not list is sent again.
  EXPECT_EQ(stored, (std::vector<int>{2, 3, 4, 5}));
}

TEST_F(ReferenceFlow, PauseAllMidUploadSavesItPausedAndTheNextProgramSendsOnlyTheMissingParts) {
  const QString file = writeFile(path("film.mov"), 40 * MiB + 3);  // 6 parts
  QString id;
  int done = 0;
  {
    auto a = app(base());
    // Everything at the first finished part: at most the 4 parts in flight are stored.
    std::optional<QCoro::Task<void>> pausing;
    // Starts the pause from inside the change signal, as soon as the record shows a finished part.
    // The task is kept in pausing so that the test can await it outside the handler.
    QObject::connect(&a->transfers(), &TransfersNotifier::changed, [&] {
      const auto& records = a->state().records;
      if (pausing || records.isEmpty() || records.first().doneChunks < 1) return;
      pausing.emplace(a->transfers().pauseAll(std::chrono::seconds(20)));
    });
    auto sending = a->transfers().send(file);
    waitUntil([&] { return pausing.has_value(); });
    wait(std::move(*pausing));
    EXPECT_TRUE(failureOf(std::move(sending)));

    const TransferRecord r = a->state().records.first();
    id = r.id;
    done = r.doneChunks;
    EXPECT_EQ(r.status, TransferStatus::paused);
    EXPECT_FALSE(a->transfers().isRunning(id));
    // How many parts finish depends on timing: at least the one that triggered the pause, at most
    // the four that were in flight. The rest of the test works with the actual number.
    EXPECT_GE(done, 1);
    EXPECT_LE(done, 4);
    // On disk as it is shown, without waiting for anything more.
    EXPECT_TRUE(readAll(a->dataFolder() + "/transfers.json").contains("\"status\":\"paused\""));
    const QByteArray state = readAll(a->dataFolder() + "/" + id + ".upload.json");
    // The record's count and the list in the resume state must agree, since the next program
    // relies on the list to skip parts.
    EXPECT_EQ(static_cast<int>(nlohmann::json::parse(state.toStdString())["done"].size()), done);
  }

  // The parts stored before the quit are dated back, so a part sent again would show.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::vector<int> before;
  for (int n = 1; n <= 6; ++n) {
    const auto part = service->storage().disk()->partPath(id.toStdString(), n);
    // Parts that were not stored before the pause have no file yet. Those found must be as many as
    // the client counted as done.
    if (!std::filesystem::exists(part)) continue;
    before.push_back(n);
    std::filesystem::last_write_time(part, old);
  }
  EXPECT_EQ(static_cast<int>(before.size()), done);

  auto b = app(base());
  EXPECT_EQ(b->record(id).status, TransferStatus::paused);
  // Paused by the program's end, not by the user: offered to continue.
  EXPECT_EQ(b->transfers().interrupted(), QStringList{id});
  wait(b->transfers().resume(id));
  const TransferRecord r = b->record(id);
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(r.status, TransferStatus::ready);
  for (int n = 1; n <= 6; ++n) {
    const auto part = service->storage().disk()->partPath(id.toStdString(), n);
    const bool kept = std::find(before.begin(), before.end(), n) != before.end();
    // A part sent again would have a new modification time, so the old date must remain on exactly
    // the parts stored before the pause.
    EXPECT_EQ(std::filesystem::last_write_time(part) == old, kept) << "part " << n;
  }
  const auto link = wait(b->transfers().shareLink(id));
  ASSERT_TRUE(link);
  // Parts from both runs must open with the one key from the link and join to the original file,
  // which shows that the resume went on with the same keys and layout.
  EXPECT_EQ(receive(*link, r), readAll(file));
}

TEST_F(TransfersFlow, PauseAllGivesUpOnAPartThatNeverFinishes) {
  ScriptedService api;
  api.gated = true;
  auto a = app(api.http.url());
  auto sending = a->transfers().send(writeFile(path("stuck.bin"), 32 * MiB + 1));  // 5 parts
  waitUntil([&] { return api.arrived() == 4; });
  const QString id = a->state().records.first().id;

  QElapsedTimer clock;
  clock.start();
  // The gate stays closed, so the parts cannot finish and pauseAll has to return on its limit of
  // 300 ms. The check below allows 10 seconds, so a slow machine does not fail the test.
  wait(a->transfers().pauseAll(std::chrono::milliseconds(300)));
  EXPECT_LT(clock.elapsed(), 10000);
  // The paused state is saved although the upload is still waiting on its parts; a program that
  // ends now would leave a usable record behind.
  EXPECT_EQ(a->record(id).status, TransferStatus::paused);
  EXPECT_TRUE(readAll(a->dataFolder() + "/transfers.json").contains("\"status\":\"paused\""));

  // Once the held parts answer, the upload ends as any pause does: part 5 is never sent.
  api.releaseAll();
  EXPECT_TRUE(failureOf(std::move(sending)));
  EXPECT_EQ(a->record(id).status, TransferStatus::paused);
  EXPECT_EQ(api.completions(), 0);
}

TEST_F(TransfersFlow, ASecondProgramOnTheSameTransfersOnlyReadsThem) {
  ScriptedService api;
  api.gated = true;
  auto a = app(api.http.url());
  const QString file = writeFile(path("disk.iso"), 32 * MiB + 1);
  auto sending = a->transfers().send(file);
  waitUntil([&] { return api.arrived() == 4; });
  const QString id = a->state().records.first().id;
  const QString index = a->dataFolder() + "/transfers.json";
  const QByteArray saved = readAll(index);
  ASSERT_TRUE(saved.contains("\"status\":\"uploading\""));

  {
    auto b = app(api.http.url());
    // Both Apps run in this test process, so the process number in the message is the test's own.
    const QString sentence =
        QStringLiteral("Another KAVROFerrow program (process %1) is working with your "
                       "transfers. Try again when it has finished.")
            .arg(QCoreApplication::applicationPid());
    EXPECT_EQ(b->transfers().heldElsewhere(), sentence);
    // Shown as saved: that upload runs, so it is not marked paused as after a crash.
    EXPECT_EQ(b->record(id).status, TransferStatus::uploading);
    // send returns a record and not void, so it is wrapped in a coroutine to fit the table. That
    // coroutine reads its captures through the lambda, which has to stay alive until it ends; the
    // table keeps it alive.
    const std::vector<std::pair<const char*, std::function<QCoro::Task<void>()>>> changes = {
        {"send", [&]() -> QCoro::Task<void> { co_await b->transfers().send(file); }},
        {"resume", [&] { return b->transfers().resume(id); }},
        {"revoke", [&] { return b->transfers().revoke(id); }},
        {"remove", [&] { return b->transfers().remove(id); }},
    };
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(name);
      const auto error = failureOf(change());
      ASSERT_TRUE(error);
      EXPECT_EQ(errorText(error), sentence);
    }
    // The refused changes must leave the index exactly as the first App saved it, byte for byte.
    EXPECT_EQ(readAll(index), saved);
    EXPECT_EQ(b->state().records.size(), 1);
  }

  api.releaseAll();
  EXPECT_EQ(wait(std::move(sending)).status, TransferStatus::ready);
  // The first App has to be gone before the third is built, because it holds the transfers for as
  // long as it lives.
  a.reset();
  auto c = app(api.http.url());
  EXPECT_FALSE(c->transfers().heldElsewhere());
  EXPECT_EQ(c->record(id).status, TransferStatus::ready);
}

TEST_F(TransfersFlow, ResumeRefusesWithoutKeyFileOrWithAChangedFile) {
  ScriptedService api;
  // Each PUT fails, so a send leaves a failed record with its secrets and source file in place,
  // and each case then takes one of these away.
  api.answerPuts([](int) { return 500; });
  auto a = app(api.http.url());

  struct Case {
    const char* name;
    std::function<void(const QString& file, const QString& id)> breakIt;
    const char* sentence;
  };
  const Case cases[] = {
      {"key", [&](const QString&, const QString& id) { storage->entries().remove("k:" + id); },
       "Its key is no longer in the keychain."},
      {"gone", [](const QString& f, const QString&) { QFile::remove(f); },
       "The source file has moved or been deleted; put it back where it was to resume."},
      {"changed", [](const QString& f, const QString&) { writeFile(f, 10, 2); },
       "The source file has changed since it was sent"},
  };
  for (const auto& c : cases) {
    const QString file = writeFile(path(c.name), 1000);
    failureOf(a->transfers().send(file));
    // All cases share one App, so the list grows with each of them; the test relies on the newest
    // record being first.
    const QString id = a->state().records.first().id;
    ASSERT_EQ(a->record(id).status, TransferStatus::failed) << c.name;
    c.breakIt(file, id);
    const int before = api.arrived();
    wait(a->transfers().resume(id));
    EXPECT_EQ(a->record(id).status, TransferStatus::failed) << c.name;
    EXPECT_TRUE(a->record(id).error->startsWith(c.sentence)) << a->record(id).error->toStdString();
    // The checks have to come before the first PUT. Sending parts of a changed file, or parts
    // under another key, would give a link that does not open.
    EXPECT_EQ(api.arrived(), before) << c.name << ": nothing may be uploaded";
    EXPECT_FALSE(a->transfers().isRunning(id));
    EXPECT_TRUE(readAll(a->dataFolder() + "/transfers.json").contains(c.sentence));
  }
}

TEST_F(TransfersFlow, RevokeStaysFinalAgainstARunningUploadAndCountsA404AsDoneWhenTheLinkIsGone) {
  ScriptedService api;
  api.gated = true;
  // The service answers that it does not know the transfer, and the manifest behind the link is
  // gone with 410. Together they count as a finished revoke; a 404 with a link that still works
  // does not, as the next test shows.
  api.answerDelete(404);
  api.answerManifest(410);
  auto a = app(api.http.url());
  auto sending = a->transfers().send(writeFile(path("a.bin"), 32 * MiB + 1));
  waitUntil([&] { return api.arrived() == 4; });
  const QString id = a->state().records.first().id;

  wait(a->transfers().revoke(id));
  EXPECT_EQ(a->record(id).status, TransferStatus::revoked);
  // Only now do the held PUTs finish. The end of the upload must not write paused or failed over
  // the revoked record, nor bring back its resume state or secrets.
  api.releaseAll();
  failureOf(std::move(sending));
  EXPECT_EQ(a->record(id).status, TransferStatus::revoked);
  EXPECT_FALSE(QFileInfo::exists(a->dataFolder() + "/" + id + ".upload.json"));
  EXPECT_FALSE(hasSecrets(id));
  wait(a->transfers().remove(id));
  EXPECT_TRUE(a->state().records.isEmpty());
}

// A revoke is done only once the service holding the transfer deleted it: without the
// owner token, or where the service does not know the transfer while its link still
// works, it fails and the record stays as it was.
TEST_F(TransfersFlow, RevokeThatDeletedNothingFailsAndChangesNothing) {
  struct Case {
    const char* name;
    bool dropOwnerToken;
    int manifest;
    const char* says;
    int deletes;
  };
  // Without the owner token no delete request is made at all, hence 0. In the second case it is
  // made and answered 404, but the manifest still answers 200, so the link is alive and the revoke
  // must fail.
  const std::vector<Case> cases = {
      {"no owner token", true, 200, "owner token of this transfer is not in the keychain", 0},
      {"unknown to this service, its link still works", false, 200, "does not know this transfer", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService api;
    api.answerDelete(404);
    api.answerManifest(c.manifest);
    auto a = app(api.http.url());
    const auto sent = wait(a->transfers().send(writeFile(path("c.bin"), 10)));
    // Taken away after the send, which stored it; the share key stays, so the link could still be
    // shown.
    if (c.dropOwnerToken) storage->entries().remove("o:" + sent.id);
    const auto failure = failureOf(a->transfers().revoke(sent.id));
    ASSERT_TRUE(failure);
    EXPECT_THAT(TransfersNotifier::_friendly(failure).toStdString(), ::testing::HasSubstr(c.says));
    EXPECT_EQ(a->record(sent.id).status, TransferStatus::ready);
    // The key must survive a failed revoke, because the link still works and the user can still
    // share it.
    EXPECT_TRUE(storage->entries().contains("k:" + sent.id));
    EXPECT_EQ(api.deletes(), c.deletes);
  }
}

TEST_F(TransfersFlow, RevokeThatCannotReachTheServerChangesNothing) {
  ScriptedService api;
  auto a = app(api.http.url());
  const auto sent = wait(a->transfers().send(writeFile(path("b.bin"), 10)));
  // Stopped only after the send has completed, so the revoke is the first request that finds no
  // server.
  api.http.stop();
  EXPECT_TRUE(failureOf(a->transfers().revoke(sent.id)));
  EXPECT_EQ(a->record(sent.id).status, TransferStatus::ready);
  EXPECT_TRUE(storage->entries().contains("k:" + sent.id));
}

TEST_F(TransfersFlow, RefusedCreationFailsWithTheLimitAndLeavesNothingBehind) {
  ScriptedService api;
  // The refusal names no limit; the 2.00 GB in the expected sentence matches the maxBytes of the
  // scripted plan.
  api.refuseCreate(413, R"({"error":"too_large"})");
  auto a = app(api.http.url());
  EXPECT_TRUE(failureOf(a->transfers().send(writeFile(path("huge.bin"), 10))));
  const auto r = a->state().records.first();
  EXPECT_EQ(r.status, TransferStatus::failed);
  EXPECT_EQ(*r.error,
            "This file is larger than your plan allows (up to 2.00 GB per transfer); send a "
            "smaller one.");
  // The service made no transfer, so the record keeps the temporary id it was given before
  // creation.
  EXPECT_TRUE(isTemporaryId(r.id));
  // The keychain entries of a transfer have a colon after their prefix, so an empty filter result
  // means that no secrets of any transfer are left.
  EXPECT_TRUE(storage->entries().keys().filter(":").isEmpty());
  EXPECT_TRUE(QDir(a->dataFolder()).entryList({"*.upload.json"}).isEmpty());
}

TEST_F(TransfersFlow, AKeychainThatRefusesDeletesTheNewTransferFromTheServerAgain) {
  // The owner token exists only in memory when the keychain refuses it: the transfer is
  // deleted with it at once, or it would count against the plan until it expired.
  for (const int deleteStatus : {204, 500}) {
    SCOPED_TRACE(deleteStatus);
    ScriptedService api;
    api.answerDelete(deleteStatus);
    auto a = app(api.http.url());
    QStringList ids;
    const TransfersNotifier::RecordId onRecord = [&](const QString& id) { ids << id; };
    // The keychain worked when the send began (it is tried first) and gives out while the
    // transfer is being created.
    const auto refuseOnCreate = QObject::connect(&a->transfers(), &TransfersNotifier::changed, [&] {
      const auto& state = a->transfers().value().value();
      for (const auto& p : state->progress)
        if (p.phase == TransferPhase::creating) storage->setRefuseWrites(true);
    });
    EXPECT_TRUE(failureOf(a->transfers().send(writeFile(path("k.bin"), 10), onRecord)));
    QObject::disconnect(refuseOnCreate);
    storage->setRefuseWrites(false);
    EXPECT_EQ(api.creates(), 1);
    // One attempt to delete in both rounds: a 500 is reported in the error text and not tried
    // again.
    EXPECT_EQ(api.deletes(), 1);
    // The record it made, and only the temporary one: the server's never got listed.
    ASSERT_EQ(ids.size(), 1);
    EXPECT_TRUE(isTemporaryId(ids[0]));
    const auto r = a->record(ids[0]);
    EXPECT_EQ(r.status, TransferStatus::failed);
    EXPECT_TRUE(r.error->startsWith("The keychain refused to store")) << r.error->toStdString();
    EXPECT_TRUE(r.error->contains(deleteStatus == 204
                                      ? "The transfer was deleted from the server again."
                                      : "could not be deleted from the server either; it "
                                        "stays there, unused, until it expires in "))
        << r.error->toStdString();
    EXPECT_TRUE(storage->entries().keys().filter(":").isEmpty());
    EXPECT_TRUE(QDir(a->dataFolder()).entryList({"*.upload.json"}).isEmpty());
    // The App goes first, while its folder still exists; then the keychain and the folder are
    // emptied, so that the second round starts with no record or secret of the first.
    a.reset();
    storage->entries().clear();
    QDir(dir.filePath("data")).removeRecursively();
  }
}

TEST_F(TransfersFlow, AKeychainThatCannotKeepKeysRefusesTheSendBeforeTheServerHearsOfIt) {
  ScriptedService api;
  auto a = app(api.http.url());
  // Refusing from the start, unlike the test above: the send has to notice before it creates
  // anything, so there is neither a request nor a record to clean up.
  storage->setRefuseWrites(true);
  QStringList ids;
  const TransfersNotifier::RecordId onRecord = [&](const QString& id) { ids << id; };
  const auto error = failureOf(a->transfers().send(writeFile(path("k.bin"), 10), onRecord));
  storage->setRefuseWrites(false);
  ASSERT_TRUE(error);
  // Rethrown to check its type: the keychain's own error reaches the caller and is not turned into
  // a failed record.
  EXPECT_THROW(std::rethrow_exception(error), SecureStorageError);
  EXPECT_EQ(api.creates(), 0);
  EXPECT_TRUE(ids.isEmpty());
  EXPECT_TRUE(a->transfers().value().value()->records.isEmpty());
}

TEST_F(TransfersFlow, SendReportsTheRecordsItMakes) {
  ScriptedService api;
  auto a = app(api.http.url());
  QStringList ids;
  const TransfersNotifier::RecordId onRecord = [&](const QString& id) { ids << id; };
  const auto sent = wait(a->transfers().send(writeFile(path("r.bin"), 10), onRecord));
  // The callback runs twice: first with the temporary id, before the transfer exists, then with
  // the id the transfer keeps. A caller that follows the record has to switch to the second.
  ASSERT_EQ(ids.size(), 2);
  EXPECT_TRUE(isTemporaryId(ids[0]));
  EXPECT_EQ(ids[1], sent.id);
  EXPECT_FALSE(isTemporaryId(sent.id));
}

// A file the plan cannot take is a failed record at once, before any hashing or request
// to create it, and offers neither Resume nor Send again (the same file fails the same way).
TEST_F(TransfersFlow, AFileOverThePlansLimitIsAFailedRecordBeforeHashing) {
  ScriptedService api;
  auto a = app(api.http.url());
  QFile big(path("3GB.iso"));
  ASSERT_TRUE(big.open(QIODevice::WriteOnly));
  ASSERT_TRUE(big.resize(3'000'000'000));  // sparse: the size is all that counts here
  big.close();
  bool hashed = false;
  // Hashing could come and go between two checks of the state, so each change is watched and one
  // sight of the phase is remembered.
  QObject::connect(&a->transfers(), &TransfersNotifier::changed, [&] {
    for (const auto& p : a->state().progress) hashed |= p.phase == TransferPhase::hashing;
  });

  EXPECT_TRUE(failureOf(a->transfers().send(big.fileName())));
  const auto r = a->state().records.first();
  EXPECT_EQ(r.status, TransferStatus::failed);
  // 3,000,000,000 bytes is more than the plan's 2,147,483,648, so the plan alone is enough to
  // refuse the file without asking for a creation.
  EXPECT_EQ(r.failure, FailureKind::planLimit);
  EXPECT_EQ(*r.error,
            "This file is larger than your plan allows (up to 2.00 GB per transfer); send a "
            "smaller one.");
  EXPECT_FALSE(hashed);
  EXPECT_EQ(api.creates(), 0);
  EXPECT_FALSE(nextSteps(r).resume);
  EXPECT_FALSE(nextSteps(r).sendAgain);
}

// Refused before the service made the transfer: nothing there to resume, so the record
// offers Send again, never Resume, however the refusal was worded.
TEST_F(TransfersFlow, ASendRefusedBeforeCreationOffersSendAgainNotResume) {
  struct Case {
    int status;
    std::string body;  // empty: no service at all
    QString sentence;
  };
  // The service's own wording, "3 links are active", must not reach the record; the error code or
  // status decides which sentence is shown.
  const Case cases[] = {
      {409, R"({"error":"too_many_active","message":"3 links are active"})",
       "Too many of your links are active. Revoke one, or wait for one to expire."},
      {401, R"({"error":"unauthorized"})", "Sign in again in Settings."},
      {0, "", "No connection, so nothing was sent. Send the file again once you are online."},
  };
  for (const auto& c : cases) {
    ScriptedService api;
    if (c.status) api.refuseCreate(c.status, c.body);
    // A port nothing listens on: the send starts while the service is unreachable.
    auto a = app(c.status ? api.http.url() : QStringLiteral("http://127.0.0.1:9"));
    EXPECT_TRUE(failureOf(a->transfers().send(writeFile(path("x.bin"), 1000))));
    const auto r = a->state().records.first();
    EXPECT_EQ(r.status, TransferStatus::failed);
    EXPECT_EQ(r.error.value_or(""), c.sentence);
    EXPECT_EQ(r.failure, FailureKind::notCreated) << c.sentence.toStdString();
    EXPECT_FALSE(nextSteps(r).resume);
    EXPECT_TRUE(nextSteps(r).sendAgain);
    // resumeHelps has to agree with nextSteps here, or one place would offer a resume that another
    // rules out.
    EXPECT_FALSE(resumeHelps(r));
  }
}
