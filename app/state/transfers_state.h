#pragma once
// What the transfers controller publishes: the records and the live progress of running
// operations. Immutable; replaced as a whole on every change.

#include "transfer_record.h"

#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <optional>

namespace kavro {

// What a running send or resume is doing, in order.
enum class TransferPhase { hashing, creating, uploading, finishing };

// "hashing", "creating", "uploading", "finishing": the names stored and printed.
QString phaseName(TransferPhase phase);

struct LiveProgress {
  qint64 sent = 0;
  qint64 total = 0;
  double bytesPerSecond = 0;
  std::optional<std::chrono::seconds> eta;
  TransferPhase phase = TransferPhase::hashing;

  friend bool operator==(const LiveProgress&, const LiveProgress&) = default;
};

struct TransfersState {
  QList<TransferRecord> records;  // newest first
  QMap<QString, LiveProgress> progress;

  std::optional<TransferRecord> byId(const QString& id) const;
  TransfersState copyWith(std::optional<QList<TransferRecord>> newRecords,
                          std::optional<QMap<QString, LiveProgress>> newProgress = {}) const {
    return {newRecords ? *newRecords : records, newProgress ? *newProgress : progress};
  }
};

}  // namespace kavro
