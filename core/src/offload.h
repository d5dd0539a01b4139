#pragma once
// Runs blocking work (file reads, sealing, hashing, a PUT) on a thread pool and resumes the
// awaiting coroutine on its own event-loop thread with the result, or with the work's
// exception rethrown there.
//
// QThreadPool and QFuture order the hand-over each way with locks inside Qt, built on futexes
// that ThreadSanitizer cannot see; the two marks below state that ordering to it, so a race in
// the work itself is still reported. They compile to nothing in other builds.

#include "errors.h"

#include <QFuture>
#include <QPromise>
#include <QRunnable>
#include <QThreadPool>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#if defined(__SANITIZE_THREAD__)
#define KAVRO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KAVRO_TSAN 1
#endif
#endif
#ifdef KAVRO_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace kavro {

namespace offload_detail {

inline void handOver(void* at) {
#ifdef KAVRO_TSAN
  __tsan_release(at);
#else
  (void)at;
#endif
}

inline void takeOver(void* at) {
#ifdef KAVRO_TSAN
  __tsan_acquire(at);
#else
  (void)at;
#endif
}

template <typename R>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

template <typename F, typename R>
class Task final : public QRunnable {
 public:
  Task(F work, std::shared_ptr<Outcome<R>> outcome, QPromise<void> done)
      : _work(std::move(work)), _outcome(std::move(outcome)), _done(std::move(done)) {}

  void run() override {
    takeOver(this);
    try {
      if constexpr (std::is_void_v<R>) {
        (*_work)();
        _outcome->value.emplace();
      } else {
        _outcome->value.emplace((*_work)());
      }
    } catch (...) {
      _outcome->error = std::current_exception();
    }
    // What the work holds goes here, before the caller resumes; the outcome goes with the
    // caller's last reference, on its thread.
    _work.reset();
    void* outcome = _outcome.get();
    _outcome.reset();
    handOver(outcome);
    _done.finish();
  }

 private:
  std::optional<F> _work;
  std::shared_ptr<Outcome<R>> _outcome;
  QPromise<void> _done;
};

}  // namespace offload_detail

template <typename F, typename R = std::invoke_result_t<F&>>
QCoro::Task<R> offload(QThreadPool* pool, F work) {
  auto outcome = std::make_shared<offload_detail::Outcome<R>>();
  QPromise<void> done;
  QFuture<void> finished = done.future();
  done.start();
  auto* task = new offload_detail::Task<F, R>(std::move(work), outcome, std::move(done));
  offload_detail::handOver(task);
  pool->start(task);
  co_await finished;
  offload_detail::takeOver(outcome.get());
  if (outcome->error) std::rethrow_exception(outcome->error);
  // A pool that drops queued work (clear()) destroys the task unrun.
  if (!outcome->value) throw CancelledException();
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace kavro
