/*
 * Awaits the pool's workers in turn.
 */
#include "worker_pool.h"

namespace kavro {

QCoro::Task<void> WorkerPool::join() {
  // Calling add() during this wait could invalidate the iterators.
  for (auto& task : _running) co_await task;
  _running.clear();
}

}  // namespace kavro
