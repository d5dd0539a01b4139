// The sender against a loopback object storage: what reaches the storage (opened again
// with libsodium), the order of the callbacks, resume, cancel and the failures of a run.

#include "chunk_cipher.h"
#include "errors.h"
#include "loopback.h"
#include "retry.h"
#include "s3_store.h"
#include "sender.h"
#include "sodium.h"
#include "wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QIODevice>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <condition_variable>
#include <cstring>

using namespace kavro;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace {

// Runs real uploads from a Sender to a local HTTP server and compares what arrived, what the
// shared UploadState recorded and which callbacks fired. A test prepares a file, gets a store
// whose part URLs point at the loopback storage, and waits for the upload task. The storage can
// hold PUTs at a gate, so a test can cancel or change the file at a known moment while four parts
// are in flight. Part numbers in URLs and ETags start at 1, while the indices in the state and the
// cipher start at 0.
constexpr qint64 MiB = 1 << 20;

// PUT /s/<n> stores the body and answers ETag "e<n>"; scripted parts answer 500, and while
// holding, every PUT waits until released.
class Storage : public Loopback {
 public:
  Storage() {
    // The handler runs on the server's threads, so it touches the counters and maps under _mutex.
    // The pattern admits digits alone, which is what lets the match go straight to stoi.
    server.Put(R"(/s/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const int n = std::stoi(req.matches[1]);
      std::unique_lock lock(_mutex);
      // Counted before the gate, so a test can see that a PUT is waiting. Retries and failing
      // parts count as well, and the number is not reset between runs.
      ++_arrived;
      _changed.notify_all();
      // Waiting gives up the mutex, so further PUTs can arrive and be counted meanwhile. After 30
      // seconds the PUT goes on even if nobody released it, which keeps a failed test from hanging
      // here.
      _changed.wait_for(lock, 30s, [this] { return !_holding; });
      // A failing part leaves nothing in stored and gets no ETag.
      if (failing.count(n)) {
        res.status = 500;
        res.set_content("storage is broken", "text/plain");
        return;
      }
      stored[n] = req.body;
      res.set_header("ETag", "\"e" + std::to_string(n) + "\"");
    });
    start();
  }
  ~Storage() {
    // Handlers still at the gate are let go before the server stops. Both steps happen in this
    // destructor because the handler uses the mutex, condition and maps of this class, which are
    // gone once it has finished.
    release();
    stop();
  }
  void hold() {
    std::lock_guard lock(_mutex);
    _holding = true;
  }
  void release() {
    std::lock_guard lock(_mutex);
    _holding = false;
    _changed.notify_all();
  }
  std::vector<RecordedRequest> puts() const { return requestsTo("/s/"); }
  int arrived() {
    std::lock_guard lock(_mutex);
    return _arrived;
  }
  std::map<int, std::string> storedParts() {
    std::lock_guard lock(_mutex);
    return stored;
  }

  // n is the number in the URL, so failPart(2) hits the part with index 1.
  void failPart(int n) {
    std::lock_guard lock(_mutex);
    failing.insert(n);
  }

 private:
  std::set<int> failing;
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _holding = false;
  int _arrived = 0;
  std::map<int, std::string> stored;
};

QByteArray content(qint64 size) {
  QByteArray data(size, Qt::Uninitialized);
  // A fixed nonzero start makes the bytes the same on every run; from zero the shifts and xors
  // would yield zeros forever. Varied bytes also make swapped or repeated parts show up in a
  // comparison.
  quint32 x = 2463534242u;
  for (qint64 k = 0; k < size; ++k) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    data[k] = char(x);
  }
  return data;
}

// size zero bytes, read without a buffer of its own; cancels token during read number
// cancelAt (0: never), as an owner on another thread would while that block is read.
class ZeroSource : public QIODevice {
 public:
  ZeroSource(qint64 size, CancelTokenPtr token, int cancelAt)
      : _left(size), _token(std::move(token)), _cancelAt(cancelAt) {
    // Without Unbuffered, QIODevice could read ahead into its own buffer, and reads would no
    // longer match the blocks the hashing asks for.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  int reads = 0;

 protected:
  qint64 readData(char* data, qint64 max) override {
    // The count is raised first, so the first read is number 1 and cancelAt 0 matches none. The
    // block is still delivered in full after the cancel.
    if (++reads == _cancelAt) _token->cancel();
    // Once _left reaches 0 this returns 0 bytes.
    const qint64 n = std::min(max, _left);
    std::memset(data, 0, static_cast<size_t>(n));
    _left -= n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  qint64 _left;
  CancelTokenPtr _token;
  int _cancelAt;
};

QCoro::Task<bool> until(std::function<bool()> condition) {
  // Sleeps by co_await so the event loop keeps running and the upload being watched can proceed.
  // It gives up after 2000 rounds of 5 ms, about 10 seconds, and the last check decides the
  // result.
  for (int k = 0; k < 2000 && !condition(); ++k) co_await QCoro::sleepFor(5ms);
  co_return condition();
}

QByteArray open(const Sodium& sodium, const QByteArray& key, const QByteArray& nonce,
                const QByteArray& sealed, const QByteArray& aad) {
  // The sealed form is the ciphertext followed by a 16-byte tag, so the plaintext is 16 bytes
  // shorter. The lower bound of 0 keeps a body shorter than the tag from asking for a negative
  // size.
  QByteArray plain(std::max<qsizetype>(sealed.size() - 16, 0), Qt::Uninitialized);
  unsigned long long length = 0;
  const int rc = sodium.aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
      reinterpret_cast<const unsigned char*>(sealed.constData()), sealed.size(),
      reinterpret_cast<const unsigned char*>(aad.constData()), aad.size(),
      reinterpret_cast<const unsigned char*>(nonce.constData()),
      reinterpret_cast<const unsigned char*>(key.constData()));
  // Decryption reports nonzero when the tag does not match, which a wrong key, nonce or associated
  // data causes as much as a changed byte.
  if (rc != 0) throw std::runtime_error("part does not open");
  return plain;
}

class SenderTest : public ::testing::Test {
 protected:
  // Declared first because the initializer of api asks it for its URL; members are built in this
  // order and destroyed in reverse.
  Storage storage;
  QTemporaryDir dir;
  // Sealing goes through PortableAead, while open() above uses the Sodium functions, so a part
  // that opens shows that the two agree.
  Sender sender{std::make_shared<PortableAead>()};
  std::shared_ptr<ApiClient> api = std::make_shared<ApiClient>(QUrl(storage.url()));
  std::shared_ptr<HttpPut> http = std::make_shared<HttpPut>(4);
  CancelTokenPtr cancel = std::make_shared<CancelToken>();
  std::vector<std::string> events;

  QString writeFile(const QByteArray& data) {
    const QString path = dir.filePath("file.bin");
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(data) == data.size());
    return path;
  }
  // A store whose cache already holds a URL for every part: no API request is needed.
  std::shared_ptr<UploadStore> store(const PreparedTransfer& p) {
    CreatedTransfer created;
    created.id = p.idString();
    created.partUrlTtlSeconds = 900;
    for (qint64 n = 1; n <= p.layout.count(); ++n)
      created.parts[n] = storage.url(QStringLiteral("/s/%1").arg(n));
    return std::make_shared<S3UploadStore>(api, created, p.layout.count(), http);
  }
  QCoro::Task<std::shared_ptr<UploadState>> upload(const PreparedTransfer& p,
                                                   std::shared_ptr<UploadState> state) {
    return sender.upload(
        p, store(p), cancel,
        [this](qint64 sent, qint64 total) {
          events.push_back("progress " + std::to_string(sent) + "/" + std::to_string(total));
        },
        [this](const UploadState& s) { events.push_back("state " + std::to_string(s.done.size())); },
        std::move(state));
  }
  QCoro::Task<Manifest> uploadOnePass(const PreparedTransfer& p,
                                      std::shared_ptr<UploadState> state) {
    return sender.uploadOnePass(
        p, store(p), cancel, [](qint64, qint64) {},
        [this](const UploadState& s) { events.push_back("state " + std::to_string(s.done.size())); },
        std::move(state));
  }
  // The description sealed with counter, as JSON; throws when it does not open.
  Json description(const PreparedTransfer& p, const Manifest& m, qint64 counter) {
    return Json::parse(open(*Sodium::load(), p.keys.metaKey(),
                            ChunkCipher::makeNonce(p.keys.transferId(), counter), m.meta,
                            Manifest::_aad(p.keys.transferId()))
                           .toStdString());
  }
  static std::string sha256(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
  }
  std::shared_ptr<UploadState> freshState(const PreparedTransfer& p) {
    return std::make_shared<UploadState>(p.idString(), QStringLiteral("up"));
  }
};

}  // namespace

TEST_F(SenderTest, SendsEveryPartSealedSoTheReceiverCanOpenIt) {
  const QByteArray data = content(17 * MiB);  // parts of 8, 8 and 1 MiB
  const QString path = writeFile(data);
  const qint64 before = QDateTime::currentSecsSinceEpoch();
  const PreparedTransfer p =
      wait(sender.prepare(path, QStringLiteral("video/mp4"), QStringLiteral("clip é.mp4")));
  const qint64 after = QDateTime::currentSecsSinceEpoch();
  ASSERT_EQ(p.layout.count(), 3);
  EXPECT_EQ(p.file, path);
  EXPECT_EQ(p.manifest.id, p.idString());
  // Each part grows by its 16-byte tag: 17825792 bytes of content in three parts make 17825840.
  EXPECT_EQ(p.manifest.cipherSize, 17 * MiB + 3 * 16);

  const auto sodium = Sodium::load();
  const Json meta = Json::parse(
      open(*sodium, p.keys.metaKey(), ChunkCipher::makeNonce(p.keys.transferId(), -1),
           p.manifest.meta, Manifest::_aad(p.keys.transferId()))
          .toStdString());
  EXPECT_EQ(meta["name"], "clip é.mp4");
  EXPECT_EQ(meta["mime"], "video/mp4");
  EXPECT_EQ(meta["size"], 17 * MiB);
  EXPECT_EQ(meta["sha256"],
            QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString());
  // created has whole seconds, so it is bracketed by times taken before and after prepare instead
  // of compared with one value.
  EXPECT_GE(meta["created"].get<qint64>(), before);
  EXPECT_LE(meta["created"].get<qint64>(), after);

  auto state = freshState(p);
  // Compares pointers: the run fills the caller's state in place and hands the same object back.
  EXPECT_EQ(wait(upload(p, state)), state);

  const auto stored = storage.storedParts();
  ASSERT_EQ(stored.size(), 3u);
  const ChunkCipher cipher(p.keys, p.layout, sender.aead());
  QByteArray reassembled;
  for (const auto& [n, body] : stored) {
    const QByteArray sealed = QByteArray::fromStdString(body);
    // The map yields part numbers in ascending order, so appending restores the file order
    // whichever part arrived first. Number n is index n - 1 for the cipher.
    reassembled += open(*sodium, p.keys.dataKey(), cipher.nonce(n - 1), sealed, cipher.aad(n - 1));
  }
  // A plain boolean check, since EXPECT_EQ would print both 17 MiB buffers on a mismatch.
  EXPECT_TRUE(reassembled == data);

  ASSERT_EQ(state->done.size(), 3u);
  for (const auto& [i, etag] : state->done)
    EXPECT_EQ(etag, QStringLiteral("\"e%1\"").arg(i + 1));
  // First the bytes already done, then after every part its state before its progress.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0], "progress 0/" + std::to_string(17 * MiB));
  // Odd places hold the state reports: k = 1, 3, 5 give 1, 2, 3 finished parts. The progress
  // values between them depend on which part finishes first, so just their prefix is checked until
  // the last one.
  for (size_t k = 1; k < 7; k += 2) {
    EXPECT_EQ(events[k], "state " + std::to_string((k + 1) / 2));
    EXPECT_EQ(events[k + 1].rfind("progress ", 0), 0u);
  }
  EXPECT_EQ(events[6], "progress " + std::to_string(17 * MiB) + "/" + std::to_string(17 * MiB));
}

TEST_F(SenderTest, AnEmptyFileIsOnePartOfSixteenSealedBytes) {
  const PreparedTransfer p = wait(sender.prepare(writeFile({}), "text/plain", "empty.txt"));
  EXPECT_EQ(p.layout.count(), 1);
  auto state = wait(upload(p, freshState(p)));
  EXPECT_EQ(state->done.size(), 1u);
  const auto puts = storage.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body.size(), 16u);
  // The single part adds no bytes, so the report after it reads the same as the one at the start.
  EXPECT_THAT(events, ElementsAre("progress 0/0", "state 1", "progress 0/0"));
}

TEST_F(SenderTest, AResumedRunSendsOnlyTheMissingParts) {
  const QByteArray data = content(3 * 8 * MiB + 5);
  const PreparedTransfer p = wait(sender.prepare(writeFile(data), "a/b", "four-parts"));
  ASSERT_EQ(p.layout.count(), 4);
  auto state = freshState(p);
  // Indices 2 and 0 stand for /s/3 and /s/1, which leaves /s/2 and /s/4 to send.
  state->done[2] = "\"earlier-2\"";
  state->done[0] = "\"earlier-0\"";
  wait(upload(p, state));

  std::set<std::string> paths;
  for (const auto& put : storage.puts()) paths.insert(put.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/s/2", "/s/4"}));
  EXPECT_EQ(storage.puts().size(), 2u);
  // The first report already counts the resumed parts: two full parts of 8 MiB, 16777216 bytes.
  EXPECT_EQ(events.front(), "progress " + std::to_string(8 * MiB * 2) + "/" + std::to_string(data.size()));
  ASSERT_EQ(state->done.size(), 4u);
  EXPECT_EQ(state->done.begin()->first, 2);  // earlier entries keep their place
  // The ETag from the earlier run is kept, not replaced by one in the storage's own form.
  EXPECT_EQ(state->done[0], "\"earlier-0\"");
  EXPECT_EQ(state->done[3], "\"e4\"");

  // A state that lists every part: nothing is sent, one progress report, the same state.
  events.clear();
  EXPECT_EQ(wait(upload(p, state)), state);
  EXPECT_EQ(storage.puts().size(), 2u);
  EXPECT_THAT(events, ElementsAre("progress " + std::to_string(data.size()) + "/" +
                                  std::to_string(data.size())));
}

TEST_F(SenderTest, AStateOfAnotherTransferIsRefusedBeforeAnythingHappens) {
  const PreparedTransfer p = wait(sender.prepare(writeFile("abc"), "a/b", "x"));
  // With the file gone, opening it before the id check would end in a FileError instead of the
  // invalid_argument expected below.
  QFile::remove(p.file);  // no file access happens either
  try {
    wait(upload(p, std::make_shared<UploadState>(QStringLiteral("someone-else"), std::nullopt)));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "state belongs to transfer someone-else");
  }
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(storage.puts().empty());
}

TEST_F(SenderTest, CancelLetsThePartsInFlightFinishAndTakesNoNewOne) {
  const PreparedTransfer p = wait(sender.prepare(writeFile(content(4 * 8 * MiB + 1)), "a/b", "x"));
  ASSERT_EQ(p.layout.count(), 5);
  auto state = freshState(p);
  storage.hold();
  auto running = upload(p, state);
  // Four workers, four parts at the storage at the same time.
  ASSERT_TRUE(wait(until([&] { return storage.arrived() == 4; })));
  cancel->cancel();
  storage.release();
  EXPECT_THROW(wait(std::move(running)), CancelledException);
  // The fifth part was sealed ahead but never sent, and the state lists exactly the parts
  // stored (which four depends on the order the sealing threads finish in).
  EXPECT_EQ(storage.puts().size(), 4u);
  std::set<qint64> stored;
  for (const auto& [n, body] : storage.storedParts()) stored.insert(n - 1);
  std::set<qint64> listed;
  for (const auto& [i, etag] : state->done) listed.insert(i);
  EXPECT_EQ(listed, stored);
  EXPECT_EQ(listed.size(), 4u);
}

TEST_F(SenderTest, APartThatKeepsFailingFailsTheRunAfterTheOthersFinished) {
  storage.failPart(2);
  const PreparedTransfer p = wait(sender.prepare(writeFile(content(17 * MiB)), "a/b", "x"));
  auto state = freshState(p);
  try {
    wait(upload(p, state));
    FAIL();
  } catch (const StoreException& e) {
    EXPECT_EQ(e.message(), "part 2: HTTP 500 storage is broken");
  }
  EXPECT_EQ(storage.requestsTo("/s/2").size(), size_t(kPartUploadRetry.tries));
  EXPECT_EQ(state->done.size(), 2u);
  EXPECT_NE(state->done.find(0), state->done.end());
  EXPECT_NE(state->done.find(2), state->done.end());
}

TEST_F(SenderTest, AFileThatChangedSinceItWasPreparedFailsTheRun) {
  const PreparedTransfer p = wait(sender.prepare(writeFile(content(17 * MiB)), "a/b", "x"));
  // At 10 MiB the first part is still whole, but the second would need bytes 8 to 16 MiB and finds
  // 2 MiB of them.
  ASSERT_TRUE(QFile::resize(p.file, 10 * MiB));
  try {
    wait(upload(p, freshState(p)));
    FAIL();
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), Sender::kFileChangedWhileSent);
  }
  EXPECT_TRUE(storage.requestsTo("/s/2").empty());

  ASSERT_TRUE(QFile::remove(p.file));
  // A file that is missing altogether gives a different error from one that has changed.
  EXPECT_THROW(wait(upload(p, freshState(p))), FileError);
}

TEST_F(SenderTest, APartIndexOutsideTheFileIsARangeError) {
  const PreparedTransfer p = wait(sender.prepare(writeFile("abc"), "a/b", "x"));
  auto state = freshState(p);
  // Three bytes make one part, so 0 is the sole valid index. The stray one is refused before even
  // the opening progress report.
  state->done[1] = "\"stray\"";
  EXPECT_THROW(wait(upload(p, state)), std::out_of_range);
  EXPECT_TRUE(events.empty());
}

TEST_F(SenderTest, PrepareWithGivenKeysKeepsTheTransfer) {
  const QString path = writeFile("hello");
  const PreparedTransfer first = wait(sender.prepare(path, "text/plain", "a.txt"));
  // Passing the earlier keys keeps both the id and the key fragment, so a link made from the first
  // preparation still fits. Without them, the next prepare gets a different id.
  const PreparedTransfer again = wait(sender.prepare(path, "text/plain", "a.txt", first.keys));
  EXPECT_EQ(again.idString(), first.idString());
  EXPECT_EQ(again.keyFragment(), first.keyFragment());
  EXPECT_NE(wait(sender.prepare(path, "text/plain", "a.txt")).idString(), first.idString());
  EXPECT_THROW(wait(sender.prepare(dir.filePath("missing"), "a/b", "x")), FileError);
}

TEST(SenderHash, StopsWithinOneBlockOfACancel) {
  // Several parts, each read in several blocks.
  constexpr qint64 size = 64 * Sender::kHashBlock;
  const ChunkLayout layout(size);
  struct Case {
    int cancelAt;       // the read during which the owner cancels; 0: never
    int expectedReads;  // reads the hashing made
  };
  for (const Case c : {Case{0, 64}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.cancelAt);
    auto token = std::make_shared<CancelToken>();
    ZeroSource source(size, token, c.cancelAt);
    if (c.cancelAt == 0) {
      const Sender::Hashed hashed = Sender::_hash(source, layout, token.get());
      EXPECT_EQ(hashed.digest.size(), 64);
      EXPECT_EQ(qint64(hashed.partFingerprints.size()), layout.count());
    } else {
      EXPECT_THROW(Sender::_hash(source, layout, token.get()), CancelledException);
    }
    EXPECT_EQ(source.reads, c.expectedReads);
  }
  // A token cancelled before the start: nothing is read.
  auto cancelled = std::make_shared<CancelToken>();
  cancelled->cancel();
  ZeroSource untouched(size, cancelled, 0);
  EXPECT_THROW(Sender::_hash(untouched, layout, cancelled.get()), CancelledException);
  EXPECT_EQ(untouched.reads, 0);
}

TEST_F(SenderTest, ACancelDuringPrepareEndsItWithoutAResult) {
  const QString path = dir.filePath("big.bin");
  {
    QFile big(path);
    // Resizing sets the length without writing data, so the test gets a long hashing run cheaply.
    // The inner scope closes the file before prepare opens it.
    ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(384 * MiB));  // sparse
  }
  // Cancelled from the event loop once the hashing is under way on the pool.
  QTimer::singleShot(0, [token = cancel] { token->cancel(); });
  EXPECT_THROW(wait(sender.prepare(path, "a/b", "big.bin", std::nullopt, cancel)),
               CancelledException);

  // A token that is never cancelled changes nothing.
  auto live = std::make_shared<CancelToken>();
  // Needs its own token, as the fixture's is cancelled by now.
  const PreparedTransfer p = wait(sender.prepare(writeFile("abc"), "a/b", "x", std::nullopt, live));
  EXPECT_EQ(p.layout.totalSize(), 3);
}

// Writes "changed" at `at` in the file. timeMoves: the modification time afterwards is a
// second later (a file system's clock may not tick between two writes this close), else put
// back as it was, so only the bytes tell.
static void overwriteAt(const QString& path, qint64 at, bool timeMoves) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::ReadWrite));
  const QDateTime modified = f.fileTime(QFileDevice::FileModificationTime);
  ASSERT_TRUE(f.seek(at));
  ASSERT_EQ(f.write("changed"), 7);
  f.flush();
  ASSERT_TRUE(f.setFileTime(timeMoves ? modified.addSecs(1) : modified, QFileDevice::FileModificationTime));
}

// A file written to while its parts are in flight must fail the run before the caller could
// complete it: the receiver would get bytes the digest does not cover. Nine parts, four at
// the storage and two sealed ahead while the file changes: part 8 is read only after two
// more PUTs end, so after the change.
TEST_F(SenderTest, AFileThatChangesWhileItIsSentFailsTheRun) {
  struct Row {
    const char* what;
    std::function<void(const QString& path)> change;
  };
  const Row rows[] = {
      {"grows", [](const QString& path) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::Append));
         ASSERT_EQ(f.write("more"), 4);
       }},
      {"bytes of a part not yet sent, with a new time",
       [&](const QString& path) { overwriteAt(path, 8 * 8 * MiB, true); }},
      {"bytes of a part not yet sent, time put back",
       [&](const QString& path) { overwriteAt(path, 8 * 8 * MiB, false); }},
      // Every part was read already: the look after the last part catches it.
      {"bytes of a part in flight", [&](const QString& path) { overwriteAt(path, 10, true); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    storage.release();
    const QString path = writeFile(content(8 * 8 * MiB + 1));
    const PreparedTransfer p = wait(sender.prepare(path, "a/b", "x"));
    auto state = freshState(p);
    storage.hold();
    const int before = storage.arrived();
    auto running = upload(p, state);
    ASSERT_TRUE(wait(until([&] { return storage.arrived() == before + 4; })));
    row.change(path);
    storage.release();
    try {
      wait(std::move(running));
      ADD_FAILURE() << "the run succeeded";
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), Sender::kFileChangedWhileSent);
    }
    EXPECT_EQ(state->done.find(8), state->done.end());
  }
}

TEST_F(SenderTest, AnUnchangedFileKeepsItsFingerprintsAndSendsEveryPart) {
  const QString path = writeFile(content(17 * MiB));
  const PreparedTransfer p = wait(sender.prepare(path, "a/b", "x"));
  ASSERT_EQ(p.partFingerprints.size(), 3u);
  // Each part has its own fingerprint, and differing content gives differing values here.
  EXPECT_NE(p.partFingerprints[0], p.partFingerprints[1]);
  // The counterpart to the changed-file tests: the checks for changes must let an untouched file
  // through with its three parts.
  EXPECT_EQ(wait(upload(p, freshState(p)))->done.size(), 3u);
}

// One pass: the transfer is created with a description that has no digest, under a nonce
// of its own; the run hashes what it seals and gives the final description, which a
// receiver opens as any other.
TEST_F(SenderTest, OnePassSealsTheFinalDescriptionWithTheDigestOfTheSentBytes) {
  const QByteArray data = content(17 * MiB + 3);
  const PreparedTransfer p =
      sender.prepareOnePass(writeFile(data), QStringLiteral("video/mp4"), QStringLiteral("clip é.mp4"));
  ASSERT_TRUE(p.onePass);
  ASSERT_EQ(p.layout.count(), 3);
  EXPECT_EQ(p.manifest.cipherSize, 17 * MiB + 3 + 3 * 16);
  const Json early = description(p, p.manifest, format::kDigestlessMetaCounter);
  EXPECT_FALSE(early.contains("sha256")) << early.dump();
  EXPECT_EQ(early["created"], p.onePass->created);
  // Never under the final description's nonce, which would then seal two texts.
  EXPECT_THROW(description(p, p.manifest, format::kMetaCounter), std::runtime_error);
  // Each form has its own run.
  EXPECT_THROW(wait(upload(p, freshState(p))), std::invalid_argument);
  const PreparedTransfer twoPass = wait(sender.prepare(p.file, "a/b", "x"));
  EXPECT_THROW(wait(uploadOnePass(twoPass, freshState(twoPass))), std::invalid_argument);
  EXPECT_TRUE(storage.puts().empty());

  const Manifest final = wait(uploadOnePass(p, freshState(p)));
  const Json meta = description(p, final, format::kMetaCounter);
  EXPECT_EQ(meta.dump(), Json::parse(R"({"created":)" + std::to_string(p.onePass->created) +
                                     R"(,"mime":"video/mp4","name":"clip é.mp4","sha256":")" +
                                     sha256(data) + R"(","size":)" +
                                     std::to_string(data.size()) + "}")
                             .dump());
  EXPECT_EQ(final.toJson().dump(), [&] {
    Json j = p.manifest.toJson();
    j["meta"] = TransferKeys::b64u(final.meta).toStdString();
    return j.dump();
  }());

  const ChunkCipher cipher(p.keys, p.layout, sender.aead());
  const auto sodium = Sodium::load();
  QByteArray reassembled;
  for (const auto& [n, body] : storage.storedParts())
    reassembled += open(*sodium, p.keys.dataKey(), cipher.nonce(n - 1),
                        QByteArray::fromStdString(body), cipher.aad(n - 1));
  EXPECT_TRUE(reassembled == data);
}

// A restart loses the digest's state: the parts stored before are read again (in their
// place in the order) but not sent, and the description seals the same bytes as before.
TEST_F(SenderTest, AResumedOnePassSendRebuildsTheDigestFromTheStoredParts) {
  const QByteArray data = content(3 * 8 * MiB + 5);
  const QString path = writeFile(data);
  const PreparedTransfer first = sender.prepareOnePass(path, "a/b", "four-parts");
  const PreparedTransfer p = sender.prepareOnePass(path, "a/b", "four-parts", first.keys, first.onePass);
  EXPECT_EQ(p.manifest.meta, first.manifest.meta);
  struct Row {
    const char* what;
    std::vector<qint64> stored;
    std::set<std::string> sent;
  };
  const Row rows[] = {
      {"none", {}, {"/s/1", "/s/2", "/s/3", "/s/4"}},
      {"first and third", {2, 0}, {"/s/2", "/s/4"}},
      {"the last", {3}, {"/s/1", "/s/2", "/s/3"}},
      {"every part", {0, 1, 2, 3}, {}},
  };
  std::optional<QByteArray> sealed;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t seen = storage.puts().size();
    auto state = freshState(p);
    for (qint64 i : row.stored) state->done[i] = "\"earlier\"";
    const Manifest final = wait(uploadOnePass(p, state));
    EXPECT_EQ(description(p, final, format::kMetaCounter)["sha256"], sha256(data));
    // Sealed the same every time: one nonce, one text.
    if (sealed) EXPECT_EQ(final.meta, *sealed);
    sealed = final.meta;
    const auto puts = storage.puts();
    std::set<std::string> paths;
    for (size_t k = seen; k < puts.size(); ++k) paths.insert(puts[k].path);
    EXPECT_EQ(paths, row.sent);
    EXPECT_EQ(puts.size() - seen, row.sent.size());
    EXPECT_EQ(state->done.size(), 4u);
  }
}

// Its size or modification time differing from the start fails the run, so no final
// description exists to complete with. Bytes changed with the time put back are not seen,
// but the digest is of the bytes sealed, so the receiver still gets a whole file the
// digest covers. Eleven parts: four at the storage and four sealed ahead while the file
// changes, so parts 8 to 10 are read after it.
TEST_F(SenderTest, AOnePassSendOfAFileThatChangesEndsWithoutADescription) {
  struct Row {
    const char* what;
    std::function<void(const QString& path)> change;
    bool refused;
  };
  const Row rows[] = {
      {"grows", [](const QString& path) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::Append));
         ASSERT_EQ(f.write("more"), 4);
       }, true},
      {"a part not yet read, new time", [&](const QString& path) { overwriteAt(path, 9 * 8 * MiB, true); }, true},
      {"a part in flight, new time", [&](const QString& path) { overwriteAt(path, 10, true); }, true},
      {"a part not yet read, time put back", [&](const QString& path) { overwriteAt(path, 9 * 8 * MiB, false); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    storage.release();
    const QString path = writeFile(content(10 * 8 * MiB + 1));
    const PreparedTransfer p = sender.prepareOnePass(path, "a/b", "x");
    auto state = freshState(p);
    storage.hold();
    const int before = storage.arrived();
    auto running = uploadOnePass(p, state);
    ASSERT_TRUE(wait(until([&] { return storage.arrived() == before + 4; })));
    row.change(path);
    storage.release();
    try {
      const Manifest final = wait(std::move(running));
      EXPECT_FALSE(row.refused) << "the run succeeded";
      QFile now(path);
      ASSERT_TRUE(now.open(QIODevice::ReadOnly));
      EXPECT_EQ(description(p, final, format::kMetaCounter)["sha256"], sha256(now.readAll()));
    } catch (const StateError& e) {
      EXPECT_TRUE(row.refused) << e.what();
      EXPECT_STREQ(e.what(), Sender::kFileChangedWhileSent);
    }
  }

  // A resume finds the file as it was when the send began, or sends nothing.
  storage.release();
  const size_t seen = storage.puts().size();
  const QString path = writeFile(content(17 * MiB));
  const PreparedTransfer started = sender.prepareOnePass(path, "a/b", "x");
  OnePassStart earlier = *started.onePass;
  earlier.modifiedMs -= 2000;
  const PreparedTransfer resumed = sender.prepareOnePass(path, "a/b", "x", started.keys, earlier);
  auto state = freshState(resumed);
  state->done[0] = "\"earlier\"";
  EXPECT_THROW(wait(uploadOnePass(resumed, state)), StateError);
  EXPECT_EQ(storage.puts().size(), seen);
}
