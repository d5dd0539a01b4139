#pragma once
// What the part GETs and PUTs share of libcurl: the easy handle of the current thread,
// reused so that its connection stays alive, and the options every transfer sets, among them
// a watch that fails a transfer when no byte has moved for a limit. libcurl's own low-speed
// check averages over a window of several seconds; the watch aborts exactly at the limit.

#include <QUrl>
#include <curl/curl.h>

#include <chrono>
#include <string>

namespace kavro {

struct CurlWatch {
  explicit CurlWatch(std::chrono::milliseconds limit) : limit(limit) {}
  std::chrono::milliseconds limit;
  curl_off_t moved = 0;  // bytes received + sent when last seen
  std::chrono::steady_clock::time_point movedAt = std::chrono::steady_clock::now();
  bool stalled = false;
  char errorText[CURL_ERROR_SIZE] = {};
};

// The current thread's handle, reset to its defaults but keeping its live connection;
// libcurl is set up on first use. NetworkError when libcurl cannot start.
CURL* threadCurl();

// Sets url and what every transfer shares: no signals, TCP_NODELAY, the error text and the
// watch (both in watch, which must outlive the transfer), the same limit for connecting.
// Reset the handle after the transfer, before watch goes.
void setSharedOptions(CURL* curl, const QByteArray& url, CurlWatch& watch);

// "host" or "host:port" of url, for a sentence.
std::string peerOf(const QUrl& url);

}  // namespace kavro
