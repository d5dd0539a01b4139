#pragma once
// Whether this machine can reach the internet, and word when that changes. Transfers that
// stopped for want of a connection are offered again once it is back. The desktop's
// implementation asks the system (QtNetworkReachability); tests flip their own by hand.

#include <QObject>

namespace kavro {

class NetworkReachability : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // When the system cannot tell, this is true: a guess of "offline" would keep a
  // transfer from being offered again.
  virtual bool online() const = 0;

 signals:
  // Only on a change.
  void onlineChanged(bool online);
};

}  // namespace kavro
