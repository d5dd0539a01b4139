#include "settings.h"

#include <stdexcept>

namespace kavro {

namespace {

// True when variable was set (and so moved address).
bool override(QUrl& address, const char* variable) {
  const QString value = qEnvironmentVariable(variable).trimmed();
  if (value.isEmpty()) return false;
  const QUrl url(value, QUrl::StrictMode);
  if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty())
    throw std::invalid_argument(std::string(variable) +
                                " must be an http or https address such as https://example.com, not \"" +
                                value.toStdString() + "\".");
  address = url;
  return true;
}

}  // namespace

Settings Settings::fromEnvironment() {
  // One service for all four unless told otherwise: KAVRO_SERVER, else the origin of
  // KAVRO_API_BASE (a person who names one address means that service, and a password must
  // not go to a panel elsewhere), else the local reference service.
  QUrl service{localService};
  QUrl api;
  if (!override(service, "KAVRO_SERVER") && override(api, "KAVRO_API_BASE"))
    service = api.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
  Settings settings{service, service, service, service};
  override(settings.apiBase, "KAVRO_API_BASE");
  override(settings.panelBase, "KAVRO_PANEL_BASE");
  override(settings.accountSite, "KAVRO_ACCOUNT_SITE");
  override(settings.productSite, "KAVRO_PRODUCT_SITE");
  return settings;
}

QUrl Settings::updateFeed() const {
  QUrl feed = productSite;
  QString path = feed.path();
  // Avoids a double slash: "/app/" and "/app" both give "/app/update/appcast-macos.xml".
  if (path.endsWith(u'/')) path.chop(1);
  feed.setPath(path + QStringLiteral("/update/appcast-macos.xml"));
  return feed;
}

}  // namespace kavro
