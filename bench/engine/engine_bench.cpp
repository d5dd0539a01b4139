// Sends one file through the real engine (Sender + S3UploadStore + ApiClient) to the
// loopback sink and prints how long preparing and uploading took. Run by run.sh under
// /usr/bin/time -v, which adds the peak resident set size.
//
//   kavro_engine_bench <sink base URL> <file>

#include "aead.h"
#include "api_client.h"
#include "part_buffers.h"
#include "s3_store.h"
#include "sender.h"
#include "sodium.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>

using namespace kavro;

namespace {

// Four workers PUT one sealed 8 MiB part per part number through the store: the HTTP path
// of the upload on its own, without reading or sealing.
QCoro::Task<void> putWorker(std::shared_ptr<S3UploadStore> store, QByteArray sealed,
                            qint64* next, qint64 count) {
  while (*next < count) {
    const qint64 i = (*next)++;
    co_await store->putChunk(i, sealed);
  }
}

AeadPtr provider() {
  try {
    return SodiumAead::fromSodium(Sodium::load());
  } catch (const SodiumUnavailable&) {
    return std::make_shared<PortableAead>();
  }
}

QCoro::Task<int> run(QString base, QString path) {
  try {
    const AeadPtr aead = provider();
    Sender sender(aead);
    QElapsedTimer clock;
    clock.start();
    const QString mime = QString::fromUtf8("application/octet-stream");
    const QString name = QString::fromUtf8("bench.bin");
    const PreparedTransfer prepared = co_await sender.prepare(path, mime, name);
    const double prepareSeconds = clock.nsecsElapsed() / 1e9;
    const double size = prepared.layout.totalSize();

    auto api = std::make_shared<ApiClient>(QUrl(base));
    CreatedTransfer created;
    created.id = prepared.idString();
    created.ownerToken = QString::fromUtf8("bench");
    created.partUrlTtlSeconds = 900;  // the store asks the sink for URLs in batches of 256
    auto store = std::make_shared<S3UploadStore>(api, created, prepared.layout.count());
    auto state = std::make_shared<UploadState>(prepared.idString(), QString::fromUtf8("up"));
    auto cancel = std::make_shared<CancelToken>();
    qint64 states = 0;

    clock.restart();
    const Sender::Progress onProgress = [](qint64, qint64) {};
    const Sender::StateChanged onState = [&](const UploadState&) { ++states; };
    co_await sender.upload(prepared, store, cancel, onProgress, onState, state);
    const double uploadSeconds = clock.nsecsElapsed() / 1e9;

    auto putStore = std::make_shared<S3UploadStore>(api, created, prepared.layout.count());
    const QByteArray sealed(ChunkLayout::kChunkSize + 16, 'x');
    qint64 next = 0;
    clock.restart();
    std::vector<QCoro::Task<void>> workers;
    for (int k = 0; k < 4; ++k)
      workers.push_back(putWorker(putStore, sealed, &next, prepared.layout.count()));
    for (auto& worker : workers) co_await worker;
    const double putSeconds = clock.nsecsElapsed() / 1e9;
    const double putBytes = double(sealed.size()) * prepared.layout.count();

    std::printf("provider      %s\n", qPrintable(aead->name()));
    std::printf("file          %.0f MiB, %lld parts\n", size / (1 << 20),
                static_cast<long long>(prepared.layout.count()));
    std::printf("prepare       %.3f s  %.0f MB/s\n", prepareSeconds, size / prepareSeconds / 1e6);
    std::printf("upload        %.3f s  %.0f MB/s  (%lld parts stored)\n", uploadSeconds,
                size / uploadSeconds / 1e6, static_cast<long long>(states));
    std::printf("PUTs only     %.3f s  %.0f MB/s  (sealed parts, 4 in flight)\n", putSeconds,
                putBytes / putSeconds / 1e6);
    co_return states == prepared.layout.count() ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    co_return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  kavro::keepPartBuffersInHeap();
  QCoreApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <sink base URL> <file>\n", argv[0]);
    return 2;
  }
  return QCoro::waitFor(run(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])));
}
