#pragma once
// Runs blocking work (file input and output) on Qt's thread pool and waits for it on the
// event loop, with the work's own exception rethrown on the loop unchanged.

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace kavro {

template <typename F>
auto offLoop(F work) -> QCoro::Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // QtConcurrent would wrap a foreign exception in QUnhandledException and lose its type;
  // carrying the exception_ptr keeps FileError a FileError.
  if constexpr (std::is_void_v<R>) {
    std::exception_ptr error = co_await QtConcurrent::run([work = std::move(work)]() mutable {
      try {
        work();
        return std::exception_ptr();
      } catch (...) {
        return std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    auto [value, error] = co_await QtConcurrent::run([work = std::move(work)]() mutable {
      try {
        return std::pair<std::optional<R>, std::exception_ptr>(work(), nullptr);
      } catch (...) {
        return std::pair<std::optional<R>, std::exception_ptr>(std::nullopt, std::current_exception());
      }
    });
    if (error) std::rethrow_exception(error);
    co_return std::move(*value);
  }
}

}  // namespace kavro
