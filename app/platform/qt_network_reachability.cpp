/*
 * Reduces the system's reachability levels to one online flag, read at construction and then kept
 * current by a signal.
 */
#include "qt_network_reachability.h"

#include <QNetworkInformation>

#include <cstdio>

namespace kavro {

namespace {

bool counts(QNetworkInformation::Reachability r) {
  return r == QNetworkInformation::Reachability::Online ||
         r == QNetworkInformation::Reachability::Unknown;
}

}  // namespace

QtNetworkReachability::QtNetworkReachability(QObject* parent) : NetworkReachability(parent) {
  if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
    std::fprintf(stderr,
                 "kavroferrow: the system does not report network reachability; transfers "
                 "that lose their connection are offered again only by hand\n");
    // Leaves _online at its initial true, with nothing connected to change it.
    return;
  }
  QNetworkInformation* info = QNetworkInformation::instance();
  // Set directly, so construction emits no onlineChanged.
  _online = counts(info->reachability());
  connect(info, &QNetworkInformation::reachabilityChanged, this,
          [this](QNetworkInformation::Reachability r) { _set(counts(r)); });
}

void QtNetworkReachability::_set(bool online) {
  // A move between Online and Unknown ends here, since both count as online.
  if (online == _online) return;
  _online = online;
  emit onlineChanged(online);
}

}  // namespace kavro
