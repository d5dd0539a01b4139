#pragma once
// Receives a share link: opens the sealed description, downloads the parts with up to four
// in flight (ranged GETs straight from the bucket when the service names the sealed file's
// URL, renewing it when the bucket refuses it; else through the service), opens each one (its nonce and associated data bind it to the transfer, its
// index, the part count and the size), writes it at its offset and checks the whole
// file's SHA-256 before the file gets its name.
//
// A download:
//
//   NAME.part (locked) + NAME.part.json ─► pending = parts not yet done ─► up to 4 workers
//   worker: [cancelled? ─► CancelledException] ─► take first pending i
//           ─► withRetry(GET part i+1 into a reused buffer ─► open in place
//                        ─► write at i × 8 MiB)                       (pool thread)
//           ─► done += i ─► wake the saver and the hasher ─► onProgress
//   saver:   writes NAME.part.json on a pool thread whenever done grew
//   hasher:  hashes part after part, in order, from the opened buffer the worker left it
//            (a few at most are kept), else read back from NAME.part
//   all done and hashed ─► digest == sealed? rename NAME.part to NAME
//                                          : remove both, ReceiveError mismatch
//
// A failed part goes back to pending and stops the other workers from taking more; parts
// in flight finish and are recorded, so a run stopped at any point (Ctrl-C, SIGKILL, a
// lost network) continues from its state file with the missing parts only. The digest is
// taken in part order and never needs the whole file in memory; a continued run reads the
// earlier run's parts back from the file, so their bytes are checked as well.

#include "aead_open.h"
#include "errors.h"
#include "http_get.h"
#include "remote_file.h"

#include <QString>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class Receiver {
 public:
  using Progress = std::function<void(qint64 received, qint64 total)>;
  static constexpr int kParallel = 4;

  explicit Receiver(std::shared_ptr<const AeadOpener> opener = AeadOpener::best(),
                    GetLimits limits = {});
  ~Receiver();

  // Fetches and opens the sealed description, with the password when the transfer has one
  // (stretched on the pool). ReceiveError (not found, revoked, expired, not ready, refused,
  // wrong key, unreadable, altered; passwordNeeded when the transfer has a password and
  // none is given: ask for one and call again; wrongPassword); StoreException when the
  // service could not be reached after retries. A password is ignored for a transfer
  // without one.
  QCoro::Task<RemoteFile> open(ShareLink link, std::optional<QString> password = std::nullopt);

  // Where file goes. out empty: the safe name in the current folder; an existing folder:
  // the safe name inside it; otherwise out itself. An existing file is never chosen
  // unless force, nor a NAME.part or NAME.part.json of another transfer or user: " (1)",
  // " (2)"… are tried instead. A NAME.part of this very transfer, in files only this user
  // can change, is chosen, to be continued.
  static QString target(const RemoteFile& file, const QString& out, bool force);

  // Downloads file to target (from target()) and returns it. onProgress gets the plaintext
  // bytes written so far (first the bytes an earlier run left) and the file's size.
  // Fails with CancelledException (the state is kept), ReceiveError (damaged part,
  // mismatch, refusal: nothing is left under target), StoreException after retries,
  // FileError (also, before anything is written, when the disk cannot hold the file).
  QCoro::Task<QString> download(RemoteFile file, QString target, bool force, CancelTokenPtr cancel,
                                Progress onProgress);

  static QString partPath(const QString& target) { return target + QStringLiteral(".part"); }
  static QString statePath(const QString& target) { return target + QStringLiteral(".part.json"); }

 private:
  std::shared_ptr<const AeadOpener> _opener;
  GetLimits _limits;  // for every request
  QThreadPool _pool;  // GETs, opening, writing, hashing, saving the state; threads keep
                     // their connections
};

}  // namespace kavro
