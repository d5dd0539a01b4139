#pragma once
// Turns a file into a transfer: prepare reads it once for its SHA-256 and seals the
// manifest; upload sends every part the resume state does not list yet. Where the service
// takes the description at completion, one pass does both: prepareOnePass reads nothing,
// and uploadOnePass hashes each part between its read and its sealing, in index order
// (parts stored by an earlier run are read again for it, not sent), and seals the final
// description with the digest of exactly the bytes sealed.
//
// An upload run:
//
//   state.id check ─► pending = parts not in done ─► onProgress(sent)
//   sealers (kSealedAhead; one pass: kOnePassSealedAhead): [cancelled? ─► CancelledException]
//                      ─► [file changed? ─► StateError]
//                      ─► take first pending i ─► read + seal (thread pool) ─► sealed queue
//                      (one pass: read ─► wait for i's turn ─► hash ─► seal)
//                      ─► wait while kSealedAhead parts are sealed or being sealed
//   uploaders (partsInFlight): take the next part in order once sealed ─► withRetry(putChunk)
//                      ─► done[i] = ETag ─► onState ─► onProgress ─► next sealed part
//   a failed part goes back to the front of pending and is the run's error; parts in
//   flight finish and are recorded, sealed parts not yet sent are dropped (the state lists
//   only stored parts); the run ends when every sealer and uploader has ended.
//
// Parts are read and sealed while earlier ones are on the wire, so every uploader has its
// next part ready when a PUT ends. Reading and sealing run on the global thread pool and the
// PUTs on the HTTP client's own; everything the coroutines share (pending, the sealed
// queue, sent, done, the callbacks) is touched only on the event-loop thread. Memory stays
// at partsInFlight + kSealedAhead part buffers (one pass: kOnePassSealedAhead), whatever the
// file's size: each part is read and sealed in place in one, and a buffer goes to the next
// part once its PUT has ended.

#include "aead.h"
#include "errors.h"
#include "keys.h"
#include "layout.h"
#include "manifest.h"
#include "resume.h"
#include "upload_store.h"

#include <QFile>
#include <QString>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kavro {

struct PreparedTransfer {
  QString file;  // path of the file being sent
  TransferKeys keys;
  ChunkLayout layout;  // at preparation time
  Manifest manifest;   // sealed
  // The file as it was hashed: its modification time (ms since the epoch) and a quick
  // fingerprint of each part's bytes. An upload compares them with the file it reads, so a
  // file that changes meanwhile fails instead of sending bytes its digest does not cover.
  // Empty fingerprints: not checked.
  qint64 modifiedMs = 0;
  std::vector<quint64> partFingerprints;
  // A one-pass send (prepareOnePass): the manifest's description has no digest, since
  // nothing was read yet; uploadOnePass hashes the parts as it seals them and seals the
  // final description from `description` and that digest.
  std::optional<OnePassStart> onePass{};
  PrivateMeta description{};

  QString idString() const { return keys.idString(); }
  QString keyFragment() const { return keys.fragment(); }
};

class Sender {
 public:
  using Progress = std::function<void(qint64 sent, qint64 total)>;
  using StateChanged = std::function<void(const UploadState&)>;

  // PUTs in flight at once, and parts read and sealed ahead of them.
  static constexpr int kPartsInFlight = 4;
  static constexpr int kSealedAhead = 2;
  // One pass hashes between the read and the sealing, in order, so each part spends longer
  // with its sealer: more of them keep the hash and the PUTs busy.
  static constexpr int kOnePassSealedAhead = 4;

  explicit Sender(AeadPtr aead, int partsInFlight = kPartsInFlight)
      : _aead(std::move(aead)), _partsInFlight(std::max(partsInFlight, 1)) {}
  const AeadPtr& aead() const { return _aead; }

  // New keys unless keys are given (a resume keeps the transfer id and subkeys); keys
  // derived with a stretched password give the manifest that password's stretch. The
  // digest covers exactly the size measured first. FileError when the file cannot be read;
  // StateError "file shorter than expected" when it shrinks meanwhile; CancelledException
  // when cancel is cancelled before the result is ready (the hashing stops within one
  // block of it).
  QCoro::Task<PreparedTransfer> prepare(QString file, QString mime, QString name,
                                        std::optional<TransferKeys> keys = std::nullopt,
                                        CancelTokenPtr cancel = nullptr,
                                        std::optional<PasswordStretch> password = std::nullopt);

  // The failure of an upload whose file changed after it was hashed (grew, shrank, was
  // written to): its parts would not give the hashed file back.
  static constexpr const char* kFileChangedWhileSent =
      "The file changed while it was being sent, so the link would not give it back. Send "
      "it again as a new transfer once nothing writes to it.";

  // Sends the missing parts and returns state, now listing every part. Fails with
  // std::invalid_argument "state belongs to transfer <id>" (before anything else) when the
  // state is another transfer's, with CancelledException when a worker found the token
  // cancelled, with StateError kFileChangedWhileSent when the file's size or modification
  // time differs from prepared's (looked at before every part and after the last) or a
  // part's bytes differ from its fingerprint, and otherwise with the first failure of a
  // part (StoreException after retries, ApiException, NetworkError, FileError, StateError).
  // std::invalid_argument for a one-pass transfer.
  QCoro::Task<std::shared_ptr<UploadState>> upload(PreparedTransfer prepared,
                                                   std::shared_ptr<UploadStore> store,
                                                   CancelTokenPtr cancel, Progress onProgress,
                                                   StateChanged onState,
                                                   std::shared_ptr<UploadState> state);

  // A one-pass send of file: new keys unless keys are given, and as it began (the
  // description's time, the file's modification time now) unless started says otherwise (a
  // resume), and the password's stretch when keys took one. FileError when the file cannot
  // be opened. Nothing of it is read.
  PreparedTransfer prepareOnePass(QString file, QString mime, QString name,
                                  std::optional<TransferKeys> keys = std::nullopt,
                                  std::optional<OnePassStart> started = std::nullopt,
                                  std::optional<PasswordStretch> password = std::nullopt) const;
  // As upload, for a transfer from prepareOnePass (std::invalid_argument otherwise); also
  // reads the parts state lists again for the digest. Returns the final manifest: its
  // description carries the SHA-256 of every part's bytes as they were sealed, and exists
  // only once the file was found unchanged after the last part.
  QCoro::Task<Manifest> uploadOnePass(PreparedTransfer prepared,
                                      std::shared_ptr<UploadStore> store, CancelTokenPtr cancel,
                                      Progress onProgress, StateChanged onState,
                                      std::shared_ptr<UploadState> state);

  // Exactly n bytes from file's position; StateError "file shorter than expected" when the
  // file ends first. Blocking: run it off the event loop.
  static QByteArray _readExactly(QFile& file, qint64 n);
  // The same into the n bytes at into.
  static void _readExactly(QFile& file, char* into, qint64 n);
  // What hashing a file gives, in the one read: its SHA-256 as 64 lower-case hex digits,
  // and each part's fingerprint.
  struct Hashed {
    QString digest;
    std::vector<quint64> partFingerprints;
  };
  // Hashes the bytes of in, laid out as layout, read in blocks of kHashBlock; cancel (may
  // be null) is looked at before each block. Blocking: the hashing of prepare().
  static constexpr qint64 kHashBlock = qint64(1) << 20;
  static Hashed _hash(QIODevice& in, const ChunkLayout& layout, const CancelToken* cancel);
  // A quick, non-cryptographic fingerprint of a part's bytes (not a defence against anyone:
  // it tells a file that was written to from one that was not).
  static quint64 _fingerprint(const char* data, qint64 size);

 private:
  AeadPtr _aead;
  int _partsInFlight;
};

}  // namespace kavro
