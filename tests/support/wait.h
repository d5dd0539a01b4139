#pragma once
// Runs a coroutine to its end inside a nested event loop and hands back its result or
// rethrows its failure. (QCoro 0.8's waitFor never returns when the task throws.)

#include "qt_print.h"

#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace kavro::test {

namespace detail {

template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* error,
                         bool* done, QEventLoop* loop) {
  try {
    T value = co_await std::move(task);
    result->emplace(std::move(value));
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
  loop->quit();
}

inline QCoro::Task<void> settle(QCoro::Task<void> task, std::optional<bool>* result,
                                std::exception_ptr* error, bool* done, QEventLoop* loop) {
  try {
    co_await std::move(task);
    result->emplace(true);
  } catch (...) {
    *error = std::current_exception();
  }
  *done = true;
  loop->quit();
}

}  // namespace detail

// A task that does not end within the limit aborts the test program: its frame still
// points into this function, so there is no safe way to go on.
template <typename T>
T wait(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  QEventLoop loop;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  bool done = false;
  auto runner = detail::settle(std::move(task), &result, &error, &done, &loop);
  if (!done) {
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(limit);
    loop.exec();
    if (!done) {
      std::fprintf(stderr, "a coroutine did not finish within %lld ms\n",
                   static_cast<long long>(limit.count()));
      std::abort();
    }
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kavro::test

// Tests outside namespace kavro::test call it unqualified.
using kavro::test::wait;
