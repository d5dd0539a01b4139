#pragma once
// Network reachability that the test sets by hand. Like the system's, it tells only of
// changes.

#include "network_reachability.h"

namespace kavro::test {

class FakeReachability final : public NetworkReachability {
 public:
  explicit FakeReachability(bool online = true) : _online(online) {}

  bool online() const override { return _online; }
  void set(bool online) {
    if (online == _online) return;
    _online = online;
    emit onlineChanged(online);
  }

 private:
  bool _online;
};

}  // namespace kavro::test
