#pragma once
// How often each kind of request is tried, and which failures are worth another try. To
// change the retry of one kind of request, change its policy below; nothing else names
// those numbers.
//
// What is tried again:
//   - a part's PUT, a part's GET and the description's GET: every StoreException, the one
//     failure their stores throw for something that may pass (no answer, an answer cut
//     short, a busy or refusing storage); see withRetry. Before a StoreException:
//       · the part-URL request behind a PUT: only a proxy that lost the service process
//         (proxyLostTheService); any other refusal ends the upload as it is;
//       · a download's GET: every answer but the service's word that the transfer is
//         gone (downloadAnswerIsFinal), which ends the download with its sentence;
//       · a PUT's 403 first renews the part's URL within the try, once; a part's GET from
//         the bucket answered 403 or 404 renews the file's URL before the next try.
//   - an API call: only a busy service's 429 or 503 that names a short wait
//     (shortRetryAfter), after exactly that wait.

#include "errors.h"

#include <QByteArray>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <type_traits>

namespace kavro {

struct RetryPolicy {
  int tries;                             // in all, the first one included
  std::chrono::milliseconds firstPause;  // before the second try; doubled before each next

  // The pause before try `next` (2 … tries): firstPause doubled for every try since the
  // second, or the wait the other end asked for when that is longer.
  constexpr std::chrono::milliseconds pauseBefore(int next,
                                                  std::chrono::milliseconds asked) const {
    return std::max(firstPause * (1 << (next - 2)), asked);
  }
};

// The PUT of one sealed part: 50, 100 and 200 ms between four tries.
inline constexpr RetryPolicy kPartUploadRetry{4, std::chrono::milliseconds(50)};
// The GET of one sealed part, from the bucket or through the service.
inline constexpr RetryPolicy kPartDownloadRetry{4, std::chrono::milliseconds(50)};
// The GET of a transfer's description (its manifest), before a download starts.
inline constexpr RetryPolicy kDescriptionRetry{4, std::chrono::milliseconds(50)};
// A call to the transfer API: no pause of its own, only the wait the service named.
inline constexpr RetryPolicy kApiCallRetry{3, std::chrono::milliseconds(0)};

// The wait a 429 or 503 answer asks for in its Retry-After header (delta-seconds), when it is
// short enough to wait for; otherwise nothing, and the answer stands as the failure.
std::optional<std::chrono::milliseconds> shortRetryAfter(int status, const QByteArray& header);

// A proxy in front of the service answered for a process that died with the request in
// flight (502, 503, 504): as passing as a lost connection, the next process answers.
bool proxyLostTheService(int status);

// The service's refusal of a download's GET that says the transfer is gone or not there
// (404, 409, 410); another try would only hear it again.
bool downloadAnswerIsFinal(int status);

namespace detail {
template <typename>
struct TaskValue;
template <typename T>
struct TaskValue<QCoro::Task<T>> {
  using type = T;
};
}  // namespace detail

// Runs the computation up to policy.tries times while it fails with StoreException, pausing
// as the policy says (longer when the storage asked for a longer wait); any other failure,
// and the last StoreException, propagate. The pauses are timers on the event loop, so other
// work goes on meanwhile.
template <typename F,
          typename T = typename detail::TaskValue<std::invoke_result_t<F&>>::type>
QCoro::Task<T> withRetry(RetryPolicy policy, F computation) {
  for (int attempt = 1;; ++attempt) {
    std::chrono::milliseconds asked{0};
    try {
      co_return co_await computation();
    } catch (const StoreException& e) {
      if (attempt >= policy.tries) throw;
      asked = e.retryAfter();
    }
    const std::chrono::milliseconds wait = policy.pauseBefore(attempt + 1, asked);
    co_await QCoro::sleepFor(wait);
  }
}

}  // namespace kavro
