#pragma once
// What the operations of TransfersNotifier share across the files that hold them
// (transfers_notifier.cpp, transfers_send.cpp, transfers_upload.cpp, transfers_revoke.cpp).

#include "errors.h"
#include "transfers_notifier.h"

#include <QPointer>
#include <qcoro/qcorofuture.h>  // every operation waits for the first state

namespace kavro {

// After a wait: an operation whose controller has been destroyed meanwhile ends here.
inline void stillThere(const QPointer<TransfersNotifier>& self) {
  if (!self) throw CancelledException();
}

inline LiveProgress startProgress(qint64 total, TransferPhase phase) {
  return {0, total, 0, std::nullopt, phase};
}

}  // namespace kavro
