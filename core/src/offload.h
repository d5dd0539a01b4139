#pragma once
// Runs blocking work (file reads, sealing, hashing, a PUT) on a thread pool and resumes the
// awaiting coroutine on its own event-loop thread with the result, or with the work's
// exception rethrown there. QtConcurrent itself only carries QException subclasses across
// threads, so every failure is captured here as an exception_ptr.

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace kavro {

template <typename F, typename R = std::invoke_result_t<F&>>
QCoro::Task<R> offload(QThreadPool* pool, F work) {
  if constexpr (std::is_void_v<R>) {
    QFuture<std::exception_ptr> future = QtConcurrent::run(pool, [work = std::move(work)]() mutable {
      try {
        work();
        return std::exception_ptr();
      } catch (...) {
        return std::current_exception();
      }
    });
    if (std::exception_ptr error = co_await future) std::rethrow_exception(error);
  } else {
    struct Outcome {
      std::optional<R> value;
      std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run(pool, [work = std::move(work)]() mutable {
      Outcome outcome;
      try {
        outcome.value.emplace(work());
      } catch (...) {
        outcome.error = std::current_exception();
      }
      return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
  }
}

}  // namespace kavro
