#pragma once
// What the service tells a transfer's owner of its downloads; kept in the transfer's
// record too, so it has a header of its own that needs nothing of the engine.

#include <QtGlobal>

#include <optional>

namespace kavro {

// How often a transfer's link has been used, as its owner may ask.
struct DownloadCounts {
  qint64 started = 0;    // downloads begun (each counted once, when it starts)
  qint64 completed = 0;  // downloads that reached their end
  std::optional<qint64> maxDownloads;   // absent: unlimited
  std::optional<qint64> downloadsLeft;  // absent: unlimited
  bool deleted = false;  // the service deleted it after its last allowed download
  friend bool operator==(const DownloadCounts&, const DownloadCounts&) = default;
};

}  // namespace kavro
