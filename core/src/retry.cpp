#include "retry.h"

namespace kavro {

std::optional<std::chrono::milliseconds> shortRetryAfter(int status, const QByteArray& header) {
  // Longer waits are the service saying it is down, which the user should hear about.
  constexpr int kLongestWaitSeconds = 10;
  if (status != 429 && status != 503) return std::nullopt;
  bool ok = false;
  const int seconds = header.trimmed().toInt(&ok);
  if (!ok || seconds < 0 || seconds > kLongestWaitSeconds) return std::nullopt;
  return std::chrono::milliseconds(std::max(seconds * 1000, 100));
}

bool proxyLostTheService(int status) { return status == 502 || status == 503 || status == 504; }

bool downloadAnswerIsFinal(int status) { return status == 404 || status == 409 || status == 410; }

}  // namespace kavro
