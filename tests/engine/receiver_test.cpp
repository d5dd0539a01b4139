// The receiver against the reference service in this process: files sealed and uploaded
// by the real sender come back byte for byte; refusals, tampered parts and hostile names
// each end with their sentence and nothing under the final name; an interrupted download
// continues with the missing parts only.

#include <QElapsedTimer>
#include "aead_open.h"
#include "api_client.h"
#include "chunk_cipher.h"
#include "errors.h"
#include "loopback.h"
#include "part_file.h"
#include "receive_error.h"
#include "receive_state.h"
#include "receiver.h"
#include "s3_store.h"
#include "safe_name.h"
#include "sender.h"
#include "share_link.h"
#include "transfer_server.h"
#include "wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <unistd.h>

using namespace kavro;
using Kind = ReceiveError::Kind;

namespace {

constexpr qint64 MiB = 1 << 20;
constexpr qint64 kChunk = ChunkLayout::kChunkSize;

QByteArray pattern(qint64 size, int seed) {
  QByteArray out(size, Qt::Uninitialized);
  quint32 x = 2463534242u + quint32(seed);
  for (qint64 i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = char(x);
  }
  return out;
}

QByteArray readAll(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ASSERT_EQ(f.write(bytes), bytes.size());
}

// Forwards the receiving routes to the reference service, counting part requests, and
// tampers with the answers as a test scripts it.
class Proxy : public Loopback {
 public:
  explicit Proxy(int servicePort) : _service("127.0.0.1", servicePort) {
    server.Get(R"(/t/([A-Za-z0-9_-]{22})/manifest)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 forward("/t/" + req.matches[1].str() + "/manifest", res);
               });
    server.Get(R"(/t/([A-Za-z0-9_-]{22})/parts/(\d+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 const std::string id = req.matches[1];
                 const int n = std::stoi(req.matches[2]);
                 std::string from = id;
                 int part = n;
                 {
                   std::lock_guard lock(_mutex);
                   ++_partRequests[n];
                   if (failures[n] > 0) {
                     --failures[n];
                     res.status = 503;
                     if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
                     res.set_content("busy", "text/plain");
                     return;
                   }
                   if (swap.count(n)) part = swap[n];
                   if (!foreignId.empty() && foreignPart == n) from = foreignId;
                 }
                 forward("/t/" + from + "/parts/" + std::to_string(part), res);
                 std::lock_guard lock(_mutex);
                 if (truncate.count(n)) res.body.pop_back();
               });
    start();
  }

  // Changes the script under the lock the handlers read it with, as the server runs.
  template <typename F>
  void script(F change) {
    std::lock_guard lock(_mutex);
    change();
  }
  int partRequests(int n) {
    std::lock_guard lock(_mutex);
    return _partRequests[n];
  }
  int partRequestsTotal() {
    std::lock_guard lock(_mutex);
    int total = 0;
    for (const auto& [n, count] : _partRequests) total += count;
    return total;
  }

  // Set before the download starts.
  std::map<int, int> swap;      // part n is answered with part m of the same transfer
  std::set<int> truncate;       // part n loses its last byte
  std::map<int, int> failures;  // part n answers 503 this many times first
  std::string retryAfter;       // with this Retry-After header, when not empty
  std::string foreignId;        // part foreignPart comes from this transfer
  int foreignPart = 0;

 private:
  void forward(const std::string& path, httplib::Response& res) {
    auto r = _service.Get(path);
    if (!r) {
      res.status = 502;
      return;
    }
    res.status = r->status;
    res.body = r->body;
    res.set_header("Content-Type", r->get_header_value("Content-Type"));
  }

  httplib::Client _service;
  std::mutex _mutex;
  std::map<int, int> _partRequests;
};

// A service that keeps the sealed file in a bucket: its description names the file's URL,
// which the bucket (here too) answers for a few ranged GETs and then refuses with 403, as a
// presigned URL that ran out; each description fetched names a fresh one. Parts asked of
// the service itself are counted and refused. A limited link's URL comes with its grants
// instead, each grant asked for or renewed naming a fresh one.
class BucketService : public Loopback {
 public:
  BucketService(int servicePort, const std::string& id, int count, int rangesPerUrl)
      : _service("127.0.0.1", servicePort), _rangesPerUrl(rangesPerUrl) {
    // A limited link's parts are read with a grant of their own (which counts one download).
    httplib::Headers grant;
    if (auto g = _service.Post("/t/" + id + "/grants", "{}", "application/json"); g && g->status == 201)
      grant.emplace("X-Download-Grant", nlohmann::json::parse(g->body)["grant"].get<std::string>());
    for (int n = 1; n <= count; ++n)
      _object += _service.Get("/t/" + id + "/parts/" + std::to_string(n), grant)->body;
    server.Get(R"(/t/([A-Za-z0-9_-]{22})/manifest)", [this](const httplib::Request& req, httplib::Response& res) {
      auto r = _service.Get("/t/" + req.matches[1].str() + "/manifest");
      res.status = r->status;
      std::lock_guard lock(_mutex);
      ++manifests;
      if (r->status != 200) return res.set_content(r->body, "application/json");
      auto manifest = nlohmann::json::parse(r->body);
      if (manifest.value("grant", "") != "required")
        manifest["fileUrl"] = url("/bucket/file?sig=" + QString::number(++_version)).toStdString();
      res.set_content(manifest.dump(), "application/json");
    });
    server.Post(R"(/t/([A-Za-z0-9_-]{22})/grants)", [this](const httplib::Request& req, httplib::Response& res) {
      auto r = _service.Post("/t/" + req.matches[1].str() + "/grants", req.body, "application/json");
      res.status = r->status;
      std::lock_guard lock(_mutex);
      ++grants;
      if (r->status != 200 && r->status != 201) return res.set_content(r->body, "application/json");
      auto answer = nlohmann::json::parse(r->body);
      answer["fileUrl"] = url("/bucket/file?sig=" + QString::number(++_version)).toStdString();
      res.set_content(answer.dump(), "application/json");
    });
    server.Post(R"(/t/([A-Za-z0-9_-]{22})/grants/([A-Za-z0-9_-]{43})/done)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  auto r = _service.Post(req.path, "{}", "application/json");
                  res.status = r->status;
                  res.set_content(r->body, "application/json");
                });
    server.Get("/bucket/file", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(_mutex);
      const int version = std::stoi(req.get_param_value("sig"));
      if (_served[version] >= _rangesPerUrl) {
        ++refused;
        // No body: the library would cut one to the asked range.
        res.status = 403;
        return;
      }
      ++_served[version];
      long long first = 0, last = 0;
      if (std::sscanf(req.get_header_value("Range").c_str(), "bytes=%lld-%lld", &first, &last) != 2) {
        res.status = 400;
        return;
      }
      ranges.insert({first, last});
      // The library answers the range, with 206.
      res.set_content(_object, "application/octet-stream");
    });
    server.Get(R"(/t/([A-Za-z0-9_-]{22})/parts/(\d+))", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(_mutex);
      ++relayed;
      res.status = 500;
    });
    start();
  }

  template <typename F>
  auto read(F f) {
    std::lock_guard lock(_mutex);
    return f();
  }

  // Read through read().
  int manifests = 0, grants = 0, refused = 0, relayed = 0;
  std::set<std::pair<long long, long long>> ranges;  // answered with 206

 private:
  httplib::Client _service;
  const int _rangesPerUrl;
  std::string _object;
  std::mutex _mutex;
  int _version = 0;
  std::map<int, int> _served;  // ranges answered, by URL
};

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    server::ServerOptions options;
    options.port = 0;
    options.dataDir = (_dir.path() + "/service").toStdString();
    options.quiet = true;
    options.diskReserveBytes = 0;  // small files: never refused for a full disk
    options.clock = [this] { return now.load(); };
    service = std::make_unique<server::TransferServer>(options);
    service->start();
    api = std::make_shared<ApiClient>(QUrl(QString::fromStdString(service->publicBase())));
    QDir(_dir.path()).mkpath("in");
    QDir(_dir.path()).mkpath("out");
  }
  void TearDown() override { service->stop(); }

  QString in(const QString& name) const { return _dir.path() + "/in/" + name; }
  QString out(const QString& name = {}) const { return _dir.path() + "/out/" + name; }

  struct Sent {
    QString link;  // with "#k="
    QString id;
    QString ownerToken;
  };

  // Seals and uploads bytes with the real sender under the sealed name `name`.
  Sent send(const QByteArray& bytes, const QString& name) {
    const QString path = in(QStringLiteral("file-%1").arg(++_files));
    writeFile(path, bytes);
    Sender sender(std::make_shared<PortableAead>());
    const PreparedTransfer prepared =
        wait(sender.prepare(path, QStringLiteral("application/octet-stream"), name));
    // A device of its own for each file: the free plan allows only a few live links each.
    const CreatedTransfer created =
        wait(api->createTransfer(prepared.manifest, QStringLiteral("dev-%1").arg(_files)));
    return uploadAndComplete(sender, prepared, created);
  }

  // The same, created with these members added to the create request (a download limit, a
  // shorter life).
  Sent send(const QByteArray& bytes, const QString& name, const nlohmann::json& options) {
    const QString path = in(QStringLiteral("file-%1").arg(++_files));
    writeFile(path, bytes);
    Sender sender(std::make_shared<PortableAead>());
    const PreparedTransfer prepared =
        wait(sender.prepare(path, QStringLiteral("application/octet-stream"), name));
    const Json manifest = prepared.manifest.toJson();
    Json body{{"chunkSize", manifest["chunkSize"]}, {"chunkCount", manifest["chunkCount"]},
              {"cipherSize", manifest["cipherSize"]}, {"manifest", manifest},
              {"deviceId", QStringLiteral("dev-%1").arg(_files).toStdString()}};
    for (const auto& [key, value] : options.items()) body[key] = value;
    httplib::Client c("127.0.0.1", service->port());
    auto r = c.Post("/v1/transfers", body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    const CreatedTransfer created = ApiClient::_created(Json::parse(r->body), prepared.manifest.id);
    return uploadAndComplete(sender, prepared, created);
  }

  // Uploads every part of a created transfer and completes it: the link with its key.
  Sent uploadAndComplete(Sender& sender, const PreparedTransfer& prepared, const CreatedTransfer& created) {
    auto store = std::make_shared<S3UploadStore>(api, created, prepared.layout.count());
    auto state = std::make_shared<UploadState>(created.id, created.uploadId);
    const Sender::Progress progress = [](qint64, qint64) {};
    const Sender::StateChanged changed = [](const UploadState&) {};
    wait(sender.upload(prepared, store, std::make_shared<CancelToken>(), progress, changed, state));
    PartMap etags;
    for (const auto& [i, etag] : state->done) etags[i + 1] = etag;
    const QString link = wait(api->complete(created.id, created.ownerToken, etags));
    return {link + "#k=" + prepared.keyFragment(), created.id, created.ownerToken};
  }

  // What the sender reads of a transfer's downloads.
  nlohmann::json counts(const Sent& sent) {
    httplib::Client c("127.0.0.1", service->port());
    auto r = c.Get(("/v1/transfers/" + sent.id.toStdString() + "/downloads").c_str(),
                   {{"X-Owner-Token", sent.ownerToken.toStdString()}});
    EXPECT_TRUE(r && r->status == 200);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }

  // The same link pointing at the proxy.
  static QString via(const Proxy& proxy, const Sent& sent) {
    return proxy.url("/t/" + sent.id + "#k=" + sent.link.section("#k=", 1));
  }

  // Opens and downloads link into out/ (or `to`); returns the saved path.
  QString get(const QString& link, const QString& to = {}, bool force = false,
              CancelTokenPtr cancel = nullptr, Receiver::Progress progress = nullptr) {
    Receiver receiver;
    const RemoteFile file = wait(receiver.open(ShareLink::parse(link)));
    const QString target = Receiver::target(file, to.isEmpty() ? out() : to, force);
    // No progress callback given stays none: a caller need not pass one.
    return wait(receiver.download(file, target, force, std::move(cancel), progress),
                std::chrono::minutes(2));
  }

  // The kind of ReceiveError that f throws; fails the test when it throws nothing else.
  template <typename F>
  static std::optional<Kind> refusedWith(F f, QString* sentence = nullptr) {
    try {
      f();
    } catch (const ReceiveError& e) {
      if (sentence) *sentence = e.sentence();
      return e.kind();
    }
    return std::nullopt;
  }

  QStringList outEntries() const { return QDir(out()).entryList(QDir::Files | QDir::Hidden); }

  // A file outside the download folder that a planted link points at.
  QString _victim() {
    const QString path = _dir.path() + "/victim";
    writeFile(path, "victim");
    return path;
  }

  std::atomic<int64_t> now{1'700'000'000};
  std::unique_ptr<server::TransferServer> service;
  std::shared_ptr<ApiClient> api;

 private:
  QTemporaryDir _dir;
  int _files = 0;
};

TEST_F(ReceiverTest, RoundTripsAreByteIdenticalAndLeaveOnlyTheFile) {
  struct Case {
    qint64 size;
    QString name;
  };
  const std::vector<Case> cases = {{0, "empty.bin"},
                                   {1, "one.bin"},
                                   {kChunk, "exact.bin"},
                                   {kChunk + 1, "over.bin"},
                                   {3 * MiB, QStringLiteral("Grüße – 日本語 ✓.txt")}};
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QByteArray bytes = pattern(c.size, ++seed);
    const Sent sent = send(bytes, c.name);

    Receiver receiver;
    const RemoteFile file = wait(receiver.open(ShareLink::parse(sent.link)));
    EXPECT_EQ(file.name, c.name);
    EXPECT_EQ(file.size(), c.size);
    EXPECT_TRUE(file.expiresAt.isValid());

    const QString saved = get(sent.link);
    EXPECT_EQ(saved, out(c.name));
    EXPECT_TRUE(readAll(saved) == bytes);
  }
  // No .part or state file stays behind.
  EXPECT_EQ(outEntries().size(), qsizetype(cases.size()));
}

TEST_F(ReceiverTest, LinksWithoutAGoodKeyAreRefusedBeforeAnyRequest) {
  const QString page = "http://127.0.0.1:1/t/AAAAAAAAAAAAAAAAAAAAAA";
  const QString key(43, 'A');
  struct Case {
    QString link;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {page, Kind::noKey},
      {page + "#k=", Kind::noKey},
      {page + "#x=" + key, Kind::noKey},
      {page + "#k=" + key.left(42), Kind::badKey},  // 31 bytes and a bit
      {page + "#k=" + key.left(40), Kind::badKey},  // 30 bytes
      {page + "#k=" + key + "AA", Kind::badKey},    // 33 bytes
      {page + "#k=" + key.left(42) + "+", Kind::badKey},
      {"http://127.0.0.1:1/x/AAAAAAAAAAAAAAAAAAAAAA#k=" + key, Kind::badLink},
      {"ftp://127.0.0.1/t/AAAAAAAAAAAAAAAAAAAAAA#k=" + key, Kind::badLink},
      {"not a link", Kind::badLink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.toStdString());
    QString sentence;
    EXPECT_EQ(refusedWith([&] { ShareLink::parse(c.link); }, &sentence), c.kind);
    EXPECT_FALSE(sentence.isEmpty());
  }
  const ShareLink good = ShareLink::parse(page + "/#k=" + key);
  EXPECT_EQ(good.manifestUrl().toString(), page + "/manifest");
  EXPECT_EQ(good.partUrl(3).toString(), page + "/parts/3");
}

TEST_F(ReceiverTest, WrongKeyRevokedExpiredAndUnknownAreRefusedWithTheirSentence) {
  const Sent sent = send(pattern(100, 1), "a.txt");
  const QString page = sent.link.section("#k=", 0, 0);
  const QString otherKey = TransferKeys::b64u(TransferKeys::randomBytes(32));
  Receiver receiver;
  QString sentence;
  EXPECT_EQ(refusedWith([&] { wait(receiver.open(ShareLink::parse(page + "#k=" + otherKey))); },
                        &sentence),
            Kind::wrongKey);
  EXPECT_THAT(sentence.toStdString(), ::testing::HasSubstr("does not open"));

  const QString unknown = "/t/" + TransferKeys::b64u(TransferKeys::randomBytes(16));
  EXPECT_EQ(refusedWith([&] {
              wait(receiver.open(ShareLink::parse(QString::fromStdString(service->publicBase()) +
                                                  unknown + "#k=" + otherKey)));
            }),
            Kind::notFound);

  // Opened while live, revoked before the download: nothing is saved.
  const RemoteFile file = wait(receiver.open(ShareLink::parse(sent.link)));
  wait(api->revoke(sent.id, sent.ownerToken));
  EXPECT_EQ(refusedWith([&] { wait(receiver.open(ShareLink::parse(sent.link))); }), Kind::revoked);
  EXPECT_EQ(refusedWith([&] {
              const Receiver::Progress none = [](qint64, qint64) {};
              wait(receiver.download(file, out("a.txt"), false, nullptr, none));
            }),
            Kind::revoked);
  EXPECT_TRUE(outEntries().isEmpty());

  const Sent later = send(pattern(100, 2), "b.txt");
  now += 400LL * 86400;
  EXPECT_EQ(refusedWith([&] { wait(receiver.open(ShareLink::parse(later.link))); }, &sentence),
            Kind::expired);
  EXPECT_THAT(sentence.toStdString(), ::testing::HasSubstr("expired"));
}

TEST_F(ReceiverTest, TamperedPartsAreRefusedAndNothingIsSaved) {
  const QByteArray bytes = pattern(3 * kChunk, 7);  // three parts of equal size
  const Sent sent = send(bytes, "t.bin");
  const Sent other = send(pattern(3 * kChunk, 8), "t.bin");
  enum class Fault { swapped, truncated, foreign };
  for (const Fault fault : {Fault::swapped, Fault::truncated, Fault::foreign}) {
    SCOPED_TRACE(int(fault));
    Proxy proxy(service->port());
    proxy.script([&] {
      if (fault == Fault::swapped) proxy.swap = {{2, 3}, {3, 2}};
      if (fault == Fault::truncated) proxy.truncate = {2};
      if (fault == Fault::foreign) {
        proxy.foreignId = other.id.toStdString();
        proxy.foreignPart = 2;
      }
    });
    QString sentence;
    EXPECT_EQ(refusedWith([&] { get(via(proxy, sent)); }, &sentence), Kind::damaged);
    EXPECT_THAT(sentence.toStdString(), ::testing::HasSubstr("Part "));
    // A damaged part is not fetched again: it will not get better.
    EXPECT_EQ(proxy.partRequests(2), 1);
    EXPECT_TRUE(outEntries().isEmpty()) << outEntries().join(", ").toStdString();
  }
}

TEST_F(ReceiverTest, ABusyServiceIsRetriedAsTheUploadIs) {
  const QByteArray bytes = pattern(kChunk + 5, 3);
  const Sent sent = send(bytes, "r.bin");
  Proxy proxy(service->port());
  proxy.script([&] { proxy.failures = {{2, 3}}; });
  EXPECT_TRUE(readAll(get(via(proxy, sent))) == bytes);
  EXPECT_EQ(proxy.partRequests(2), 4);

  // A service that names its wait gets it, rather than three quick tries within it.
  Proxy patient(service->port());
  patient.script([&] {
    patient.failures = {{2, 1}};
    patient.retryAfter = "1";
  });
  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(readAll(get(via(patient, sent), out("patient.bin"))) == bytes);
  EXPECT_GE(clock.elapsed(), 950);
  EXPECT_EQ(patient.partRequests(2), 2);

  // A fourth failure is final, and the parts already written stay for the next run.
  Proxy worse(service->port());
  worse.script([&] { worse.failures = {{2, 4}}; });
  EXPECT_THROW(get(via(worse, sent), out("again.bin")), StoreException);
  EXPECT_EQ(worse.partRequests(2), 4);
  const auto state = ReceiveState::read(Receiver::statePath(out("again.bin")));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->done, std::set<qint64>{0});
}

TEST_F(ReceiverTest, ASlowFirstPartHoldsTheOthersBackUntilTheHashCatchesUp) {
  // While part 1 is retried, the others arrive and wait for the hash, which takes the parts
  // in order: a few are kept, then the workers pause until part 1 is in.
  const QByteArray bytes = pattern(8 * kChunk + 77, 12);  // 9 parts
  const Sent sent = send(bytes, "slow.bin");
  Proxy proxy(service->port());
  proxy.script([&] { proxy.failures = {{1, 3}}; });
  EXPECT_TRUE(readAll(get(via(proxy, sent))) == bytes);
  EXPECT_EQ(proxy.partRequests(1), 4);
  EXPECT_EQ(proxy.partRequestsTotal(), 9 + 3);
  EXPECT_EQ(outEntries(), QStringList{"slow.bin"});
}

TEST_F(ReceiverTest, AnInterruptedDownloadContinuesWithTheMissingPartsOnly) {
  const QByteArray bytes = pattern(6 * kChunk + 123, 11);  // 7 parts
  const Sent sent = send(bytes, "big.bin");
  Proxy first(service->port());
  auto cancel = std::make_shared<CancelToken>();
  const Receiver::Progress stopSoon = [cancel](qint64 received, qint64) {
    if (received > 0) cancel->cancel();
  };
  EXPECT_THROW(get(via(first, sent), {}, false, cancel, stopSoon), CancelledException);
  EXPECT_FALSE(QFile::exists(out("big.bin")));
  const auto state = ReceiveState::read(Receiver::statePath(out("big.bin")));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->id, sent.id);
  // The parts in flight finished and were recorded; the rest were never asked for.
  EXPECT_GE(state->done.size(), 1u);
  EXPECT_LT(state->done.size(), 7u);
  EXPECT_EQ(first.partRequestsTotal(), int(state->done.size()));

  Proxy second(service->port());
  std::vector<qint64> reported;
  const Receiver::Progress record = [&reported](qint64 received, qint64) {
    reported.push_back(received);
  };
  const QString saved = get(via(second, sent), {}, false, nullptr, record);
  EXPECT_EQ(saved, out("big.bin"));
  EXPECT_TRUE(readAll(saved) == bytes);
  EXPECT_EQ(second.partRequestsTotal(), 7 - int(state->done.size()));
  for (const qint64 i : state->done) EXPECT_EQ(second.partRequests(int(i) + 1), 0) << i;
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(),
            qint64(state->done.size()) * kChunk);  // none of them is the short last part
  EXPECT_EQ(outEntries(), QStringList{"big.bin"});
}

// Parts come from the bucket as ranges of the sealed file; a URL that runs out is renewed by
// fetching the description again, and a transfer revoked meanwhile ends the download with
// its sentence and nothing saved.
TEST_F(ReceiverTest, PartsComeFromTheBucketAndAnExpiredFileUrlIsRenewed) {
  const QByteArray bytes = pattern(6 * kChunk + 123, 13);  // 7 parts
  const Sent sent = send(bytes, "bucket.bin");
  std::set<std::pair<long long, long long>> expected;
  for (long long i = 0; i < 7; ++i) {
    const long long first = i * (kChunk + 16);
    expected.insert({first, first + (i < 6 ? kChunk : 123) + 16 - 1});
  }
  {
    BucketService bucket(service->port(), sent.id.toStdString(), 7, 3);
    const QString link = bucket.url("/t/" + sent.id + "#k=" + sent.link.section("#k=", 1));
    EXPECT_TRUE(readAll(get(link)) == bytes);
    EXPECT_EQ(bucket.read([&] { return bucket.relayed; }), 0);
    EXPECT_EQ(bucket.read([&] { return bucket.ranges; }), expected);
    // Three ranges a URL: at least two ran out and were renewed.
    EXPECT_GE(bucket.read([&] { return bucket.refused; }), 2);
    EXPECT_GE(bucket.read([&] { return bucket.manifests; }), 3);
    EXPECT_EQ(outEntries(), QStringList{"bucket.bin"});
  }
  {
    BucketService bucket(service->port(), sent.id.toStdString(), 7, 3);
    const QString link = bucket.url("/t/" + sent.id + "#k=" + sent.link.section("#k=", 1));
    Receiver receiver;
    const RemoteFile file = wait(receiver.open(ShareLink::parse(link)));
    wait(api->revoke(sent.id, sent.ownerToken));
    const Receiver::Progress none = [](qint64, qint64) {};
    EXPECT_EQ(refusedWith([&] { wait(receiver.download(file, out("again.bin"), false, nullptr, none)); }),
              Kind::revoked);
    EXPECT_EQ(bucket.read([&] { return bucket.relayed; }), 0);
    EXPECT_EQ(outEntries(), QStringList{"bucket.bin"});
  }
}

// A limited link is received with a grant the service counts, and its end is reported: the
// last allowed download deletes the transfer, and the link then says why.
TEST_F(ReceiverTest, ALimitedLinkIsReceivedWithAGrantUntilItsDownloadsAreUsed) {
  const QByteArray bytes = pattern(kChunk + 7, 21);
  const Sent sent = send(bytes, "limited.bin", {{"maxDownloads", 2}});
  Receiver receiver;
  const RemoteFile file = wait(receiver.open(ShareLink::parse(sent.link)));
  EXPECT_EQ(file.grant, "required");
  EXPECT_EQ(file.maxDownloads, 2);
  EXPECT_EQ(file.downloadsLeft, 2);
  EXPECT_TRUE(readAll(get(sent.link, out("first.bin"))) == bytes);
  EXPECT_EQ(counts(sent)["completed"], 1);
  EXPECT_TRUE(readAll(get(sent.link, out("second.bin"))) == bytes);
  EXPECT_EQ(counts(sent), nlohmann::json::parse(
                              R"({"started":2,"completed":2,"maxDownloads":2,"downloadsLeft":0,"deleted":true})"));
  QString sentence;
  EXPECT_EQ(refusedWith([&] { get(sent.link, out("third.bin")); }, &sentence), Kind::downloadsUsed);
  EXPECT_EQ(sentence, "This link has been downloaded as many times as its sender allowed.");
  EXPECT_EQ(outEntries(), (QStringList{"first.bin", "second.bin"}));

  // An unlimited link is counted as it is received, for the sender.
  const Sent counted = send(bytes, "counted.bin", nlohmann::json::object());
  EXPECT_TRUE(readAll(get(counted.link, out("counted.bin"))) == bytes);
  EXPECT_EQ(counts(counted)["completed"], 1);
}

// A download stopped and continued keeps its grant (in its state file) and counts once; one
// whose grant ran out meanwhile says so, keeps its parts, and the next run asks anew.
TEST_F(ReceiverTest, AResumedDownloadKeepsItsGrant) {
  const QByteArray bytes = pattern(6 * kChunk + 9, 22);  // 7 parts: more than are in flight
  const Sent sent = send(bytes, "resumed.bin", {{"maxDownloads", 3}});
  const auto stopped = [&](const QString& to) {
    auto cancel = std::make_shared<CancelToken>();
    const Receiver::Progress stopSoon = [cancel](qint64 received, qint64) {
      if (received > 0) cancel->cancel();
    };
    EXPECT_THROW(get(sent.link, to, false, cancel, stopSoon), CancelledException);
    const auto state = ReceiveState::read(Receiver::statePath(to));
    EXPECT_TRUE(state && state->grant.size() == 43);
    return state ? state->done.size() : 0;
  };
  stopped(out("resumed.bin"));
  EXPECT_TRUE(readAll(get(sent.link, out("resumed.bin"))) == bytes);
  EXPECT_EQ(counts(sent)["started"], 1);
  EXPECT_EQ(counts(sent)["completed"], 1);

  const size_t kept = stopped(out("late.bin"));
  now += 2 * 3600;  // the grant has run out
  QString sentence;
  EXPECT_EQ(refusedWith([&] { get(sent.link, out("late.bin")); }, &sentence), Kind::grantExpired);
  EXPECT_EQ(sentence, "This download's permission has run out. Open the link again.");
  const auto state = ReceiveState::read(Receiver::statePath(out("late.bin")));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->grant.isEmpty());
  EXPECT_EQ(state->done.size(), kept);
  EXPECT_TRUE(readAll(get(sent.link, out("late.bin"))) == bytes);
  EXPECT_EQ(counts(sent)["started"], 3);  // the one that ran out was counted too
}

// A limited link's parts come from the bucket through the URL its grant names; when the
// bucket refuses one, the grant is renewed for a fresh URL, and nothing is counted again.
TEST_F(ReceiverTest, ALimitedLinksPartsComeFromTheBucketThroughItsGrant) {
  const QByteArray bytes = pattern(6 * kChunk + 5, 23);  // 7 parts
  const Sent sent = send(bytes, "limited-bucket.bin", {{"maxDownloads", 3}});
  BucketService bucket(service->port(), sent.id.toStdString(), 7, 3);  // takes one download
  const QString link = bucket.url("/t/" + sent.id + "#k=" + sent.link.section("#k=", 1));
  EXPECT_TRUE(readAll(get(link)) == bytes);
  EXPECT_EQ(bucket.read([&] { return bucket.relayed; }), 0);
  EXPECT_EQ(bucket.read([&] { return bucket.ranges.size(); }), 7u);
  EXPECT_GE(bucket.read([&] { return bucket.refused; }), 2);
  EXPECT_GE(bucket.read([&] { return bucket.grants; }), 3);  // the first and its renewals
  EXPECT_EQ(counts(sent)["started"], 2);
  EXPECT_EQ(counts(sent)["completed"], 1);
}

TEST_F(ReceiverTest, AMismatchedDigestKeepsNothing) {
  // The sender's description names a digest the file does not have.
  const QString path = in("liar");
  const QByteArray bytes = pattern(1000, 5);
  writeFile(path, bytes);
  Sender sender(std::make_shared<PortableAead>());
  PreparedTransfer prepared =
      wait(sender.prepare(path, QStringLiteral("text/plain"), QStringLiteral("liar.txt")));
  PrivateMeta meta{QStringLiteral("liar.txt"), bytes.size(), QStringLiteral("text/plain"),
                   QString(64, '0'), 1};
  prepared.manifest = Manifest::seal(prepared.keys, prepared.layout, meta, PortableAead());
  const CreatedTransfer created =
      wait(api->createTransfer(prepared.manifest, QStringLiteral("dev")));
  auto store = std::make_shared<S3UploadStore>(api, created, prepared.layout.count());
  auto state = std::make_shared<UploadState>(created.id, created.uploadId);
  const Sender::Progress progress = [](qint64, qint64) {};
  const Sender::StateChanged changed = [](const UploadState&) {};
  wait(sender.upload(prepared, store, std::make_shared<CancelToken>(), progress, changed, state));
  const QString link =
      wait(api->complete(created.id, created.ownerToken, PartMap{{1, state->done.at(0)}}));

  EXPECT_EQ(refusedWith([&] { get(link + "#k=" + prepared.keyFragment()); }), Kind::mismatch);
  EXPECT_TRUE(outEntries().isEmpty());
}

TEST_F(ReceiverTest, HostileNamesAreSavedSafely) {
  struct Case {
    QString sealed;
    QString saved;
  };
  const QString longName = QString(290, u'n') + ".txt";
  const std::vector<Case> cases = {
      {"../../x", "x"},
      {"a/b", "b"},
      {"a\\b", "b"},
      {"..", "download"},
      {".", "download"},
      {"", "download"},
      {"dir/", "download"},
      {QStringLiteral("re\x1b[31mport\r\n.pdf"), "re[31mport.pdf"},
      {QStringLiteral("evil\u202Etxt.exe"), "eviltxt.exe"},
      {".bash_profile", "_bash_profile"},
      {"..hidden", "__hidden"},
      {"a/.ssh", "_ssh"},
      {QStringLiteral("inv\u061Coice\u200B\u200C\u200D\u2060\u00AD.pdf"), "invoice.pdf"},
      {QStringLiteral("two\u2028lines\u2029.txt"), "twolines.txt"},
      {QStringLiteral("\u200B.profile"), "_profile"},
      {longName, QString(kMaxNameBytes - 4, u'n') + ".txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sealed.toStdString());
    EXPECT_EQ(safeFileName(c.sealed), c.saved);
  }
  const QString wide = safeFileName(QString(150, QChar(0x65e5)));  // 3 bytes each in UTF-8
  EXPECT_LE(wide.toUtf8().size(), kMaxNameBytes);
  EXPECT_EQ(wide, QString(kMaxNameBytes / 3, QChar(0x65e5)));

  // End to end: the file lands in the chosen folder, under its last component only.
  const Sent sent = send(pattern(10, 1), "../../x");
  EXPECT_EQ(get(sent.link), out("x"));
  EXPECT_EQ(outEntries(), QStringList{"x"});
}

TEST_F(ReceiverTest, ExistingFilesAreKeptUnlessForced) {
  const QByteArray bytes = pattern(10, 4);
  const Sent sent = send(bytes, "report.pdf");
  writeFile(out("report.pdf"), "mine");
  EXPECT_EQ(get(sent.link), out("report (1).pdf"));
  EXPECT_EQ(readAll(out("report.pdf")), "mine");

  // Another transfer's leftovers under the next name are passed over, not mixed in.
  writeFile(Receiver::partPath(out("report (2).pdf")), "other");
  ReceiveState{"someone-else", 5, QString(64, 'a'), {0}}.write(
      Receiver::statePath(out("report (2).pdf")));
  EXPECT_EQ(get(sent.link), out("report (3).pdf"));
  EXPECT_EQ(readAll(Receiver::partPath(out("report (2).pdf"))), "other");

  EXPECT_EQ(get(sent.link, {}, true), out("report.pdf"));
  EXPECT_TRUE(readAll(out("report.pdf")) == bytes);

  // -o names the file itself.
  EXPECT_EQ(get(sent.link, out("chosen.bin")), out("chosen.bin"));
  EXPECT_EQ(get(sent.link, out("chosen.bin")), out("chosen (1).bin"));
  EXPECT_EQ(numberedName(".bashrc", 2), ".bashrc (2)");
}

// The download folder may be one others can write (a shared folder, /tmp), and the
// transfer id is public: whatever someone planted under the names a download uses is
// neither written through nor continued, and stays as it was.
TEST_F(ReceiverTest, FilesPlantedUnderTheDownloadsNamesAreNeverWrittenThroughOrContinued) {
  const QByteArray bytes = pattern(kChunk + 10, 21);  // two parts
  const Sent sent = send(bytes, "plans.pdf");
  const QString victim = _victim();
  const ReceiveState claimsAll{sent.id, bytes.size(), "", {0, 1}};
  struct Case {
    const char* name;
    std::function<void(const QString& target)> plant;
    QString saved = "plans (1).pdf";  // the name passed over, or not even in the way
    bool needsRoot = false;
  };
  const auto pair = [&](const QString& target) {
    writeFile(Receiver::partPath(target), QByteArray(bytes.size(), 'x'));
    ReceiveState state = claimsAll;
    state.sha256 = wait(Receiver().open(ShareLink::parse(sent.link))).sha256;
    state.write(Receiver::statePath(target));
  };
  const std::vector<Case> cases = {
      {"a link at the state's old temporary name",
       [&](const QString& t) { QFile::link(victim, Receiver::statePath(t) + ".tmp"); },
       "plans.pdf"},
      {"a link at the state's name",
       [&](const QString& t) { QFile::link(victim, Receiver::statePath(t)); }},
      {"a link at the part's name",
       [&](const QString& t) { QFile::link(victim, Receiver::partPath(t)); }},
      {"a part others may write",
       [&](const QString& t) {
         pair(t);
         QFile::setPermissions(Receiver::partPath(t), QFile::ReadOwner | QFile::WriteOwner |
                                                          QFile::WriteGroup | QFile::WriteOther);
       }},
      {"a part with a second link",
       [&](const QString& t) {
         pair(t);
         ASSERT_EQ(::link(QFile::encodeName(Receiver::partPath(t)).constData(),
                          QFile::encodeName(t + ".other").constData()),
                   0);
       }},
      {"a state with a second link",
       [&](const QString& t) {
         pair(t);
         ASSERT_EQ(::link(QFile::encodeName(Receiver::statePath(t)).constData(),
                          QFile::encodeName(t + ".other").constData()),
                   0);
       }},
      {"a pair another user owns",
       [&](const QString& t) {
         pair(t);
         for (const QString& f : {Receiver::partPath(t), Receiver::statePath(t)})
           ASSERT_EQ(::chown(QFile::encodeName(f).constData(), 65534, 65534), 0);
       },
       "plans (1).pdf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) {
      std::fprintf(stderr, "skipped \"%s\": only root can make a file another user owns\n",
                   c.name);
      continue;
    }
    QDir(out()).removeRecursively();
    QDir().mkpath(out());
    const QString target = out("plans.pdf");
    c.plant(target);
    std::map<QString, QByteArray> planted;
    for (const QString& f : QDir(out()).entryList(QDir::Files | QDir::Hidden | QDir::System))
      planted[f] = readAll(out(f));
    const QString saved = get(sent.link);
    EXPECT_EQ(saved, out(c.saved));
    EXPECT_TRUE(readAll(saved) == bytes);
    EXPECT_EQ(readAll(victim), "victim");
    for (const auto& [f, content] : planted) EXPECT_TRUE(readAll(out(f)) == content) << f.toStdString();
  }
  // Planted between the choice of a name and the download: refused, not written through.
  QDir(out()).removeRecursively();
  QDir().mkpath(out());
  Receiver receiver;
  const RemoteFile file = wait(receiver.open(ShareLink::parse(sent.link)));
  const QString target = Receiver::target(file, out(), false);
  QFile::link(victim, Receiver::partPath(target));
  const Receiver::Progress none = [](qint64, qint64) {};
  EXPECT_THROW(wait(receiver.download(file, target, false, nullptr, none)), FileError);
  EXPECT_EQ(readAll(victim), "victim");
}

// A download whose folder lacks the room is refused before a byte is written.
TEST_F(ReceiverTest, AFileTheDiskCannotHoldIsRefusedBeforeAnythingIsWritten) {
  const Sent sent = send(pattern(10, 3), "small.bin");
  Receiver receiver;
  RemoteFile file = wait(receiver.open(ShareLink::parse(sent.link)));
  file.layout = ChunkLayout(qint64(1) << 50);  // as a hostile description could claim
  const Receiver::Progress none = [](qint64, qint64) {};
  try {
    wait(receiver.download(file, Receiver::target(file, out(), false), false, nullptr, none));
    ADD_FAILURE() << "a petabyte was accepted";
  } catch (const FileError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("not enough free space"));
  }
  EXPECT_TRUE(outEntries().isEmpty());
}

// The download tests open with OpenSSL; the portable opener is the one a machine without
// its ChaCha20-Poly1305 uses, so both must open the sender's parts and refuse a changed byte.
TEST(AeadOpenerTest, BothOpenersOpenSealedPartsAndRefuseAChangedByte) {
  const TransferKeys keys = TransferKeys::generate();
  const ChunkLayout layout(kChunk + 100);
  const ChunkCipher cipher(keys, layout, std::make_shared<PortableAead>());
  for (const auto& opener : {AeadOpener::portable(), AeadOpener::best()}) {
    for (const qint64 i : {qint64(0), qint64(1)}) {
      SCOPED_TRACE(i);
      const QByteArray plain = pattern(layout.plainSize(i), int(i) + 1);
      const QByteArray sealed = cipher.encrypt(i, plain);
      EXPECT_EQ(opener->open(keys.dataKey(), cipher.nonce(i), sealed, cipher.aad(i)), plain);
      // Opened in place, as the receiver does with a downloaded part.
      QByteArray inPlace = sealed;
      ASSERT_TRUE(opener->open(keys.dataKey(), cipher.nonce(i), cipher.aad(i), inPlace.data(),
                               inPlace.size()));
      EXPECT_TRUE(inPlace.left(plain.size()) == plain);
      for (const qint64 at : {qint64(0), sealed.size() - 1}) {
        QByteArray changed = sealed;
        changed[at] = char(changed[at] ^ 1);
        EXPECT_FALSE(opener->open(keys.dataKey(), cipher.nonce(i), changed, cipher.aad(i)));
      }
      // Another index, as a swapped part would claim.
      EXPECT_FALSE(opener->open(keys.dataKey(), cipher.nonce(1 - i), sealed, cipher.aad(1 - i)));
    }
    EXPECT_FALSE(opener->open(keys.dataKey(), cipher.nonce(0), QByteArray(15, 'x'), cipher.aad(0)));
  }
}

// Parts go to the disk directly where the file system takes it (the temporary folder here)
// and through the cache where it does not (tmpfs refuses O_DIRECT); either way each lands at
// its offset, written in any order, a last part's unaligned tail too.
TEST(PartFileTest, PartsLandAtTheirOffsetsWithOrWithoutDirectWrites) {
  QStringList folders = {QDir::tempPath()};
  if (QFileInfo("/dev/shm").isDir() && QFileInfo("/dev/shm").isWritable()) folders << "/dev/shm";
  const qint64 size = 2 * kChunk + PartBuffer::kAlign + 5;  // the last part: a block and 5
  const QByteArray bytes = pattern(size, 9);
  for (const QString& folder : folders) {
    SCOPED_TRACE(folder.toStdString());
    QTemporaryDir dir(folder + "/kavro-part-XXXXXX");
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.path() + "/f.part";
    PartFile file(path, PartFile::Open::create);
    file.resize(size, true);
    PartBuffer buffer(kChunk);
    for (const qint64 i : {2, 0, 1}) {
      const qint64 plain = std::min(kChunk, size - i * kChunk);
      std::memcpy(buffer.data(), bytes.constData() + i * kChunk, size_t(plain));
      file.write(i * kChunk, buffer.data(), plain);
    }
    EXPECT_TRUE(readAll(path) == bytes);
    PartBuffer back(kChunk);
    file.read(2 * kChunk, back.data(), size - 2 * kChunk);
    EXPECT_TRUE(QByteArray(back.data(), size - 2 * kChunk) == bytes.mid(2 * kChunk));
    // A second download of the same file is refused while this one holds it.
    try {
      PartFile second(path, PartFile::Open::continue_);
      ADD_FAILURE() << "a second PartFile opened the locked file";
    } catch (const ReceiveError& e) {
      EXPECT_EQ(e.kind(), Kind::busy);
    }
  }
}

}  // namespace
