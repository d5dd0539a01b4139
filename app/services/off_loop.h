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

namespace detail {

template <typename R>
struct Outcome {
  std::optional<R> value;
  std::exception_ptr error;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};

template <typename R>
QCoro::Task<R> settle(QFuture<Outcome<R>> future) {
  Outcome<R> outcome = co_await future;
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

}  // namespace detail

// function(args...) on the pool; the arguments are copied first. Not itself a coroutine,
// and meant to be called with named arguments: GCC 12 mishandles temporaries with
// destructors inside a co_await expression (a temporary closure is destroyed twice, a
// temporary argument of a coroutine leaks), so co_await expressions here hold none.
template <typename R, typename... Params, typename... Args>
QCoro::Task<R> offLoop(R (*function)(Params...), const Args&... args) {
  // QtConcurrent would wrap a foreign exception in QUnhandledException and lose its type;
  // carrying the exception_ptr keeps FileError a FileError.
  return detail::settle<R>(QtConcurrent::run([function, args...]() {
    detail::Outcome<R> outcome;
    try {
      if constexpr (std::is_void_v<R>)
        function(args...);
      else
        outcome.value.emplace(function(args...));
    } catch (...) {
      outcome.error = std::current_exception();
    }
    return outcome;
  }));
}

}  // namespace kavro
