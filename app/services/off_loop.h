#pragma once
// Runs blocking work (file input and output) on Qt's global thread pool and waits for it on
// the event loop, with the work's own exception rethrown on the loop unchanged.

#include "offload.h"

#include <QThreadPool>
#include <qcoro/qcorotask.h>

namespace kavro {

// function(args...) on the pool; the arguments are copied first. Not itself a coroutine,
// and meant to be called with named arguments: GCC 12 mishandles temporaries with
// destructors inside a co_await expression (a temporary closure is destroyed twice, a
// temporary argument of a coroutine leaks), so co_await expressions here hold none.
template <typename R, typename... Params, typename... Args>
QCoro::Task<R> offLoop(R (*function)(Params...), const Args&... args) {
  return offload(QThreadPool::globalInstance(), [function, args...] { return function(args...); });
}

}  // namespace kavro
