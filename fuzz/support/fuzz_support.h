#pragma once
// What several fuzz targets share: a Qt application for the code that needs one, a way to
// run a coroutine to its end, and a stop for a finding that is not a crash.

#include <QCoreApplication>
#include <QEventLoop>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

namespace kavro::fuzz {

// Created once, on first use; lives until the process ends.
inline QCoreApplication& qtApp() {
  static int argc = 1;
  static char name[] = "fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// A broken promise the decoder makes: abort, so libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

namespace detail {
template <typename T>
QCoro::Task<void> settle(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* error,
                         QEventLoop* loop) {
  try {
    result->emplace(co_await std::move(task));
  } catch (...) {
    *error = std::current_exception();
  }
  loop->quit();
}

inline QCoro::Task<bool> finished(QCoro::Task<void> task) {
  co_await std::move(task);
  co_return true;
}
}  // namespace detail

// Runs the task inside a nested event loop; its result, or its failure rethrown.
// (QCoro 0.8's waitFor never returns when the task throws.)
template <typename T>
T run(QCoro::Task<T> task) {
  qtApp();
  QEventLoop loop;
  std::optional<T> result;
  std::exception_ptr error;
  auto settling = detail::settle(std::move(task), &result, &error, &loop);
  if (!result && !error) loop.exec();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(QCoro::Task<void> task) { run(detail::finished(std::move(task))); }

}  // namespace kavro::fuzz
