#pragma once
// What the roles of one download share (receiver.cpp: the part fetchers, the hasher, the
// saver; receive_access.cpp: the description, the file's URL and the download grant).

#include "chunk_cipher.h"
#include "download_grant.h"
#include "part_file.h"
#include "receive_state.h"
#include "receiver.h"
#include "sha256.h"
#include "wakeup.h"
#include "worker_pool.h"

#include <QElapsedTimer>

#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace kavro::receiving {

constexpr qint64 kTag = format::kTagSize;

// Opened parts waiting for the hasher. A worker takes no new part while this many wait,
// so memory stays bounded when the hash is the slowest step (at most this many plus the
// four in flight and the one being hashed).
constexpr size_t kKeptForHash = 4;

// A grant lives an hour after its last use; parts read from a bucket do not use it, so it is
// renewed well before.
constexpr qint64 kRenewGrantAfterMs = 20 * 60 * 1000;

// What the workers of one download share. Touched only on the event-loop thread, except
// what the pool jobs read (immutable), the part file, and the hash and buffers, which one
// job at a time holds.
struct Run {
  Run(RemoteFile remote, std::shared_ptr<const AeadOpener> opener, QThreadPool* pool,
      const GetLimits& limits, const QString& target, CancelTokenPtr cancel,
      Receiver::Progress onProgress)
      : file(std::move(remote)),
        cipher(file.keys, file.layout, std::make_shared<PortableAead>()),
        opener(std::move(opener)),
        pool(pool),
        limits(limits),
        target(target),
        cancel(std::move(cancel)),
        onProgress(onProgress ? std::move(onProgress) : [](qint64, qint64) {}),  // none given: nothing to tell
        state{file.link.id, file.size(), file.sha256, {}},
        fileUrl(file.fileUrl) {}

  RemoteFile file;
  ChunkCipher cipher;  // for the nonces and associated data only
  std::shared_ptr<const AeadOpener> opener;
  QThreadPool* pool;
  GetLimits limits;
  std::unique_ptr<PartFile> part;
  QString target;
  CancelTokenPtr cancel;
  Receiver::Progress onProgress;
  ReceiveState state;
  std::deque<qint64> pending;
  qint64 received = 0;
  WorkerPool workers;  // the part fetchers; the hasher and the saver report to it too
  QByteArray fileUrl;  // the bucket's URL of the sealed file as last renewed; empty: the relay
  QElapsedTimer sinceRenewed;  // of the grant (state.grant), when there is one
  bool renewing = false;
  std::vector<std::unique_ptr<PartBuffer>> spare;               // free for the next GET
  std::map<qint64, std::unique_ptr<PartBuffer>> kept;            // opened, not yet hashed
  Sha256 hash;
  qint64 hashed = 0;  // parts 0 … hashed-1 are in the hash
  Wakeup hasherWake;
  Wakeup roomWake;  // for workers waiting until the hasher has taken a kept part
  bool stateChanged = false;  // done holds parts the state file does not list yet
  Wakeup saverWake;
  bool workersEnded = false;

  std::unique_ptr<PartBuffer> buffer() {
    if (spare.empty()) return std::make_unique<PartBuffer>(ChunkLayout::kChunkSize + kTag + 1);
    auto b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
};

// The bucket refused the sealed file's URL (expired, or the object is gone), or the service a
// part for want of a live grant: the service is asked for a new URL or the grant's renewal,
// and says so if the transfer went meanwhile.
struct AccessRefused {
  int status;
};

// The description's GET; blocking. Retried as the parts are.
QByteArray fetchDescription(const ShareLink& link, const GetLimits& limits);
// Asks for a grant (kept empty: a new one, which counts a download) or renews kept.
QCoro::Task<DownloadGrant> requestGrant(std::shared_ptr<Run> run, QString kept);
// Takes the grant's answer into the run: its token for the state and the part requests, and
// the bucket's URL it names (a limited link's manifest names none).
void holdGrant(Run& run, const DownloadGrant& grant);
// A new URL of the sealed file, or, for a limited link's download, the grant renewed (with
// a fresh URL where parts are in a bucket). A grant that only counts needs no renewal: the
// service takes its end also after it ran out.
QCoro::Task<void> renewAccess(std::shared_ptr<Run> run);
// Renews the grant while parts come from the bucket, which does not extend it; a renewal
// that fails for the network is tried again later, a refusal ends the download.
QCoro::Task<void> keepGrantAlive(std::shared_ptr<Run> run);

}  // namespace kavro::receiving
