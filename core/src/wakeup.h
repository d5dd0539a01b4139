#pragma once
// Lets coroutines sleep until another has news for them; all on the event-loop thread, so
// news given between a check and the sleep cannot be lost.

#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <utility>
#include <vector>

namespace kavro {

class Wakeup {
 public:
  QCoro::Task<void> wait() {
    QPromise<void> promise;
    promise.start();
    QFuture<void> woken = promise.future();
    _waiting.push_back(&promise);
    co_await woken;
  }
  void wake() {
    for (QPromise<void>* waiting : std::exchange(_waiting, {})) waiting->finish();
  }

 private:
  std::vector<QPromise<void>*> _waiting;
};

}  // namespace kavro
