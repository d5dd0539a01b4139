#pragma once
// QCoro 0.8's waitFor never returns when the task throws (its runner keeps the exception
// and the nested loop never quits), so tests wait through this wrapper, which carries the
// exception out and rethrows it.

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace testing_wait {

template <typename T>
QCoro::Task<std::optional<T>> caught(QCoro::Task<T> task, std::exception_ptr* error) {
  try {
    co_return co_await task;
  } catch (...) {
    *error = std::current_exception();
  }
  co_return std::nullopt;
}

inline QCoro::Task<bool> caughtVoid(QCoro::Task<void> task, std::exception_ptr* error) {
  try {
    co_await task;
  } catch (...) {
    *error = std::current_exception();
  }
  co_return true;
}

}  // namespace testing_wait

template <typename T>
T wait(QCoro::Task<T>&& task) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    QCoro::waitFor(testing_wait::caughtVoid(std::move(task), &error));
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result = QCoro::waitFor(testing_wait::caught(std::move(task), &error));
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}
