#pragma once
// The workers of one upload or download run (sealers and uploaders, or the part fetchers):
// coroutines on the event-loop thread that take parts from a shared queue until it is
// empty or the run has stopped. The pool starts them, waits for them all, and keeps the
// two errors that stop a run, so each worker only says what went wrong.

#include <qcoro/qcorotask.h>

#include <exception>
#include <vector>

namespace kavro {

class WorkerPool {
 public:
  // Adds a started worker (a coroutine runs to its first wait when called).
  void add(QCoro::Task<void> worker) { _running.push_back(std::move(worker)); }
  // Ends when every worker added has ended.
  QCoro::Task<void> join();

  // A part failed: the first such error stops every worker; the part goes back to the
  // queue for the next run. Later errors are dropped.
  void partFailed(std::exception_ptr error) {
    if (!_partError) _partError = std::move(error);
  }
  // A worker itself ended with an error (a cancel, a file it could not open).
  void workerFailed(std::exception_ptr error) {
    if (!_workerError) _workerError = std::move(error);
  }
  const std::exception_ptr& partError() const { return _partError; }
  bool stopped() const { return _partError || _workerError; }
  // What ended the run: a worker's error before a part's; null when nothing failed.
  std::exception_ptr failure() const { return _workerError ? _workerError : _partError; }

 private:
  std::vector<QCoro::Task<void>> _running;
  std::exception_ptr _partError;
  std::exception_ptr _workerError;
};

}  // namespace kavro
