#pragma once
// Reachability as the system reports it, through QNetworkInformation (NetworkManager or
// GLib's network monitor on Linux). Online means the system says it reaches the internet,
// or cannot say; a local network or a site without a way out counts as offline. Without a
// backend that knows reachability the machine is taken as online for good, and one line
// on stderr says so.

#include "network_reachability.h"

namespace kavro {

class QtNetworkReachability final : public NetworkReachability {
  Q_OBJECT

 public:
  // Needs the application object; the backend is loaded once per process.
  explicit QtNetworkReachability(QObject* parent = nullptr);

  bool online() const override { return _online; }

 private:
  void _set(bool online);

  bool _online = true;
};

}  // namespace kavro
