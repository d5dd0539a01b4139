#pragma once
// Where the sealed parts of a file go, and the retry around storing one part.

#include "errors.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace kavro {

class UploadStore {
 public:
  virtual ~UploadStore() = default;
  // Stores sealed part i (from 0) and returns the ETag exactly as the storage answered it.
  // Several calls for different parts may run at once.
  virtual QCoro::Task<QString> putChunk(qint64 i, QByteArray sealed) = 0;
};

namespace detail {
template <typename>
struct TaskValue;
template <typename T>
struct TaskValue<QCoro::Task<T>> {
  using type = T;
};
}  // namespace detail

// Runs the computation up to 4 times, pausing 50, 100 and 200 ms between tries (longer when
// the storage asked for a longer wait), while it fails with StoreException; any other
// failure, and the fourth StoreException, propagate. The pauses are timers on the event
// loop, so other work goes on meanwhile.
template <typename F,
          typename T = typename detail::TaskValue<std::invoke_result_t<F&>>::type>
QCoro::Task<T> withRetry(F computation) {
  std::chrono::milliseconds pause{50};
  for (int attempt = 1;; ++attempt) {
    std::chrono::milliseconds asked{0};
    try {
      co_return co_await computation();
    } catch (const StoreException& e) {
      if (attempt == 4) throw;
      asked = e.retryAfter();
    }
    const std::chrono::milliseconds wait = std::max(pause, asked);
    co_await QCoro::sleepFor(wait);
    pause *= 2;
  }
}

}  // namespace kavro
