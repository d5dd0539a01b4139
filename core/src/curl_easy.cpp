/*
 * Prepares libcurl transfers: one reusable handle per thread, common options, and a progress watch
 * that ends a transfer when no byte moves for too long. A caller takes the handle from threadCurl
 * first and then applies setSharedOptions, since fetching it clears earlier options.
 */
#include "curl_easy.h"

#include "errors.h"

#include <algorithm>
#include <mutex>

namespace kavro {

namespace {

// Upload and download bytes are added, so movement in either direction restarts the clock.
// Returning 1 makes libcurl abort, and stalled records that the watch was the cause.
int watchProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* w = static_cast<CurlWatch*>(userdata);
  const auto now = std::chrono::steady_clock::now();
  if (dlnow + ulnow != w->moved) {
    w->moved = dlnow + ulnow;
    w->movedAt = now;
  } else if (now - w->movedAt > w->limit) {
    w->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

CURL* threadCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  struct Handle {
    CURL* curl = curl_easy_init();
    ~Handle() { curl_easy_cleanup(curl); }
  };
  thread_local Handle handle;
  if (!handle.curl) throw NetworkError(NetworkError::Kind::Connection, "libcurl could not start");
  // Clears the options but keeps open connections, so the thread's next transfer can reuse them.
  // The handle stays owned by the thread; callers must not clean it up.
  curl_easy_reset(handle.curl);
  return handle.curl;
}

// libcurl copies the URL but keeps pointers into watch, which must therefore outlive the transfer.
void setSharedOptions(CURL* curl, const QByteArray& url, CurlWatch& watch) {
  curl_easy_setopt(curl, CURLOPT_URL, url.constData());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, watch.errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, watchProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
  // Also wakes the transfer loop every second, so the watch runs while nothing arrives.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Rounds up to whole seconds: 1500 ms gives 2. The minimum of 1 matters because 0 would turn the
  // check off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max<long>(1, long((watch.limit.count() + 999) / 1000)));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(watch.limit.count()));
}

std::string peerOf(const QUrl& url) {
  return url.host().toStdString() +
         (url.port() > 0 ? ":" + std::to_string(url.port()) : std::string());
}

}  // namespace kavro
